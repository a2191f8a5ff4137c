#include "base/piped_data.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace ha {

namespace {

struct Pipes;

// The pipes of piped data alive now, by the read end of their first: a command may run on
// another thread than the one that read its request. An entry leaves before its pipes close.
struct Registry {
  std::mutex mutex;
  std::vector<std::pair<int, const Pipes*>> entries;
};
Registry& registry() {
  static auto* r = new Registry;  // never destroyed: a value may die during exit
  return *r;
}

struct Pipes {
  std::vector<PipedPart> parts;
  size_t reading = 0;  // the part the bytes are made from next
  explicit Pipes(std::vector<PipedPart> p) : parts(std::move(p)) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.entries.emplace_back(parts.front().readEnd.get(), this);
  }
  ~Pipes() {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    std::erase_if(r.entries, [this](const auto& e) { return e.second == this; });
  }
  void read(uint8_t* at, size_t count) {
    for (size_t got = 0; got < count;) {
      if (reading == parts.size()) throw std::runtime_error("the piped data is no longer whole");
      const ssize_t k = ::read(parts[reading].readEnd.get(), at + got, count - got);
      if (k < 0 && errno == EINTR) continue;
      if (k < 0) throw std::runtime_error("the piped data cannot be read");
      if (k == 0) ++reading;  // this pipe is empty (its write end is closed)
      got += size_t(k);
    }
  }
};

}  // namespace

Value pipedData(std::vector<PipedPart> parts) {
  size_t size = 0;
  for (const auto& part : parts) size += part.size;
  if (parts.empty()) return Value(Bytes());
  auto pipes = std::make_shared<Pipes>(std::move(parts));
  // The first pipe stands as the data's source while nobody made its bytes
  // (Value::dataFileBytes): pipesHolding finds the pipes by it; a writer that would send a
  // file's pages from it with sendfile(2) is refused by the kernel and makes the bytes.
  const int first = pipes->parts.front().readEnd.get();
  return Value::dataMadeOnDemand(
      size, [pipes](uint8_t* at, size_t, size_t count) { pipes->read(at, count); }, Value::FileBytes{first, 0});
}

std::span<const PipedPart> pipesHolding(const Value& data) {
  const auto source = data.dataFileBytes();
  if (!source) return {};
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  const auto it = std::find_if(r.entries.begin(), r.entries.end(), [&](const auto& e) { return e.first == source->fd; });
  if (it == r.entries.end()) return {};
  return it->second->parts;
}

}  // namespace ha
