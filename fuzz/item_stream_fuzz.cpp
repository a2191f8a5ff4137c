// Item streams from outside (the "data" a client hands a save task): the save's reader
// builds whatever a stream describes in a scratch folder and must never crash, hang or
// make anything outside that folder, however the bytes are cut or corrupted.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/console_log.h"
#include "base/fifo_buffer.h"
#include "filemanager/core/file_manager.h"
#include "filemanager/tasks/save_task.h"

namespace {

// The folder the runs build in, removed when the fuzzer ends.
struct ScratchFolder {
  ScratchFolder() {
    char folder[] = "/tmp/item_stream_fuzz.XXXXXX";
    owned = ::mkdtemp(folder) != nullptr;
    path = owned ? folder : "/tmp";
  }
  ~ScratchFolder() {
    std::error_code ignored;
    if (owned) std::filesystem::remove_all(path, ignored);
  }
  std::string path;
  bool owned = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool configured = ha::redirectConsoleLoggingToPath("/dev/null");
  (void)configured;
  static const std::shared_ptr<VLFileManager> fm = VLFileManager::create();
  static const ScratchFolder scratchFolder;
  const std::string& scratch = scratchFolder.path;
  static unsigned runs = 0;
  const unsigned run = runs++;
  // A fresh destination each run: an input may leave a locked item that cannot be removed.
  const std::string dest = scratch + "/" + std::to_string(run % 64) + "." + std::to_string(run);
  // The whole input fits; a buffer no larger than that spares each run the pages of a
  // large one.
  constexpr size_t kBuffer = 524288;
  auto fifo = VLBFIFOBuffer::initWithBufferSize(std::clamp<size_t>(size, 4096, kBuffer));
  if (size > 0) fifo->writeFullData({data, std::min(size, kBuffer)});
  fifo->setWriteLocked(true);  // a read that needs more than is there must return
  {
    VLFileManagerAsyncInflate inflate(fm, dest, fifo);
    inflate.pollInterval = std::chrono::milliseconds(0);  // the stream is whole: nothing more comes
    inflate.main();
  }
  std::error_code ignored;
  std::filesystem::remove_all(dest, ignored);
  return 0;
}
