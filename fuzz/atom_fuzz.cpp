// Atom streams from outside (the item stream of a save task): reading must never crash,
// hang or allocate beyond the payload limit; whatever reads must write and read back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <thread>

#include "base/atom_archive.h"
#include "base/atom.h"
#include "base/console_log.h"
#include "base/fifo_buffer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool atomsRegistered = ha::registerAtomArchiveClass();  // archives may carry atoms
  (void)atomsRegistered;
  static const bool configured = ha::redirectConsoleLoggingToPath("/dev/null");
  (void)configured;
  constexpr uint64_t kInputLimit = 1 << 20;
  VLBAtom::setMaxPayloadLength(kInputLimit);
  auto in = VLBFIFOBuffer::initWithBufferSize(size + 1);
  if (size > 0) in->writeData({data, size});
  in->setWriteLocked(true);  // a read that needs more than is there must return
  while (std::optional<VLBAtom> atom = VLBAtom::readAtomFromStream(*in)) {
    // Written on a thread of its own: the serialised form may be larger than any buffer.
    auto out = VLBFIFOBuffer::initWithBufferSize(64 << 10);
    bool written = false;
    std::thread writer([&] {
      written = atom->writeToStream(*out);
      out->setWriteLocked(true);
    });
    VLBAtom::setMaxPayloadLength(uint64_t(1) << 30);  // our own form may be longer
    std::optional<VLBAtom> back = VLBAtom::readAtomFromStream(*out);
    VLBAtom::setMaxPayloadLength(kInputLimit);
    out->setReadLocked(true);  // releases the writer when the read gave up
    writer.join();
    if (!written) continue;  // some decoded values have no form in their mode
    if (!back || back->atomKind() != atom->atomKind() || back->atomTag1() != atom->atomTag1() ||
        back->atomTag2() != atom->atomTag2())
      std::abort();
    // Raw bytes must come back as they were; serialised values are only as exact as their
    // form (property-list dates keep microseconds). Empty bytes are an empty payload, which
    // the format reads as no object.
    const ha::Value& sent = atom->atomRepresentedObject();
    const ha::Value expected = sent.isData() && sent.dataValue().empty() ? ha::Value() : sent;
    if (sent.isData() && back->atomRepresentedObject() != expected) std::abort();
  }
  return 0;
}
