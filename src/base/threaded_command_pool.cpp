/*
 * Runs commands on an operation queue and keeps for each a record that other threads read and
 * write by ID. runCommand() files the record and queues runThreadedCommand(), which takes the
 * state from queued through running to ended; the spool's monitor queues that same run for IDs
 * added to the spool. The record map and the records' values are touched under threadLock_, the
 * spool under its condition lock, the monitor's two flags under their mutex. stop() must see the
 * monitor end before it waits for the queue, as the monitor may still add to it.
 */
#include "base/threaded_command_pool.h"

#include <cxxabi.h>

#include <cstdlib>
#include <exception>
#include <typeinfo>

#include "base/console_log.h"

using ha::CommandID;
using ha::ConditionLock;
using ha::Value;

namespace {

using Record = ThreadedCommandRecord;

// The demangler allocates its result with malloc, hence the free, which also accepts the null of a
// failed call. A name that cannot be demangled is returned as the compiler wrote it.
std::string demangledName(const std::type_info& type) {
  int status = 0;
  char* name = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string result = (status == 0 && name != nullptr) ? name : type.name();
  std::free(name);
  return result;
}

// The pointer leads into the record's own values: use it only while threadLock_ is held, as
// another thread may replace the value afterwards.
Value* findValue(Record& record, std::string_view key) {
  auto it = record.values.find(key);
  return it == record.values.end() ? nullptr : &it->second;
}

void put(Record& record, std::string_view key, Value value) {
  record.values.insert_or_assign(std::string(key), std::move(value));
}

}  // namespace

VLBThreadedCommandPool::VLBThreadedCommandPool(size_t queueWidth) : opQueue_(queueWidth) {}

VLBThreadedCommandPool::~VLBThreadedCommandPool() { stop(); }

// Held by a plain pointer, so weak_from_this() finds no owner here and queued runs carry an empty
// keepAlive. That is enough for a pool that is never deleted.
VLBThreadedCommandPool& VLBThreadedCommandPool::sharedCommandPool() {
  static auto* pool = new VLBThreadedCommandPool();
  return *pool;
}

// 7 and -7 both give "7", which is how a negated ID finds the same record in find().
std::string VLBThreadedCommandPool::keyForCommandID(CommandID id) {
  // The magnitude as unsigned: -INT64_MIN does not fit a signed 64-bit number.
  uint64_t magnitude = id < 0 ? 0 - uint64_t(id) : uint64_t(id);
  return std::to_string(magnitude);
}

VLBThreadedCommandPool::RecordPtr VLBThreadedCommandPool::find(CommandID id) const {
  auto it = threadStatusDictionary_.find(keyForCommandID(id));
  return it == threadStatusDictionary_.end() ? nullptr : it->second;
}

CommandID VLBThreadedCommandPool::runCommand(Command command, Value arguments, std::shared_ptr<void> target) {
  if (!command || !target || arguments.isNull()) return 0;
  // Queued work keeps a shared pool alive; a pool not owned by a shared_ptr is kept alive
  // by its destructor, which waits for the queue.
  std::shared_ptr<VLBThreadedCommandPool> keepAlive = weak_from_this().lock();

  // Held until the run is queued: a worker that starts at once waits for this lock in
  // runThreadedCommand() and then finds the record complete.
  ha::MutexLock g(threadLock_);
  // Counted up before use, so the first ID is 1 and 0 stays free to mean that no command was made.
  CommandID id = ++commandCounter_;
  auto record = std::make_shared<Record>();
  record->cond = std::make_shared<ConditionLock>(Record::kConditionCreated);
  record->command = std::move(command);
  record->target = std::move(target);
  put(*record, Record::kID, Value(id));
  put(*record, Record::kArgs, std::move(arguments));
  put(*record, Record::kState, Value(int32_t(Record::kQueued)));
  put(*record, Record::kProgress, Value(0.0f));
  threadStatusDictionary_[keyForCommandID(id)] = record;
  opQueue_.add([this, keepAlive, record, id] { runThreadedCommand(record, id); });
  return id;
}

