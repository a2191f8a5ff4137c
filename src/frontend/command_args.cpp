/*
 * Reads a command's arguments once, in the constructor, into one slot per position that the
 * accessors then return. A slot keeps a pointer into the payload beside the converted number or
 * byte view, and an argument that is absent or of the wrong class leaves its slot at the defaults.
 */
#include "frontend/command_args.h"

#include <algorithm>
#include <cstring>

namespace ha {
namespace {

constexpr std::string_view kPositionKeys[kMaxCommandArgs] = {"0", "1", "2", "3", "4", "5"};

bool hasExpectedClass(ArgKind kind, const Value& v) {
  switch (kind) {
    case ArgKind::Path:
    case ArgKind::String:
      return v.isString();
    case ArgKind::Data:
    case ArgKind::BytePath:
    case ArgKind::ByteName:
    case ArgKind::FSRef:
    case ArgKind::Name:
    case ArgKind::Record:
      return v.isData();
    case ArgKind::Array:
      return v.isArray();
    case ArgKind::Dictionary:
      return v.isDictionary();
    case ArgKind::URL:
      return v.isURL();
    case ArgKind::Number:
      return v.isNumber();
    case ArgKind::Object:
      return !v.isNull();
    // Numbers are read through their accessors, which answer strings too.
    default:
      return !v.isNull();
  }
}

template <size_t N>
std::array<uint8_t, N> zeroFilledCopy(const Value* v) {
  std::array<uint8_t, N> out{};
  if (v) {
    const Bytes& b = v->dataValue();
    // Longer data is cut at N bytes; shorter data leaves the rest zero.
    std::memcpy(out.data(), b.data(), std::min(N, b.size()));
  }
  return out;
}

}  // namespace

CommandArgs::CommandArgs(const CommandRow& row, const Value& payload, int32_t lastError) : lastError_(lastError) {
  size_t count = row.argCount();
  for (size_t i = 0; i < count; ++i) {
    ArgKind kind = row.args[i];
    // A sole argument is the payload even when that is a dictionary. With two or more, a payload
    // of another class makes all of them absent.
    const Value* v = count == 1 ? &payload : payload.isDictionary() ? payload.find(kPositionKeys[i]) : nullptr;
    if (!v || !hasExpectedClass(kind, *v)) continue;
    Slot& s = slots_[i];
    s.object = v;
    switch (kind) {
      case ArgKind::Int:
        s.integer = v->intValue();
        break;
      case ArgKind::Short:
        s.integer = v->shortValue();
        break;
      case ArgKind::Long:
      case ArgKind::LongLong:
      case ArgKind::Integer:
      case ArgKind::CommandID:
        s.integer = v->longLongValue();
        break;
      case ArgKind::ULongLong:
        // The cast keeps the bits, and unsignedLongLongValue casts back: the largest unsigned
        // value is held as -1 and returned intact.
        s.integer = int64_t(v->unsignedLongLongValue());
        break;
      case ArgKind::Bool:
        s.integer = v->boolValue() ? 1 : 0;
        break;
      case ArgKind::Double:
        s.real = v->doubleValue();
        break;
      case ArgKind::BytePath:
      case ArgKind::ByteName: {
        const Bytes& b = v->dataValue();
        const auto* p = reinterpret_cast<const char*>(b.data());
        // Without a NUL the search ends at the end of the data, so all bytes count. The view
        // points into the payload and copies nothing.
        s.bytes = std::string_view(p, std::find(p, p + b.size(), '\0') - p);
        break;
      }
      default:
        break;
    }
  }
}

const std::string& CommandArgs::string(size_t i) const {
  // Static, because the function returns a reference that must outlive the call.
  static const std::string kEmpty;
  return slots_[i].object ? slots_[i].object->stringValue() : kEmpty;
}

FSRefBytes CommandArgs::fsRef(size_t i) const { return zeroFilledCopy<kFSRefSize>(slots_[i].object); }

NameBytes CommandArgs::name(size_t i) const { return zeroFilledCopy<kHFSUniStr255Size>(slots_[i].object); }

}  // namespace ha
