/*
 * Checks request dictionaries against constant tables, and builds requests and error texts.
 * isValidHelperRequest finds the task's row in kTasks, compares the number of keys, then hands
 * each listed field to checkField, which applies the rule for its kind. helperTaskOf relies on
 * that check having passed. A new task needs a row in kTasks, or its requests are refused as
 * unknown.
 */
#include "helper/helper_request.h"

#include <array>
#include <span>

#include "base/utf8.h"
#include "helper/dictionary_io.h"
#include "helper/helper_errors.h"

namespace ha {

namespace {

enum class Field { Number, Name, NonEmptyString, PrefKey, Any };

struct FieldRule {
  const char* key;
  Field kind;
  const char* suffix;  // of a Name: what the tool appends to make a file or unit name
};

// One task's exact key set. The span refers to the constant arrays below and owns nothing.
struct TaskRule {
  HelperTask task;
  std::span<const FieldRule> fields;  // besides "task"
  const char* optionalKey;            // may be present or absent
};

constexpr FieldRule kLaunchdFile[] = {{kHelperFolderKey, Field::Number, ""},
                                      {kHelperOptionKeyDownKey, Field::Number, ""},
                                      {kHelperFilenameKey, Field::Name, ""}};
// The suffix is not part of the label sent; it counts only towards the length of the file name.
constexpr FieldRule kLaunchdLabel[] = {{kHelperLabelKey, Field::Name, ".service"}};
constexpr FieldRule kPreference[] = {{kHelperPrefKeyKey, Field::PrefKey, ""},
                                     {kHelperApplicationIDKey, Field::Name, ".plist"},
                                     {kHelperUserNameKey, Field::NonEmptyString, ""},
                                     {kHelperHostNameKey, Field::NonEmptyString, ""}};

constexpr FieldRule kPreferenceDomain[] = {{kHelperApplicationIDKey, Field::Name, ".plist"},
                                           {kHelperUserNameKey, Field::NonEmptyString, ""},
                                           {kHelperHostNameKey, Field::NonEmptyString, ""}};

// Reading and writing a value share one field list; only the optional key sets them apart. That
// optional value is counted but its type is not checked.
constexpr std::array<TaskRule, 7> kTasks{{
    {HelperTask::LoadJob, kLaunchdFile, nullptr},
    {HelperTask::UnloadJob, kLaunchdFile, nullptr},
    {HelperTask::StartJob, kLaunchdLabel, nullptr},
    {HelperTask::StopJob, kLaunchdLabel, nullptr},
    {HelperTask::ReadValue, kPreference, nullptr},
    {HelperTask::WriteValue, kPreference, kHelperValueKey},
    {HelperTask::ReadDomain, kPreferenceDomain, nullptr},
}};

bool refuse(std::string* reason, std::string text) {
  if (reason) *reason = std::move(text);
  return false;
}

// Spelled out as ranges because isalnum depends on the locale. Bytes of non-ASCII UTF-8 characters
// match none of them, and neither does "/".
bool isNameCharacter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
}

// Length as the caller's string class counts it: UTF-16 units.
size_t utf16Length(std::string_view text) {
  std::optional<std::u32string> points = decodeUtf8(text);
  // Text that is not valid UTF-8 has no UTF-16 length, so its bytes are counted.
  if (!points) return text.size();
  size_t n = 0;
  // A code point above U+FFFF takes a surrogate pair: "a" followed by U+1F600 counts as 3.
  for (char32_t cp : *points) n += cp > 0xFFFF ? 2 : 1;
  return n;
}

bool isReservedReplyKey(std::string_view key) {
  return key == kHelperReturnStringKey || key == kMoreSecErrorNumberKey || key == kMoreSecDescriptorsKey;
}

// Judges one value by its rule's kind and puts the key's name in front of the reason. The type is
// tested first in each string case, before stringValue is read.
bool checkField(const FieldRule& rule, const Value& v, std::string* reason) {
  std::string key = rule.key;
  switch (rule.kind) {
    case Field::Number:
      return v.isNumber() ? true : refuse(reason, key + " is not a number");
    case Field::Any:
      return true;
    case Field::Name:
      if (!v.isString()) return refuse(reason, key + " is not a string");
      if (utf16Length(v.stringValue()) > kHelperMaxNameCharacters) return refuse(reason, key + " is too long");
      return isPlainHelperName(v.stringValue(), rule.suffix) ? true : refuse(reason, key + " is not a plain name");
    case Field::NonEmptyString:
    case Field::PrefKey:
      if (!v.isString()) return refuse(reason, key + " is not a string");
      if (v.stringValue().empty()) return refuse(reason, key + " is empty");
      // The one difference between the two kinds: a preference key must also stay clear of the
      // names the reply uses itself.
      if (rule.kind == Field::PrefKey && isReservedReplyKey(v.stringValue()))
        return refuse(reason, key + " names a reserved reply key");
      return true;
  }
  return false;
}

}  // namespace

