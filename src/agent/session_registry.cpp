/*
 * Keeps the table from a connection's address to its record. Each method locks the table's mutex
 * itself, and results leave as shared pointers, so they stay valid after the entry is removed.
 */
#include "agent/session_registry.h"

namespace ha {

SessionRegistry::~SessionRegistry() {
  // Declared outside the locked block so the entries die after the mutex is released; a look-up
  // made by a closing connection would otherwise block on it.
  std::map<const Connection*, Entry> last;
  {
    MutexLock g(mutex_);
    last.swap(entries_);
  }
}

std::shared_ptr<Session> SessionRegistry::add(std::shared_ptr<Connection> connection, int32_t number,
                                              std::string guid, double start) {
  auto session = std::make_shared<Session>(number, std::move(guid), start);
  // Taken before the move below empties the pointer.
  const Connection* key = connection.get();
  MutexLock g(mutex_);
  entries_.insert_or_assign(key, Entry{std::move(connection), session});
  return session;
}

std::shared_ptr<Session> SessionRegistry::find(const Connection& connection) const {
  MutexLock g(mutex_);
  auto it = entries_.find(&connection);
  return it == entries_.end() ? nullptr : it->second.session;
}

SessionRegistry::Entry SessionRegistry::findGUID(std::string_view guid) const {
  MutexLock g(mutex_);
  // Linear, as the table is keyed by address; guid is const, so no record lock is needed.
  for (const auto& [key, entry] : entries_) {
    if (entry.session->guid == guid) return entry;
  }
  return {};
}

std::shared_ptr<Session> SessionRegistry::remove(const Connection& connection) {
  Entry taken;
  {
    MutexLock g(mutex_);
    auto it = entries_.find(&connection);
    if (it == entries_.end()) return nullptr;
    taken = std::move(it->second);
    entries_.erase(it);
  }
  // The connection may end with this reference: after the registry's lock.
  return std::move(taken.session);
}

std::vector<SessionRegistry::Entry> SessionRegistry::list() const {
  MutexLock g(mutex_);
  std::vector<Entry> out;
  out.reserve(entries_.size());
  for (const auto& [key, entry] : entries_) out.push_back(entry);
  return out;
}

}  // namespace ha
