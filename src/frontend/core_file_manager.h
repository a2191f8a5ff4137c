#pragma once
// VLCoreFileManager: one per logged-in session, shared by every connection of the session's
// pool. It owns the session's private VLFileManager, keeps the client's record form and the
// user and group mapping, and dispatches the numeric file commands.
//
// Several command threads may use one instance at once; it takes no lock of its own. The
// record form is one atomic word (a converter reads all three settings in one snapshot),
// and the file manager and the mapper are shared pointers replaced whole, so a thread
// that still converts with a replaced mapper keeps it alive until it is done.
#include <atomic>
#include <functional>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "base/value.h"
#include "filemanager/core/file_manager.h"
#include "filemanager/core/id_mapping_delegate.h"
#include "frontend/command_table.h"
#include "frontend/records/client_form.h"

namespace ha {
class VLUserGroupMapper;
}  // namespace ha

class VLCoreFileManager : public VLIDMappingDelegateProtocol {
 public:
  // The agent's default limit on one request or reply payload.
  static constexpr uint32_t kDefaultCommandBufferSize = 0x18000000;

  VLCoreFileManager();  // its private VLFileManager is made at first use
  ~VLCoreFileManager() override;
  VLCoreFileManager(const VLCoreFileManager&) = delete;
  VLCoreFileManager& operator=(const VLCoreFileManager&) = delete;

  // ---- Dispatch ----
  // Runs file command `code` with the request's argument object and answers the reply
  // object (null: no payload) and the reply's code. `lastError` is the last error of the
  // command session (one connection) that sent it, before the command: the command settles
  // it by the rule of last_error_rule.h, and the reply's code (always set) is its new value,
  // for the caller to keep; an unknown code sets -909.
  ha::CommandReply executeSerializedCommand(int32_t code, const ha::Value& arguments, int32_t lastError);
  // The reply of file command `code` could not be encoded and goes out empty: the session's
  // new last error, `lastError` settled with `failure` as any code the command answered.
  static int32_t settleUnencodableReply(int32_t code, int32_t failure, int32_t lastError);
  // The row's handler run once, its result packed by the row's kind; the code as the handler
  // left it (none: it set none). `lastError` is the session's before the command.
  ha::CommandReply executeCommandRow(const ha::CommandRow& row, const ha::Value& arguments, int32_t lastError);
  void postProcessSerializedCommand() {}
  // Adds a non-null value under the key; makes the set when there is none.
  static ha::Value& addArgument(ha::Value value, std::string_view key, ha::Value& set);
  // A block of `size` bytes (1 when size <= 0) whose 8-byte words each hold one random()
  // value, little-endian.
  ha::Value executeReadBlockCommand(int32_t size);
  // Writes such a block's bytes into [at, at + size) (every byte; after the last whole word,
  // zeros) from the calling thread's generator.
  static void fillRandomBlock(uint8_t* at, size_t size);

  // ---- Private file manager ----
  // Made at first use: a session that only logs in and waits never needs one.
  std::shared_ptr<VLFileManager> fileManager() const;
  void setFileManager(std::shared_ptr<VLFileManager> fm);
  void reclaim() {
    if (auto made = fileManager_.load()) made->reclaim();  // one not made yet has nothing to renew
  }

  // The session's settings live in the private file manager, one value: read them with
  // fileManager()->settings(). Change them here: before the manager is made, the change
  // goes to the settings it will start with.
  void updateFileManagerSettings(const std::function<void(VLFileManager::Settings&)>& edit);

  // The largest payload of one request or reply on this session's connections.
  uint32_t commandBufferSize() const { return commandBufferSize_.load(); }
  void setCommandBufferSize(uint32_t size) { commandBufferSize_.store(size); }

  // Default owner of new items, in the client's IDs.
  void setDefaultUserID(uint32_t clientID);
  uint32_t defaultUserID() const;
  void setDefaultGroupID(uint32_t clientID);
  uint32_t defaultGroupID() const;

