#pragma once
// VLNDirectoryServices: user and group records of this machine, in the directory
// vocabulary the file manager and the settings tools ask for ("dsRecTypeStandard:Users",
// "dsAttrTypeStandard:UniqueID", ...).
//
// Two nodes exist: "/Local/Default" reads the passwd and group files (their paths are
// settable, so tests read fixtures), and "/Search" asks the name service switch
// (getpwent_r / getgrent_r), which also sees network accounts. Queries that name no node
// use "/Local/Default". A query on a node that cannot be opened, or a type that is not
// known, answers an empty result: nothing else is reported.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/value.h"

namespace ha {

inline constexpr std::string_view kDSLocalNode = "/Local/Default";
inline constexpr std::string_view kDSSearchNode = "/Search";

inline constexpr std::string_view kDSRecTypeUsers = "dsRecTypeStandard:Users";
inline constexpr std::string_view kDSRecTypeGroups = "dsRecTypeStandard:Groups";

inline constexpr std::string_view kDSAttrRecordName = "dsAttrTypeStandard:RecordName";
inline constexpr std::string_view kDSAttrNativeGeneratedUID = "dsAttrTypeNative:apple-generateduid";
inline constexpr std::string_view kDSAttrNativeUIDNumber = "dsAttrTypeNative:uidNumber";
inline constexpr std::string_view kDSAttrNativeGIDNumber = "dsAttrTypeNative:gidNumber";
inline constexpr std::string_view kDSAttrUniqueID = "dsAttrTypeStandard:UniqueID";
inline constexpr std::string_view kDSAttrPrimaryGroupID = "dsAttrTypeStandard:PrimaryGroupID";
inline constexpr std::string_view kDSAttrGeneratedUID = "dsAttrTypeStandard:GeneratedUID";

// One attribute of a record: its type and its values, in the record's order.
struct DirectoryAttribute {
  std::string type;
  std::vector<std::string> values;
};
using DirectoryRecord = std::vector<DirectoryAttribute>;

// Where the records come from. The Linux source below serves both nodes; tests give their
// own to show what the passwd format cannot hold (generated UUIDs, records without IDs).
class DirectorySource {
 public:
  virtual ~DirectorySource() = default;
  virtual std::vector<std::string> nodeNames() = 0;
  virtual bool hasNode(std::string_view node) = 0;
  // Every record of the type on the node, in the node's order; only those named `name`
  // when one is given.
  virtual std::vector<DirectoryRecord> records(std::string_view node, std::string_view recordType,
                                               std::optional<std::string_view> name) = 0;
};

struct AccountFiles {
  std::string passwdPath;  // empty: SystemPaths' PasswdFile
  std::string groupPath;   // empty: SystemPaths' GroupFile
};

// The passwd and group files for "/Local/Default", the name service switch for "/Search".
// Users carry RecordName, UniqueID and PrimaryGroupID; groups RecordName and
// PrimaryGroupID. Nothing here has a generated UUID: the file manager makes synthetic ones.
class SystemDirectorySource : public DirectorySource {
 public:
  explicit SystemDirectorySource(AccountFiles files = {});
  std::vector<std::string> nodeNames() override;
  bool hasNode(std::string_view node) override;
  std::vector<DirectoryRecord> records(std::string_view node, std::string_view recordType,
                                       std::optional<std::string_view> name) override;

 private:
  AccountFiles files_;
};

}  // namespace ha

class VLNDirectoryServices {
 public:
  // Over the system's accounts, or over the given source.
  VLNDirectoryServices();
  explicit VLNDirectoryServices(std::shared_ptr<ha::DirectorySource> source);
  ~VLNDirectoryServices();
  VLNDirectoryServices(const VLNDirectoryServices&) = delete;
  VLNDirectoryServices& operator=(const VLNDirectoryServices&) = delete;

  // The node paths, asked of the source once and then kept.
  const std::vector<std::string>& getNodes();
  // Keeps the node open when it already is; otherwise closes the open one and opens this.
  bool openNode(std::string_view node);
  // The record's attributes of the seven types the file manager reads: one value as text,
  // several as an array of texts. Empty when not found.
  ha::Value getRecord(std::string_view name, std::string_view recordType,
                      std::optional<std::string_view> node = std::nullopt);
  // The names of every record of the type; records without a name are skipped.
  ha::Value getRecordsOfType(std::string_view recordType, std::optional<std::string_view> node = std::nullopt);
  // For every record of the type, attribute type -> first value for the asked attributes
  // (comma-separated) that the record has.
  ha::Value getRecordsOfTypeWithAttributes(std::string_view recordType, std::string_view attributes,
                                           std::optional<std::string_view> node = std::nullopt);

  const std::optional<std::string>& nodeName() const { return nodeName_; }

 private:
  bool openNodeOrDefault(std::optional<std::string_view> node);

  std::shared_ptr<ha::DirectorySource> source_;
  std::optional<std::string> nodeName_;
  std::optional<std::vector<std::string>> nodes_;
};
