// The agent's answers to the command server: the header and format gates, the commands
// the agent serves itself (one handler per code, looked up in kRequests), the capability
// record, and the hand-over of every other code to the session's front end.
#include "agent/request_router.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>

#include "agent/agent_introspection.h"
#include "agent/agent_lock.h"
#include "agent/agent_status_queue.h"
#include "agent/io_priority.h"
#include "agent/preferences.h"
#include "agent/recent_lists.h"
#include "agent/session_books.h"
#include "agent/tls_key_pool.h"  // the destructor lets the key generator go
#include "base/console_log.h"
#include "base/errors.h"
#include "filemanager/core/file_manager.h"
#include "frontend/core_file_manager.h"
#include "net/command_server_connection.h"
#include "platform/bundle.h"
#include "platform/machine_specific.h"

namespace ha {
namespace {

constexpr FourCC kCommandJoinPool("Tadp");
constexpr FourCC kCommandPoolIdentifier("adpT");
constexpr FourCC kCommandRunningSummary("gInf");
constexpr FourCC kCommandKillSession("kilS");
constexpr FourCC kCommandClientTimeout("sCTO");
constexpr FourCC kCommandIOPolicy("sIOP");
constexpr FourCC kCommandClientInfo("sInf");

// Payload formats that carry the payload cipher: only a session that has not logged in
// yet, or one that allows the older clients' unencrypted login, may use them.
bool isEncipheredFormat(FourCC format) {
  return format == ha::kFormatArchiveEnciphered || format == ha::kFormatPropertyListEnciphered ||
         format == ha::kFormatRawEnciphered;
}

}  // namespace

uint32_t commandBufferSize(Bundle& bundle) {
  auto v = bundle.infoValue("HSCommandBufferSize");
  if (v && v->isNumber() && v->longLongValue() > 0 && v->longLongValue() <= INT32_MAX) {
    return uint32_t(v->longLongValue());
  }
  return VLCoreFileManager::kDefaultCommandBufferSize;
}

RequestRouter::RequestRouter(Bundle& bundle, Preferences& preferences, SessionBooks& books, AgentStatusQueue& status)
    : bundle_(bundle), preferences_(preferences), books_(books), status_(status) {}

RequestRouter::~RequestRouter() = default;

// Sorted by code.
constexpr RequestRouter::RequestRow RequestRouter::kRequests[] = {
    {0, &RequestRouter::unknownCommand},
    {kCommandJoinPool.value, &RequestRouter::joinPool},
    {kCommandPoolIdentifier.value, &RequestRouter::poolIdentifier},
    {kCommandRunningSummary.value, &RequestRouter::runningSummaryRequest},
    {kCommandKillSession.value, &RequestRouter::killSession},
    {kCommandClientTimeout.value, &RequestRouter::setClientTimeout},
    {kCommandIOPolicy.value, &RequestRouter::setIOPolicy},
    {kCommandClientInfo.value, &RequestRouter::setClientInfo},
    {ha::kCommandStartTLS.value, &RequestRouter::startTLS},
};

// --- Gates

bool RequestRouter::validateDatagramHeaderReceivedByConnection(VLNCommandServerConnection* connection) {
  if (connection->receivedCreatorCode() != ha::kClientCreatorCode ||
      connection->receivedTypeCode() != ha::kRequestTypeCode) {
    return false;
  }
  if (isEncipheredFormat(connection->receivedDataFormat())) {
    return connection->allowsUnencryptedLogin() || !connection->authenticated();
  }
  return true;
}

bool RequestRouter::allowNonAuthenticatedCommand(uint32_t code) { return code == ha::kCommandStartTLS.value; }

// --- Capability record

Value RequestRouter::introspectionRecordForConnection(VLNCommandServerConnection* /*connection*/) {
  try {
    ha::IntrospectionFacts facts;
    if (auto version = bundle_.infoValue("CFBundleShortVersionString"); version && version->isString()) {
      facts.versionString = version->stringValue();
    }
    facts.commandBufferSize = int32_t(std::min<uint32_t>(commandBufferSize(bundle_), INT32_MAX));
    facts.macAddresses = VLBMachineSpecific::allMACAddresses();
    facts.platform = VLBMachineSpecific::osVariant();
    facts.osVersionString = VLBMachineSpecific::osVersionStr();
    facts.osVersion = VLBMachineSpecific::osVersion();
    facts.discreteTasks = VLFileManager::supportedDiscreteTasks();
    facts.carbonEmulationLevel = VLFileManager::carbonEmulationLevel();
    {
      AgentLockHold hold;
      facts.requireSecureConnections = preferences_.preferenceRequireSecureConnections();
      facts.agentID = preferences_.preferenceAgentID();
    }
    return ha::introspectionRecordWithFacts(facts);
  } catch (const std::exception& e) {
    ha::logError("Exception raised: %s -- Occured while building the introspection record", e.what());
    return Value();
  }
}

// --- Commands

// A file command goes to the front end from here, with no hop of its own: the session's
// front end settles its last error and answers the code the reply carries.
CommandReply RequestRouter::executeCommand(uint32_t code, const Value& arguments,
                                           VLNCommandServerConnection& connection) {
  if (const RequestRow* row = requestRow(code)) {
    Call call{*this, connection};
    return row->handler(call, arguments);
  }
  auto session = books_.registry().find(connection);
  auto frontEnd = session ? session->currentFrontEnd() : nullptr;
  if (!frontEnd) return CommandReply::failed(ha::kUnknownRequestErr, "Unknown command.");
  session->repliedEntries.release();
  auto reply =
      frontEnd->executeSerializedCommand(int32_t(code), arguments, session->lastFileCommandErrors.of(frontEnd));
  session->lastFileCommandErrors.keep(frontEnd, *reply.code);
  session->repliedEntries.remember(reply.value);
  return reply;
}

const RequestRouter::RequestRow* RequestRouter::requestRow(uint32_t code) {
  static_assert(sortedByCode<RequestRow>(kRequests));
  return findRow<RequestRow>(kRequests, code);
}

int32_t RequestRouter::replyCouldNotBeEncoded(uint32_t code, int32_t failure, Connection& connection) {
  if (requestRow(code)) return failure;  // the agent's own request, not a file command
  auto session = books_.registry().find(connection);
  auto frontEnd = session ? session->currentFrontEnd() : nullptr;
  if (!frontEnd) return failure;
  const int32_t settled =
      VLCoreFileManager::settleUnencodableReply(int32_t(code), failure, session->lastFileCommandErrors.of(frontEnd));
  session->lastFileCommandErrors.keep(frontEnd, settled);
  return settled;
}

CommandReply RequestRouter::unknownCommand(Call&, const Value&) {
  return CommandReply::failed(ha::kUnknownRequestErr, "Unknown command.");
}

CommandReply RequestRouter::poolIdentifier(Call& call, const Value&) {
  SessionBooks& books = call.router.books_;
  Connection& connection = call.connection;
  auto session = books.registry().find(connection);
  return session ? Value(session->guid) : Value();
}

CommandReply RequestRouter::joinPool(Call& call, const Value& arguments) {
  SessionBooks& books = call.router.books_;
  AgentStatusQueue& status = call.router.status_;
  Connection& connection = call.connection;
  if (!arguments.isString()) return Value::boolean(false);
  {
    // The target cannot end between the look-up and the join: session stop takes this lock.
    AgentLockHold hold;
    auto target = books.sessionWithID(arguments.stringValue());
    if (!target || !books.addSessionOnConnection(&connection, target.get())) return Value::boolean(false);
    books.updateConnectionInfo(&connection);
    if (auto parent = books.sessionPoolParent(connection)) books.updateConnectionInfo(parent.get());
  }
  status.post([](ha::AgentStatusSink& s) { s.sessionEvent(); });
  return Value::boolean(true);
}

CommandReply RequestRouter::runningSummaryRequest(Call& call, const Value& arguments) {
  SessionBooks& books = call.router.books_;
  AgentStatusQueue& status = call.router.status_;
  const uint64_t omitFlags = arguments.isNumber() ? arguments.unsignedLongLongValue() : 0;
  {
    AgentLockHold hold;
    books.refreshAllConnectionInfo();
  }
  return status.sink().runningSummary(omitFlags);
}

CommandReply RequestRouter::killSession(Call& call, const Value& arguments) {
  SessionBooks& books = call.router.books_;
  if (arguments.isString()) books.terminateSessionWithID(arguments.stringValue());
  return {};
}

CommandReply RequestRouter::setClientTimeout(Call& call, const Value& arguments) {
  Connection& connection = call.connection;
  if (!arguments.isNumber()) return {};
  // Saturated: a double beyond the float range does not convert (NaN disables the limit).
  const double seconds = arguments.doubleValue();
  const float limit =
      std::isnan(seconds)
          ? 0.0f
          : float(std::clamp<double>(seconds, -std::numeric_limits<float>::max(), std::numeric_limits<float>::max()));
  connection.setClientDeathTimeout(limit);
  return Value(arguments.intValue());
}

CommandReply RequestRouter::setIOPolicy(Call&, const Value& arguments) {
  if (!arguments.isNumber()) return Value::boolean(false);
  auto priority = ha::ioPriorityForPolicy(arguments.intValue());
  return Value::boolean(priority && ha::setProcessIoPriority(*priority));
}

// The description belongs to the pool: a child's is kept on its parent. Client text ends
// up in property lists that other users read, so only strings are kept, made safe.
CommandReply RequestRouter::setClientInfo(Call& call, const Value& arguments) {
  SessionBooks& books = call.router.books_;
  AgentStatusQueue& status = call.router.status_;
  Connection& connection = call.connection;
  if (!arguments.isDictionary()) return {};
  {
    // Session stop takes this lock: the parent cannot end between the look-up and the refresh.
    AgentLockHold hold;
    auto parent = books.sessionPoolParent(connection);
    VLNCommandServerConnection& owner = parent ? *parent : connection;
    // A child keeps its link to an ended parent until it ends itself: the ended parent has
    // no record left to describe.
    if (auto ownerSession = books.registry().find(owner)) {
      for (const auto& field : ha::kClientDescriptionFields) {
        const Value* value = arguments.find(field.key);
        ownerSession->client.*field.text =
            value && value->isString() ? std::optional(ha::sanitizeClientText(value->stringValue())) : std::nullopt;
      }
      books.updateConnectionInfo(&owner);
    }
  }
  status.post([](ha::AgentStatusSink& s) { s.flushConnectionInfo(); });
  return {};
}

}  // namespace ha
