// The session's user and group mapping; without a mapper, IDs and texts pass unchanged.
#include "frontend/core_file_manager.h"
#include "frontend/user_group_mapper.h"

using namespace ha;

void VLCoreFileManager::createIDMappingsWithUsers(Value clientUsers, Value clientGroups) {
  Value serverUsers = VLFileManager::localAccounts().users(0);
  Value serverGroups = VLFileManager::localAccounts().groups();
  // The server's two lists come first and the client's second, users before groups in each pair.
  // All four arguments are made by the same call, so a mix-up would still compile.
  setUserGroupMapper(std::make_shared<VLUserGroupMapper>(serverUsers.arrayValue(), serverGroups.arrayValue(),
                                                         clientUsers.arrayValue(), clientGroups.arrayValue()));
}

uint32_t VLCoreFileManager::mapLocalUserToClientID(uint32_t id) const {
  // Fetched once, so that the null test and the call use the same mapper.
  auto m = userGroupMapper();
  return m ? m->mapServerUserToClientID(id) : id;
}

uint32_t VLCoreFileManager::mapLocalGroupToClientID(uint32_t id) const {
  auto m = userGroupMapper();
  return m ? m->mapServerGroupToClientID(id) : id;
}

uint32_t VLCoreFileManager::mapClientUserToLocalID(uint32_t id) const {
  auto m = userGroupMapper();
  return m ? m->mapClientUserToServerID(id) : id;
}

uint32_t VLCoreFileManager::mapClientGroupToLocalID(uint32_t id) const {
  auto m = userGroupMapper();
  return m ? m->mapClientGroupToServerID(id) : id;
}

std::string VLCoreFileManager::mapServerToClientACLString(const std::string& text) const {
  auto m = userGroupMapper();
  return m ? m->mapServerToClientACLString(text) : text;
}

std::string VLCoreFileManager::mapClientToServerACLString(const std::string& text) const {
  auto m = userGroupMapper();
  return m ? m->mapClientToServerACLString(text) : text;
}

std::optional<std::string> VLCoreFileManager::mappedLocalUserNameForID(uint32_t id) const {
  auto m = userGroupMapper();
  // Unlike the ID mappings above, nothing passes through here: with no mapper, or with mapping
  // off, the answer is nullopt instead of a name.
  if (!m || !m->mappingEnabled()) return std::nullopt;
  // The name is looked up by the client's ID, so the local ID is translated first: if local 501
  // maps to 1001, this asks for the client's name of 1001.
  return m->clientUserNameForID(m->mapServerUserToClientID(id));
}

std::optional<std::string> VLCoreFileManager::mappedLocalGroupNameForID(uint32_t id) const {
  auto m = userGroupMapper();
  if (!m || !m->mappingEnabled()) return std::nullopt;
  // Both steps use the group calls, since a user and a group can share a number.
  return m->clientGroupNameForID(m->mapServerGroupToClientID(id));
}