  // ---- Client record form ----
  VLClientRecordSettings clientRecordSettings() const override;
  // The form of the client's records, read once: take it once per record converted.
  ha::ClientForm clientForm() const {
    auto s = clientRecordSettings();
    return ha::ClientForm::fromSettings(s.byteOrder, s.is64Bit, s.has64BitINodes);
  }
  // The collectors' and the applier's records in this client's form.
  ha::Bytes catalogInfoForClient(const ha::FSCatalogInfo& info) const override;
  ha::Bytes statusForClient(const ha::StructStat& st) const override;
  ha::FSCatalogInfo catalogInfoFromClient(std::span<const uint8_t> bytes) const override;
  ha::StructStat statusFromClient(std::span<const uint8_t> bytes) const override;
  void setClientByteOrder(int32_t order);
  void setClientIs64Bit(bool on);
  void setClientHas64BitINodes(bool on);
  // 64 selects the 64-bit layouts (inode numbers); any other value the 32-bit ones.
  void setClientDataWidth(int32_t bits) { setClientIs64Bit(bits == 64); }
  int32_t clientDataWidth() const { return clientIs64Bit() ? 64 : 32; }
  void setClientINodeWidth(int32_t bits) { setClientHas64BitINodes(bits == 64); }
  int32_t clientINodeWidth() const { return clientHas64BitINodes() ? 64 : 32; }

  // ---- User and group mapping ----
  std::shared_ptr<ha::VLUserGroupMapper> userGroupMapper() const { return mapper_.load(); }
  void setUserGroupMapper(std::shared_ptr<ha::VLUserGroupMapper> mapper) { mapper_.store(std::move(mapper)); }
  // A new mapper between this machine's accounts (the shared lists) and the client's.
  void createIDMappingsWithUsers(ha::Value clientUsers, ha::Value clientGroups);
  uint32_t mapLocalUserToClientID(uint32_t id) const override;
  uint32_t mapLocalGroupToClientID(uint32_t id) const override;
  uint32_t mapClientUserToLocalID(uint32_t id) const override;
  uint32_t mapClientGroupToLocalID(uint32_t id) const override;
  std::string mapServerToClientACLString(const std::string& text) const;
  std::string mapClientToServerACLString(const std::string& text) const;
  // The client's name for a local account; none without an enabled mapper.
  std::optional<std::string> mappedLocalUserNameForID(uint32_t id) const;
  std::optional<std::string> mappedLocalGroupNameForID(uint32_t id) const;
  // Rebuilds the shared instance's lists; this session's mapper keeps its own.
  static void refreshLocalUsersAndGroups();

 private:
  // Bits 0-31 the byte order, bit 32 64-bit layouts, bit 33 64-bit inode numbers.
  std::atomic<uint64_t> recordForm_{0};
  std::atomic<uint32_t> commandBufferSize_{kDefaultCommandBufferSize};
  // A shared pointer that threads replace and read whole; the old object is let go outside
  // the lock. (std::atomic<std::shared_ptr> would do, but TSan cannot see its lock bit.)
  template <class T>
  class SharedSlot {
   public:
    explicit SharedSlot(std::shared_ptr<T> p = nullptr) : p_(std::move(p)) {}
    std::shared_ptr<T> load() const {
      std::lock_guard lock(m_);
      return p_;
    }
    void store(std::shared_ptr<T> p) {
      {
        std::lock_guard lock(m_);
        p_.swap(p);
      }
    }

   private:
    mutable std::mutex m_;
    std::shared_ptr<T> p_;
  };
  mutable SharedSlot<VLFileManager> fileManager_;  // made by fileManager() const
  // Held while the private file manager is made or its first settings change.
  mutable std::mutex fileManagerMaking_;
  // The settings changed before the manager was made (none: the manager's own).
  mutable std::unique_ptr<VLFileManager::Settings> startSettings_;
  SharedSlot<ha::VLUserGroupMapper> mapper_;
  // Codes of rows not built yet that this session has logged: once each, not per call.
  std::mutex unbuiltLoggedMutex_;
  std::set<int32_t> unbuiltLogged_;
};
