/*
 * Turns a set of facts about the agent and its machine into one dictionary of capability flags,
 * numbers, texts and lists. Some entries are copied from the facts, some are constants, and two
 * are derived from the packed system version. Nothing is kept between calls, so equal facts give
 * equal records.
 */
#include "agent/agent_introspection.h"

namespace ha {
namespace {

Value stringList(const std::vector<std::string>& items) {
  Value list = Value::array();
  for (const std::string& item : items) list.push(Value(item));
  return list;
}

}  // namespace

Value introspectionRecordWithFacts(const IntrospectionFacts& facts) {
  Value record = Value::dictionary();
  // Sets every key it is given to boolean true, not to the number 1, since clients test the type
  // too.
  auto yes = [&](std::initializer_list<const char*> keys) {
    for (const char* key : keys) record.set(key, Value::boolean(true));
  };
  record.set("verStr", Value(facts.versionString));
  record.set("encReq", Value::boolean(facts.requireSecureConnections));
  record.set("cmdInt", Value(int32_t(1)));
  record.set("cmdBufSz", Value(facts.commandBufferSize));
  // An empty address list is replaced by the one-entry list "?", so the key never carries an empty
  // array.
  record.set("macAddr", facts.macAddresses.empty() ? stringList({"?"}) : stringList(facts.macAddresses));
  yes({"ugCache", "xCollect", "xRAX", "supSSL", "negTLS", "negXO"});
  record.set("platform", Value(facts.platform));
  yes({"supOptEAs", "supPinTmp", "supAsyTsk", "diagIntf"});
  record.set("serFmts", stringList({"nsa", "bpl", "xml"}));
  record.set("GUID", Value(facts.agentID));
  record.set("osv", Value(facts.osVersionString));
  record.set("arch", Value("i64"));
  yes({"fsObserv", "fsQuery", "augAttr", "supNamedEAs", "supFTags", "supRSRCx", "concRA"});
  // Disk images of the client's platform cannot be mounted here.
  record.set("supDMG", Value::boolean(false));
  // The comparison is strict: 4303 gives false for both keys below, 4304 gives true, and the
  // default of 0 gives false.
  const bool newer = facts.osVersion > kLastVersionWithoutAPOps;
  record.set("supAPOps", Value::boolean(newer));
  record.set("dtxAPEnc", Value::boolean(newer));
  yes({"sesPool", "uniqCt"});
  record.set("dTasks", stringList(facts.discreteTasks));
  // Snapshots exist where the file system has them; other volumes answer per call.
  yes({"skipApp", "snaps", "supBookm"});
  record.set("carbon", Value(facts.carbonEmulationLevel));
  yes({"sup64Bit", "sup64inode"});
  return record;
}

}  // namespace ha
