/*
 * Turns fork and file descriptor requests into calls on the file manager and packs the outcomes
 * into replies. Handlers read their arguments by position, pass them through ops::perform with an
 * operation name and the values to audit, and let a small helper choose the reply's shape; only
 * the two handlers for the standard fork names do without perform. Reads and counted writes first
 * go through readCount or writeBytes, which can end the command before any operation runs. The
 * session's client form decides how fork names and the iterator record are converted. No state is
 * kept here between commands.
 */
#include "frontend/commands/forks.h"
#include "frontend/commands/replies.h"

#include <cstring>
#include <optional>
#include <span>

#include "base/errors.h"
#include "base/piped_data.h"
#include "filemanager/ops/edge.h"
#include "filemanager/ops/file_io.h"
#include "filemanager/ops/forks.h"
#include "frontend/core_file_manager.h"
#include "frontend/records/byte_order.h"
#include "frontend/records/client_form.h"

namespace ha::cmd {
namespace {

// Audit values are plain text, so fork numbers, descriptors, access modes and byte counts are
// printed in decimal; narrower integers widen to int64_t first.
AuditArg number(int64_t n) { return AuditArg::plain(std::to_string(n)); }
macfs::ItemRef reference(const CommandArgs& a, size_t i) { return macfs::ItemRef{a.fsRef(i)}; }
// A fork name arrives as bytes in the client's own form, so it must be converted with the
// session's form before an operation can use it.
HFSUniStr255 clientName(VLCoreFileManager& fe, const CommandArgs& a, size_t i) {
  const NameBytes bytes = a.name(i);
  return nameFromClient(bytes, fe.clientForm());
}
// The data sent, where the request holds it (it outlives the handler).
const Bytes& dataOf(const CommandArgs& a, size_t i) {
  // The function returns a reference, so the empty fallback has to be static: a local one would be
  // gone by the time the caller reads it.
  static const Bytes kNone;
  return a.has(i) ? a.object(i)->dataValue() : kNone;
}

// A read count the session's buffer can carry; none (-108) above it.
std::optional<uint64_t> readCount(VLCoreFileManager& fe, const CommandArgs& a, size_t i) {
  // The count is read signed so that a negative one can be told apart before the cast to unsigned.
  // The limit itself is allowed: with a buffer of 65536 bytes, 65536 passes and 65537 gives none.
  const int64_t count = a.longValue(i);
  if (count < 0 || uint64_t(count) > fe.commandBufferSize()) return std::nullopt;
  return uint64_t(count);
}

// The bytes of a write: the first `count` of the data sent, where the request holds them
// (not copied: a large object still in its pipes stays there for the write to move on);
// none (-50) when fewer were sent.
std::optional<WriteBytes> writeBytes(const CommandArgs& a, size_t countAt, size_t dataAt) {
  const int64_t count = a.longValue(countAt);
  // A missing data argument counts as zero bytes sent, so a count of 0 is still accepted and
  // yields an empty write. With 10 bytes sent, a count of 6 takes the first 6, while 11 or -1
  // gives none.
  const size_t sent = a.has(dataAt) ? a.object(dataAt)->dataSize() : 0;
  if (count < 0 || uint64_t(count) > sent) return std::nullopt;
  // This test has to come before dataOf, which asks for the data as one byte array. A count above
  // 0 that passed the check above means the object is present, so it can be dereferenced here.
  if (count > 0 && !pipesHolding(*a.object(dataAt)).empty()) return WriteBytes(*a.object(dataAt), size_t(count));
  // The span borrows the request's bytes, so it is valid only as long as the request that holds
  // them.
  return WriteBytes(std::span<const uint8_t>(dataOf(a, dataAt).data(), size_t(count)));
}

// Read results: the bytes when any were read (the end of the file after some still
// delivers them, with -39 as the reply's code), else nil.
CommandReply readResult(ops::Outcome<Value>&& read) {
  const int32_t code = read.leaves.value();
  // Asking for 100 bytes where 40 remain gives those 40 with -39; asking again at the end gives
  // nil with -39. A successful read passes its value on even when it is empty, and any other error
  // drops whatever was read.
  if (code != 0 && !(code == kEOFErr && read.value.dataSize() != 0)) return {Value(), read.leaves};
  return {std::move(read.value), read.leaves};
}

// A count of bytes moved, with the code as the set's "0".
CommandReply codeAndCount(const ops::Outcome<uint64_t>& moved) {
  // The code is sent twice, inside the array and as the reply's own code. The count is kept on
  // failure too, so the client can see how far a partial write got.
  return {Value::array({Value(moved.leaves.value()), Value(moved.value)}), moved.leaves};
}

// A count that is the reply only when the operation succeeded.
template <class T>
CommandReply valueOnSuccess(const ops::Outcome<T>& outcome) {
  // The code decides here, not the number: a successful result of 0 is sent as 0, and a count that
  // comes with an error becomes nil.
  return {outcome.leaves.value() == 0 ? Value(outcome.value) : Value(), outcome.leaves};
}

// A fork or descriptor number; nil for none.
template <class T>
CommandReply numberOrNil(const ops::Outcome<T>& outcome) {
  // The number decides here, not the code: 0 means there is nothing to hand out and becomes nil,
  // while the error code travels beside it.
  return {outcome.value ? Value(outcome.value) : Value(), outcome.leaves};
}

}  // namespace

// One step of a walk over a file's forks. The client holds the position: it sends the iterator
// back as it got it in "i", and nothing is remembered here between calls.
CommandReply iterateForksInFile(VLCoreFileManager& fe, const CommandArgs& a) {
  CatPositionRec iterator{};
  const Bytes& given = dataOf(a, 1);
  // The record starts zeroed and at most its own size is copied, so missing data leaves an
  // all-zero iterator, short data leaves zeros at the end and surplus bytes are ignored.
  std::memcpy(&iterator, given.data(), std::min(given.size(), sizeof iterator));
  const ClientForm form = fe.clientForm();
  // The operation needs the record in this machine's byte order, so the conversion must follow the
  // copy and precede perform.
  if (form.bigEndian) Convert_fromBE_CatPositionRec(&iterator);
  auto [r, leaves] =
      ops::perform(*fe.fileManager(), "iterateForksInFile:withIterator:name:logicalSize:physicalSize:", {},
                   ops::iterateForksInFile, reference(a, 0), iterator);
  if (leaves.value() != 0) return {Value(), leaves};
  // The same record goes back in the client's byte order, so this must happen before its raw bytes
  // are copied into the dictionary. A failed step has already returned nil and never gets here.
  if (form.bigEndian) Convert_toBE_CatPositionRec(&r.iterator);
  Value::Dictionary d;
  d["i"] = Value::data(&r.iterator, sizeof r.iterator);
  d["n"] = Value(nameToClient(r.name, form));
  d["ls"] = Value(r.logicalSize);
  d["ps"] = Value(r.physicalSize);
  return {Value(std::move(d)), leaves};
}

// The audit list is empty: neither the item reference nor the fork name is recorded, unlike
// createForkInFileAtPath, which records both its texts.
CommandReply createForkInFile(VLCoreFileManager& fe, const CommandArgs& a) {
  return int32Reply(ops::perform(*fe.fileManager(), "createForkInFile:named:", {}, ops::createForkInFile,
                                 reference(a, 0), clientName(fe, a, 1)));
}

CommandReply openResourceForkInFile(VLCoreFileManager& fe, const CommandArgs& a) {
  const auto fork = ops::perform(*fe.fileManager(), "openResourceForkInFile:access:ioRef:", {number(a.intValue(1))},
                                 ops::openResourceForkInFile, reference(a, 0), a.intValue(1));
  // The fork number is sent as a 32-bit integer, and 0 becomes nil as in numberOrNil.
  return {fork.value ? Value(int32_t(fork.value)) : Value(), fork.leaves};
}

// Arguments are the item reference, the fork name and the access mode, in that order; only the
// access mode is audited.
CommandReply openForkInFile(VLCoreFileManager& fe, const CommandArgs& a) {
  const auto fork = ops::perform(*fe.fileManager(), "openForkInFile:named:access:ioRef:", {number(a.intValue(2))},
                                 ops::openForkInFile, reference(a, 0), clientName(fe, a, 1), a.intValue(2));
  return {fork.value ? Value(int32_t(fork.value)) : Value(), fork.leaves};
}

// Arguments are fork, allocation flags, position, positioning mode and requested count. The flags
// and the mode arrive as signed shorts and are cast to the unsigned 16-bit type, which keeps their
// bits.
CommandReply allocateFork(VLCoreFileManager& fe, const CommandArgs& a) {
  return valueOnSuccess(ops::perform(*fe.fileManager(), "allocateFork:allocFlags:position:mode:reqCount:actualCount:",
                                     {number(a.shortValue(0)), number(a.longValue(4))}, ops::allocateFork,
                                     a.shortValue(0), uint16_t(a.shortValue(1)), a.longValue(2),
                                     uint16_t(a.shortValue(3)), a.unsignedLongLongValue(4)));
}

CommandReply setForkPosition(VLCoreFileManager& fe, const CommandArgs& a) {
  return int32Reply(ops::perform(*fe.fileManager(), "setFork:position:mode:", {number(a.shortValue(0))},
                                 ops::setForkPosition, a.shortValue(0), a.longValue(1), uint16_t(a.shortValue(2))));
}

CommandReply readDataFromFork(VLCoreFileManager& fe, const CommandArgs& a) {
  auto count = readCount(fe, a, 3);
  // A refused count ends the command before perform, so the fork is not touched and its position
  // does not move.
  if (!count) return CommandReply::failed(kMemFullErr);
  return readResult(ops::perform(*fe.fileManager(), "readFork:position:mode:reqCount:buffer:actualCount:",
                                 {number(a.shortValue(0)), number(int64_t(*count))}, ops::readForkData, a.shortValue(0),
                                 a.longValue(1), uint16_t(a.shortValue(2)), *count));
}

// Replies with the number the operation returns, or nil for 0, rather than a count of bytes. It
// passes inMemory() where writeDataToFork hands over the WriteBytes itself, and the sixth argument
// is the ID of a command to wait for.
CommandReply asyncWriteFork(VLCoreFileManager& fe, const CommandArgs& a) {
  auto bytes = writeBytes(a, 3, 4);
  if (!bytes) return CommandReply::failed(kParamErr);
  return numberOrNil(ops::perform(*fe.fileManager(), "asyncWriteFork:position:mode:reqCount:buffer:waitForCommand:",
                                  {number(a.shortValue(0)), number(int64_t(bytes->size()))}, ops::asyncWriteFork,
                                  a.shortValue(0), a.longValue(1), uint16_t(a.shortValue(2)), bytes->inMemory(),
                                  a.commandID(5)));
}

CommandReply writeDataToFork(VLCoreFileManager& fe, const CommandArgs& a) {
  auto bytes = writeBytes(a, 3, 4);
  // A refused write keeps the array shape of codeAndCount, with -50 and a count of 0, so the
  // client reads both cases the same way.
  if (!bytes) return {Value::array({Value(int32_t(kParamErr)), Value(uint64_t(0))}), kParamErr};
  return codeAndCount(ops::perform(*fe.fileManager(), "writeFork:position:mode:reqCount:buffer:actualCount:",
                                   {number(a.shortValue(0)), number(int64_t(bytes->size()))}, ops::writeFork,
                                   a.shortValue(0), a.longValue(1), uint16_t(a.shortValue(2)), *bytes));
}

CommandReply setForkSize(VLCoreFileManager& fe, const CommandArgs& a) {
  return int32Reply(ops::perform(*fe.fileManager(), "setFork:size:mode:", {number(a.shortValue(0))}, ops::setForkSize,
                                 a.shortValue(0), a.longValue(1), uint16_t(a.shortValue(2))));
}

CommandReply closeFork(VLCoreFileManager& fe, const CommandArgs& a) {
  return int32Reply(
      ops::perform(*fe.fileManager(), "closeFork:", {number(a.shortValue(0))}, ops::closeFork, a.shortValue(0)));
}

// The name is a constant of the operations layer, so there is no file manager call and no audit;
// only the conversion to the client's form depends on the session.
CommandReply getDataForkName(VLCoreFileManager& fe, const CommandArgs&) {
  return Value(nameToClient(ops::dataForkName(), fe.clientForm()));
}

CommandReply getResourceForkName(VLCoreFileManager& fe, const CommandArgs&) {
  return Value(nameToClient(ops::resourceForkName(), fe.clientForm()));
}

CommandReply designateForkForStreamedIO(VLCoreFileManager& fe, const CommandArgs& a) {
  return int32Reply(ops::perform(*fe.fileManager(), "designateForkForStreamedIO:", {number(a.intValue(0))},
                                 ops::designateForkForStreamedIO, int16_t(a.intValue(0))));
}

// The only argument is the data: fork, position and count are not sent, and the whole of the data
// is written. Missing data still performs the operation, with zero bytes.
CommandReply writeStreamedForkFromBuffer(VLCoreFileManager& fe, const CommandArgs& a) {
  const Bytes& bytes = dataOf(a, 0);
  return codeAndCount(ops::perform(*fe.fileManager(),
                                   "writeStreamedForkFromBuffer:reqCount:actualCount:", {number(int64_t(bytes.size()))},
                                   ops::writeStreamedFork, std::span<const uint8_t>(bytes)));
}

CommandReply getForkPosition(VLCoreFileManager& fe, const CommandArgs& a) {
  return valueReply(ops::perform(*fe.fileManager(), "getFork:position:", {number(a.shortValue(0))},
                                 ops::getForkPosition, a.shortValue(0)));
}

CommandReply getForkSize(VLCoreFileManager& fe, const CommandArgs& a) {
  return valueReply(
      ops::perform(*fe.fileManager(), "getFork:size:", {number(a.shortValue(0))}, ops::getForkSize, a.shortValue(0)));
}

// Path and fork name are taken as strings here, without the clientName conversion that
// openForkInFile applies to its name bytes.
CommandReply openForkInFileAtPath(VLCoreFileManager& fe, const CommandArgs& a) {
  return numberOrNil(ops::perform(*fe.fileManager(), "openForkInFileAtPath:named:access:ioRef:",
                                  {AuditArg::text(a.string(0)), AuditArg::text(a.string(1))}, ops::openForkInFileAtPath,
                                  a.string(0), a.string(1), a.intValue(2)));
}

// From here on the first argument is mostly a descriptor read as a long, not a fork number read as
// a short; the two kinds of number are not interchangeable.
CommandReply setFileIOPosition(VLCoreFileManager& fe, const CommandArgs& a) {
  return int32Reply(ops::perform(*fe.fileManager(), "setFileIO:position:mode:", {number(a.longValue(0))},
                                 ops::setFileIOPosition, a.longValue(0), a.longValue(1), uint16_t(a.shortValue(2))));
}

CommandReply getFileIOPosition(VLCoreFileManager& fe, const CommandArgs& a) {
  return valueReply(ops::perform(*fe.fileManager(), "getFileIO:position:", {number(a.longValue(0))},
                                 ops::getFileIOPosition, a.longValue(0)));
}

CommandReply allocateFileIO(VLCoreFileManager& fe, const CommandArgs& a) {
  return valueOnSuccess(ops::perform(*fe.fileManager(), "allocateFileIO:allocFlags:position:mode:reqCount:actualCount:",
                                     {number(a.longValue(0)), number(a.longValue(4))}, ops::allocateFileIO,
                                     a.longValue(0), uint16_t(a.shortValue(1)), a.longValue(2),
                                     uint16_t(a.shortValue(3)), a.unsignedLongLongValue(4)));
}

CommandReply readDataFromFileIO(VLCoreFileManager& fe, const CommandArgs& a) {
  auto count = readCount(fe, a, 3);
  if (!count) return CommandReply::failed(kMemFullErr);
  return readResult(ops::perform(*fe.fileManager(), "readFileIO:position:mode:reqCount:buffer:actualCount:",
                                 {number(a.longValue(0)), number(int64_t(*count))}, ops::readFileIOData, a.longValue(0),
                                 a.longValue(1), uint16_t(a.shortValue(2)), *count));
}

CommandReply writeDataToFileIO(VLCoreFileManager& fe, const CommandArgs& a) {
  auto bytes = writeBytes(a, 3, 4);
  // Same refusal as in writeDataToFork: the array of code and count is sent even though nothing
  // was written.
  if (!bytes) return {Value::array({Value(int32_t(kParamErr)), Value(uint64_t(0))}), kParamErr};
  return codeAndCount(ops::perform(*fe.fileManager(), "writeFileIO:position:mode:reqCount:buffer:actualCount:",
                                   {number(a.longValue(0)), number(int64_t(bytes->size()))}, ops::writeFileIO,
                                   a.longValue(0), a.longValue(1), uint16_t(a.shortValue(2)), *bytes));
}

CommandReply closeFileIO(VLCoreFileManager& fe, const CommandArgs& a) {
  return int32Reply(
      ops::perform(*fe.fileManager(), "closeFileIO:", {number(a.longValue(0))}, ops::closeFileIO, a.longValue(0)));
}

CommandReply setFileIOSize(VLCoreFileManager& fe, const CommandArgs& a) {
  return int32Reply(ops::perform(*fe.fileManager(), "setFileIO:size:", {number(a.longValue(0))}, ops::setFileIOSize,
                                 a.longValue(0), a.longValue(1)));
}

CommandReply createFileAtPathOpeningForks(VLCoreFileManager& fe, const CommandArgs& a) {
  auto [r, leaves] =
      ops::perform(*fe.fileManager(), "createFileAtPath:openDataFork:resourceFork:", {AuditArg::text(a.string(0))},
                   ops::createFileOpeningForks, a.string(0), a.boolValue(1), a.boolValue(2));
  // The array is sent whatever the code is, so the client must check its first element before
  // using the two fork values after it.
  return {Value::array({Value(int32_t(r.code)), Value(r.data), Value(r.resource)}), leaves};
}

CommandReply createForkInFileAtPath(VLCoreFileManager& fe, const CommandArgs& a) {
  return int32Reply(ops::perform(
      *fe.fileManager(), "createForkInFileAtPath:named:", {AuditArg::text(a.string(0)), AuditArg::text(a.string(1))},
      ops::createForkInFileAtPath, a.string(0), a.string(1)));
}

}  // namespace ha::cmd
