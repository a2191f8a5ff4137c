/*
 * Turns loosely typed dictionary entries into typed values and back. The readers go through find()
 * and check the value's class before converting, so a missing key and a value of the wrong class
 * give the same default: false, 0 or none. Nothing here reports a malformed argument to the
 * caller.
 */
#include "filemanager/tasks/discrete_task_arguments.h"

namespace ha::tasks {
namespace {

// What the platform's number class and string class both answer (boolValue, intValue,
// doubleValue); data, dates and containers answer none of them.
bool answersScalarAccessors(const Value& v) { return v.isNumber() || v.isString(); }

}  // namespace

// The pointer leads into the dictionary itself, so it must be used before that key is erased or
// the dictionary goes away.
const Value* DiscreteTaskArguments::find(std::string_view key) const {
  auto it = d_.find(key);
  return it == d_.end() ? nullptr : &it->second;
}

bool DiscreteTaskArguments::flag(std::string_view key) const {
  const Value* v = find(key);
  return v && answersScalarAccessors(*v) && v->boolValue();
}
// Only the number class answers unsignedLongValue: a string reads 0.
uint32_t DiscreteTaskArguments::count(std::string_view key) const {
  const Value* v = find(key);
  // Keeps the low 32 bits: 4294967297 reads as 1. size() keeps all 64.
  return v && v->isNumber() ? uint32_t(v->unsignedLongLongValue()) : 0;
}
uint64_t DiscreteTaskArguments::size(std::string_view key) const {
  const Value* v = find(key);
  return v && v->isNumber() ? v->unsignedLongLongValue() : 0;
}
int32_t DiscreteTaskArguments::integer(std::string_view key) const {
  const Value* v = find(key);
  return v && answersScalarAccessors(*v) ? v->intValue() : 0;
}
double DiscreteTaskArguments::real(std::string_view key) const {
  const Value* v = find(key);
  return v && answersScalarAccessors(*v) ? v->doubleValue() : 0;
}
std::optional<std::string> DiscreteTaskArguments::text(std::string_view key) const {
  const Value* v = find(key);
  // A number is not turned into text; it reads as none.
  if (!v || !v->isString()) return std::nullopt;
  return v->stringValue();
}
std::optional<Bytes> DiscreteTaskArguments::bytes(std::string_view key) const {
  const Value* v = find(key);
  if (!v || !v->isData()) return std::nullopt;
  return v->dataValue();
}
// Hands out shared ownership of the stored bytes, where bytes() returns its own copy.
std::shared_ptr<const Bytes> DiscreteTaskArguments::taskSharedData() const {
  const Value* v = find("data");
  return v && v->isData() ? v->sharedData() : nullptr;
}
std::optional<double> DiscreteTaskArguments::date(std::string_view key) const {
  const Value* v = find(key);
  if (!v || !v->isDate()) return std::nullopt;
  return v->dateValue();
}
void DiscreteTaskArguments::setDate(std::string_view key, const std::optional<double>& v) {
  if (v)
    d_[std::string(key)] = Value::date(*v);
  else
    d_.erase(std::string(key));
}

// The domain is required, the code is not: without a usable "c" it becomes 0. A code given as the
// string "-4202" is accepted like the number.
std::optional<Error> DiscreteTaskArguments::taskError() const {
  const Value* err = find("err");
  if (!err || !err->isDictionary()) return std::nullopt;
  const Value* domain = err->find("d");
  const Value* code = err->find("c");
  if (!domain || !domain->isString()) return std::nullopt;
  const int64_t c = code && answersScalarAccessors(*code) ? code->longLongValue() : 0;
  return Error::errorInDomain(domain->stringValue(), int32_t(c));
}

void DiscreteTaskArguments::setTaskError(const std::optional<Error>& e) {
  // Erasing matters when a dictionary is reused: an earlier error would otherwise be sent again.
  if (!e) {
    d_.erase("err");
    return;
  }
  d_["err"] = Value::dictionary({{"d", Value(e->domain())}, {"c", Value::integer(e->code(), NumType::LongLong)}});
}

}  // namespace ha::tasks
