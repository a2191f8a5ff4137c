/*
 * Flattens the typed session record into the dictionary handed to its readers. Plain fields are
 * set on every call, zero and false included, while an optional text adds its key only when it
 * holds a value.
 */
#include "agent/session_status.h"

namespace ha {

namespace {

void setIfPresent(Value& record, const char* key, const std::optional<std::string>& text) {
  if (text) record.set(key, Value(*text));
}

}  // namespace

Value sessionStatusRecord(const SessionStatus& s) {
  Value record = Value::dictionary();
  record.set("birth", Value::date(s.birth));
  record.set("primary", Value::boolean(s.primary));
  record.set("serial_mode", Value(s.serialMode));
  record.set("ssl_secure", Value::boolean(s.secure));
  record.set("cmd_ct", Value(s.commands));
  record.set("session_ct", Value(s.poolSize));
  record.set("rx_ct", Value(s.rx));
  record.set("tx_ct", Value(s.tx));
  record.set("duration", Value(s.duration));
  setIfPresent(record, "ssl_dtl", s.secureDetails);
  setIfPresent(record, "remote_addr", s.remoteAddress);
  // Each table entry pairs a key with a pointer to member, so a field added to the table is
  // written here with no further change.
  for (const auto& field : kClientDescriptionFields) setIfPresent(record, field.key, s.client.*field.text);
  record.set("auth", Value::boolean(s.loggedIn));
  setIfPresent(record, kReclaimByKey, s.reclaimBy);
  return record;
}

}  // namespace ha