void VLBThreadedCommandPool::runThreadedCommand(const RecordPtr& record, CommandID id) {
  Command command;
  {
    // The look at the state and the change to running share one hold of the lock; otherwise two
    // runs of one record could both find it queued.
    ha::MutexLock g(threadLock_);
    // Queued twice (directly and through the spool): the first run is the only one.
    const Value* state = findValue(*record, Record::kState);
    if (state == nullptr || state->intValue() != Record::kQueued) return;
    // Held while the command runs, so whoever waits for kConditionEnded gets in only after the
    // outcome is stored. This waits with threadLock_ held: a thread that holds a queued command's
    // condition lock must not call the pool.
    record->cond->lock();
    command = record->command;
    put(*record, Record::kState, Value(int32_t(Record::kRunning)));
  }

  std::string errorName, errorReason;
  // Cleared only once the command has returned, so neither handler has to set it.
  bool threw = true;
  try {
    command(id, *this);
    threw = false;
  } catch (const std::exception& e) {
    // typeid looks through the reference at the object thrown, so a std::runtime_error is named as
    // such and not as std::exception.
    errorName = demangledName(typeid(e));
    errorReason = e.what();
  } catch (...) {
    errorName = "unknown exception";
  }
  // The record keeps the exception for the client; the log keeps it for us.
  if (threw)
    ha::logError("Threaded command %lld raised %s: %s", static_cast<long long>(id), errorName.c_str(),
                 errorReason.c_str());

  std::shared_ptr<void> target;
  bool dispose = false;
  {
    ha::MutexLock g(threadLock_);
    // The error values and the ended state are stored in one hold of the lock: a reader that sees
    // kEnded, as propertyOnceEnded() does, sees the error too.
    if (threw) {
      put(*record, Record::kErrorCode, Value(Record::kExceptionErrorCode));
      put(*record, Record::kErrorName, Value(std::move(errorName)));
      put(*record, Record::kErrorReason, Value(std::move(errorReason)));
    }
    put(*record, Record::kState, Value(int32_t(Record::kEnded)));
    target = std::move(record->target);
    record->command = nullptr;
    const Value* autoDispose = findValue(*record, Record::kAutoDispose);
    dispose = autoDispose != nullptr && autoDispose->boolValue();
  }
  // Comes after the state is set, so a waiter woken by this condition already finds the command
  // ended.
  record->cond->unlockWithCondition(Record::kConditionEnded);
  // disposeCommand() takes threadLock_ itself, so the call waits until the block above has let go.
  // The state is ended by now, so it erases the record.
  if (dispose) disposeCommand(id);
  // Last, outside every lock: the target's destructor may stop or destroy this pool.
  command = nullptr;
  target.reset();
}

Value VLBThreadedCommandPool::propertyOf(ThreadedCommandRecord& record, std::string_view key) const {
  if (auto state = ha::copyStateProperty(record.copyState, key)) return *state;
  const Value* value = findValue(record, key);
  return value ? *value : Value();
}

Value VLBThreadedCommandPool::getProperty(std::string_view key, CommandID id) const {
  ha::MutexLock g(threadLock_);
  RecordPtr record = find(id);
  return record ? propertyOf(*record, key) : Value();
}

std::optional<Value> VLBThreadedCommandPool::propertyOnceEnded(std::string_view key, CommandID id) const {
  ha::MutexLock g(threadLock_);
  RecordPtr record = find(id);
  if (!record) return std::nullopt;
  const Value* state = findValue(*record, Record::kState);
  if (state == nullptr || state->intValue() != Record::kEnded) return std::nullopt;
  return propertyOf(*record, key);
}

void VLBThreadedCommandPool::setProperty(std::string_view key, CommandID id, Value value) {
  if (value.isNull()) return;
  ha::MutexLock g(threadLock_);
  RecordPtr record = find(id);
  if (!record) return;
  if (!ha::setCopyStateProperty(record->copyState, key, value)) put(*record, key, std::move(value));
  if (key == Record::kPause) abortIfPausedWhileStopping(*record);
}

std::shared_ptr<ha::CopyState> VLBThreadedCommandPool::copyState(CommandID id) const {
  ha::MutexLock g(threadLock_);
  RecordPtr record = find(id);
  // Points at the copy state but shares ownership of the whole record, so it stays valid after
  // disposeCommand() has dropped the record from the map.
  return record ? std::shared_ptr<ha::CopyState>(record, &record->copyState) : nullptr;
}

void VLBThreadedCommandPool::setPaused(CommandID id, bool paused) {
  ha::MutexLock g(threadLock_);
  RecordPtr record = find(id);
  if (!record) return;
  record->copyState.pause.set(paused);
  abortIfPausedWhileStopping(*record);
}