bool isPlainHelperName(std::string_view name, std::string_view suffix) {
  // The suffix uses up part of the 255 bytes: with ".service", 8 bytes, a label may have 247, and
  // with ".plist" an application ID may have 249.
  if (name.empty() || name.size() + suffix.size() > kHelperMaxFileNameBytes) return false;
  // Refusing a leading dot rules out "." and ".." as well as hidden files; a leading "-" could be
  // read as an option on a command line.
  if (name.front() == '.' || name.front() == '_' || name.front() == '-') return false;
  for (char c : name)
    if (!isNameCharacter(c)) return false;
  return true;
}

bool isValidHelperRequest(const Value& request, std::string* reason) {
  if (!request.isDictionary()) return refuse(reason, "the request is not a dictionary");
  const Value* task = request.find(kHelperTaskKey);
  if (!task || !task->isInteger()) return refuse(reason, "task is missing or not an integer");
  const TaskRule* rule = nullptr;
  // Compares in the number's own signedness, so a huge unsigned value is not converted to a
  // negative one first. The pointer kept refers to the static table and outlives the loop.
  for (const TaskRule& r : kTasks)
    if (!task->isUnsigned() ? task->longLongValue() == int64_t(r.task) : task->unsignedLongLongValue() == uint64_t(r.task))
      rule = &r;
  if (!rule) return refuse(reason, "unknown task " + task->describe());

  // The 1 stands for "task" itself. Loading a job expects 1 + 3 = 4 keys; writing a value expects
  // 5, or 6 when "value" is present. With the count equal and every listed key found below, no
  // unknown key can be left over.
  size_t expected = 1 + rule->fields.size();
  if (rule->optionalKey && request.find(rule->optionalKey)) ++expected;
  if (request.count() != expected) return refuse(reason, "the keys do not match the task");
  for (const FieldRule& field : rule->fields) {
    const Value* v = request.find(field.key);
    if (!v) return refuse(reason, std::string(field.key) + " is missing");
    if (!checkField(field, *v, reason)) return false;
  }
  return true;
}

Value helperRequest(HelperTask task) {
  Value request = Value::dictionary();
  request.set(kHelperTaskKey, Value(int32_t(task)));
  return request;
}

// Dereferences the entry without a test, so an unvalidated request with no task would crash here.
HelperTask helperTaskOf(const Value& request) { return HelperTask(request.find(kHelperTaskKey)->intValue()); }

int helperToolValidationResult(const Value& request) {
  return isValidHelperRequest(request) ? 0 : kHelperRequestRefused;
}

Value helperCallerRefusal() {
  Value reply = Value::dictionary();
  reply.set(kHelperReturnStringKey, Value(kHelperErrorMarker));
  return reply;
}

// A single space separates marker and reason, as in "HalvoAgentError: disk full"; parseHelperReply
// trims it off again.
std::string helperErrorReturnString(const std::string& reason) {
  return reason.empty() ? std::string(kHelperErrorMarker) : std::string(kHelperErrorMarker) + " " + reason;
}

}  // namespace ha
