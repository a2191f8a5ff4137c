/*
 * Translates between the client's keyed dictionaries and the copy engine's records. A request is
 * read into CopyParams, its flags through one table of keys and member pointers. After a
 * synchronous copy the result is written from that same record; an asynchronous copy is answered
 * from its command's status, results and properties, and the command is disposed of once these
 * have been read.
 */
#include "frontend/copy_param_dictionaries.h"

#include <algorithm>
#include <string_view>

#include "base/classic_dates.h"

namespace ha {
namespace {

constexpr int32_t kCommandRunning = 10102;

// The one-letter flags and the record fields they set.
struct FlagKey {
  std::string_view key;
  uint8_t CopyOptions::*field;
};
// A new flag needs just a row here: the reading loop sets its field, with 0 when the key is
// absent. A default of 1 has to be added in that loop, as for "M".
constexpr FlagKey kFlagKeys[] = {
    {"2", &CopyOptions::destinationIsDropBox}, {"3", &CopyOptions::failIfForkExists},
    {"4", &CopyOptions::verifyCopy},           {"5", &CopyOptions::recordMetadataErrors},
    {"6", &CopyOptions::returnMetadataErrors}, {"7", &CopyOptions::preserveComments},
    {"E", &CopyOptions::preserveACLs},         {"M", &CopyOptions::preserveEAs},
    {"F", &CopyOptions::preserveHFSCompression}, {"V", &CopyOptions::ignoreResourceForks},
    {"W", &CopyOptions::ignoreAliasFiles},     {"N", &CopyOptions::collectFirstFolderExtra},
    {"O", &CopyOptions::synchronousWrites},    {"C", &CopyOptions::useShortDelay},
    {"D", &CopyOptions::skipLinkMetadata},     {"Y", &CopyOptions::trackLatestDate},
};

Value longLong(int64_t v) { return Value::integer(v, NumType::LongLong); }
Value int32(int32_t v) { return Value::integer(v, NumType::Int); }

}  // namespace

CopyParams copyParamsFromDictionary(const Value& dictionary) {
  // Static because d may be a reference to it for the rest of the call.
  static const Value kNone = Value::dictionary();
  const Value& d = dictionary.isDictionary() ? dictionary : kNone;
  CopyParams p{};
  // Clamped before the cast: -5 would otherwise turn into 18446744073709551611.
  if (const Value* v = d.find("P")) p.options.bufferSize = uint64_t(std::max<int64_t>(v->intValue(), 0));
  if (const Value* v = d.find("U")) p.options.linkMatchOptions = v->unsignedIntValue();
  for (const auto& [key, field] : kFlagKeys) {
    const Value* v = d.find(key);
    // For example, {"7": true} sets preserveComments to 1, preserveEAs to 1 by its default, and
    // the table's other fields to 0.
    p.options.*field = v ? uint8_t(v->boolValue()) : uint8_t(key == "M");
  }
  if (const Value* v = d.find("T")) p.options.linkReferencePath = std::make_shared<Value>(*v);
  // A new array for each record, so two copies do not share an error list.
  p.figures.metadataErrors = std::make_shared<Value>(Value::array());
  return p;
}

Value copyResultDictionary(int32_t result, const CopyParams& p) {
  Value d = Value::dictionary({
      {"8", int32(result)},
      {"9", p.figures.metadataErrors && p.figures.metadataErrors->isArray() ? *p.figures.metadataErrors : Value::array()},
      {"G", longLong(int64_t(p.figures.bytesCopied))},
      {"H", Value(p.figures.copyTime)},
      {"J", Value(p.figures.overheadTime)},
      {"I", int32(p.figures.itemsCopied)},
      {"K", longLong(int64_t(p.figures.bytesRead))},
      {"L", longLong(int64_t(p.figures.bytesWritten))},
      {"Z", longLong(int64_t(p.figures.totalDataSize))},
  });
  // Set before the test below, which looks for "X": a successful copy with a date still reports
  // what the failure record holds.
  if (auto date = GU_DateFromUTCDateTime(p.figures.latestDate)) d.set("X", Value::date(*date));
  if (result != 0 || d.find("X")) {
    if (p.failure.source) d.set("Q", Value::boolean(true));
    if (p.failure.destination) d.set("R", Value::boolean(true));
    if (p.failure.path && !p.failure.path->isNull()) d.set("S", *p.failure.path);
  }
  return d;
}

Value copyStatusDictionary(VLFileManager& fm, std::optional<CommandID> id, int32_t notStarted) {
  // A copy that never started has no command to ask.
  if (!id) return Value::dictionary({{"8", int32(notStarted)}});
  const int32_t status = fm.threadedCommands().status(*id);
  const int32_t s = status == kCommandRunning ? 0 : status;
  // Status 10102 and status 0 both answer as running for an ID of 0 or more: status 0 with ID 7
  // gives {"8": 10102, "A": 7}. This path returns before the disposal, so the client can ask
  // again.
  if (*id >= 0 && s == 0) return Value::dictionary({{"8", int32(kCommandRunning)}, {"A", longLong(*id)}});

  auto property = [&](std::string_view key) { return fm.threadedCommands().property(key, *id); };
  auto orDefault = [&](std::string_view key, Value absent) {
    Value v = property(key);
    return v.isNull() ? absent : v;
  };
  Value results = fm.threadedCommands().results(*id);
  Value d = Value::dictionary({
      {"8", int32(s)},
      {"9", results.isArray() ? results : Value::array()},
      {"G", orDefault("XPUT", longLong(0))},
      {"H", orDefault("XDUR", Value(0.0))},
      {"J", orDefault("MDUR", Value(0.0))},
      {"I", orDefault("CF##", int32(s == 0 ? 1 : 0))},
      {"K", orDefault("SXFR", longLong(0))},
      {"L", orDefault("DXFR", longLong(0))},
  });
  auto copyIfThere = [&](std::string_view from, std::string_view to) {
    if (Value v = property(from); !v.isNull()) d.set(to, std::move(v));
  };
  // The error properties are passed on only with a nonzero code; the date and total size below do
  // not depend on it.
  if (s != 0) {
    copyIfThere("SERR", "Q");
    copyIfThere("DERR", "R");
    copyIfThere("EPTH", "S");
  }
  copyIfThere("DXMOD", "X");
  copyIfThere("DXSIZ", "Z");
  // Comes last because everything above reads the command by this ID.
  fm.threadedCommands().dispose(*id);
  return d;
}

}  // namespace ha