// Needs no pause to be missed: stop() raises stopping_ before it goes through the records under
// threadLock_. A pause set before that pass is found by it, and one set later finds stopping_
// raised here.
void VLBThreadedCommandPool::abortIfPausedWhileStopping(ThreadedCommandRecord& record) {
  if (stopping_.load() == 0) return;
  const Value* state = findValue(record, Record::kState);
  if (!record.copyState.pause.isOn()) return;
  if (state != nullptr && state->intValue() == Record::kEnded) return;
  record.copyState.abort.set(true);
}

void VLBThreadedCommandPool::disposeCommand(CommandID id) {
  ha::MutexLock g(threadLock_);
  RecordPtr record = find(id);
  if (!record) return;
  const Value* state = findValue(*record, Record::kState);
  if (state != nullptr && state->intValue() == Record::kEnded) {
    threadStatusDictionary_.erase(keyForCommandID(id));
  } else {
    // runThreadedCommand() reads this mark in the same hold of the lock that sets kEnded, so the
    // record is erased either here or there.
    put(*record, Record::kAutoDispose, Value::boolean(true));
  }
}

std::shared_ptr<ConditionLock> VLBThreadedCommandPool::conditionLock(CommandID id) const {
  ha::MutexLock g(threadLock_);
  RecordPtr record = find(id);
  return record ? record->cond : nullptr;
}

void VLBThreadedCommandPool::stop() {
  // A count and not a flag: when two stops overlap, the first to finish leaves the other's in
  // force.
  ++stopping_;
  {
    std::lock_guard g(monitorMutex_);
    commandMonitorShouldStop_ = true;
  }
  // Wakes a monitor waiting for an ID; it finds the spool empty and sees the request.
  spoolLock_.lock();
  // Says "not empty" even for an empty spool, since nextSpooledCommand() waits for that condition;
  // its releaseSpool() then sets the true one.
  spoolLock_.unlockWithCondition(kSpoolNotEmpty);
  {
    std::unique_lock g(monitorMutex_);
    monitorChanged_.wait(g, [&] { return !commandMonitorAlive_; });
  }
  {
    ha::MutexLock g(threadLock_);
    for (auto& entry : threadStatusDictionary_) abortIfPausedWhileStopping(*entry.second);
  }
  // Called without threadLock_, which the runs being waited for need to finish.
  opQueue_.waitAll();
  --stopping_;
}

// ---- the spool and its monitor ------------------------------------------------------------

void VLBThreadedCommandPool::releaseSpool() {
  spoolLock_.unlockWithCondition(spooledCommands_.empty() ? kSpoolEmpty : kSpoolNotEmpty);
}

void VLBThreadedCommandPool::addSpooledCommand(CommandID id) {
  spoolLock_.lock();
  spooledCommands_.push_back(id);
  releaseSpool();
}

std::optional<CommandID> VLBThreadedCommandPool::nextSpooledCommand() {
  spoolLock_.lockWhenCondition(kSpoolNotEmpty);
  std::optional<CommandID> id;
  // The condition alone does not prove there is an ID: stop() sets it on an empty spool too.
  if (!spooledCommands_.empty()) {
    id = spooledCommands_.front();
    spooledCommands_.pop_front();
  }
  releaseSpool();
  return id;
}

void VLBThreadedCommandPool::threadedCommandMonitor() {
  {
    std::lock_guard g(monitorMutex_);
    commandMonitorAlive_ = true;
    commandMonitorShouldStop_ = false;
  }
  for (;;) {
    {
      std::lock_guard g(monitorMutex_);
      if (commandMonitorShouldStop_) break;
    }
    // An ID taken while a stop comes is still queued: stop() waits for this loop to end
    // before it waits for the queue, so the command runs before the stop returns.
    std::optional<CommandID> id = nextSpooledCommand();
    // Woken without an ID: back to the top, where the stop request is read.
    if (!id) continue;
    RecordPtr record;
    {
      ha::MutexLock g(threadLock_);
      record = find(*id);
    }
    if (!record) continue;
    // As runCommand() does; the monitor itself keeps nothing alive, so that a pool's last
    // owner can still let go and have its destructor stop the monitor.
    std::shared_ptr<VLBThreadedCommandPool> keepAlive = weak_from_this().lock();
    opQueue_.add([this, keepAlive, record, id = *id] { runThreadedCommand(record, id); });
  }
  {
    std::lock_guard g(monitorMutex_);
    commandMonitorAlive_ = false;
  }
  monitorChanged_.notify_all();
}

bool VLBThreadedCommandPool::commandMonitorAlive() const {
  std::lock_guard g(monitorMutex_);
  return commandMonitorAlive_;
}
