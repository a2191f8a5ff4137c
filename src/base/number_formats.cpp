#include "base/number_formats.h"

#include <cmath>
#include <cstdio>

namespace ha {

namespace {

std::string formatted(const char* format, auto... args) {
  char buf[64];
  std::snprintf(buf, sizeof buf, format, args...);
  return buf;
}

// The whole seconds of a value, as a C cast to a 32-bit unsigned count would give them
// (through a 64-bit integer, so that negative values wrap instead of being undefined).
uint32_t wholeSeconds(double f) {
  if (!std::isfinite(f) || std::fabs(f) >= 9.2e18) return 0;
  return uint32_t(int64_t(f));
}

// `v` with at most `decimals` fraction digits, trailing zeros and a bare point dropped
// ("0.##" and "0.#" patterns); ties round to even as the platform's formatters do.
std::string trimmedDecimal(double v, int decimals) {
  std::string s = formatted("%.*f", decimals, v);
  if (decimals > 0) {
    while (s.back() == '0') s.pop_back();
    if (s.back() == '.') s.pop_back();
  }
  if (s == "-0") s = "0";
  return s;
}

struct UnitText {
  const char* key;
  const char* builtIn;
};
constexpr UnitText kSingleByte{"SINGLE_BYTE_VALUE_TYPE", " byte"};
constexpr UnitText kBytes{"BYTE_VALUE_TYPE", " bytes"};
constexpr UnitText kKiloBytes{"KBYTE_VALUE_TYPE", " KB"};
constexpr UnitText kMegaBytes{"MBYTE_VALUE_TYPE", " MB"};
constexpr UnitText kGigaBytes{"GBYTE_VALUE_TYPE", " GB"};
constexpr UnitText kTeraBytes{"TBYTE_VALUE_TYPE", " TB"};

std::string unitText(const UnitText& unit, const TextLookup& lookup, SizeUnitTexts texts) {
  if (texts == SizeUnitTexts::UpdateWindow) return lookup(std::string("UPDATE_") + unit.key);
  std::string text = lookup(unit.key);
  return text == unit.key ? unit.builtIn : text;
}

}  // namespace

std::string durationString(double f, int32_t scale) {
  const uint32_t s = wholeSeconds(f);
  if (scale == 0 && s == 0) return ":00";
  if (scale == 1 || (scale == 0 && s < 60)) {
    if (f - s < 0.05) return formatted(":%02u", s);
    return formatted(":%02.1f", f);
  }
  if (scale == 2 || (scale == 0 && s < 3600)) return formatted("%02u:%02u", s / 60, s % 60);
  if (scale == 3 || (scale == 0 && s < 86400))
    return formatted("%02u:%02u:%02u", s / 3600, s % 3600 / 60, s % 60);
  return formatted("%02u:%02u:%02u:%02u", s / 86400, s % 86400 / 3600, s % 3600 / 60, s % 60);
}

std::string fileSizeString(int64_t v, bool showZero, const TextLookup& lookup, SizeUnitTexts texts) {
  constexpr double kStep = 1000.0;
  if (v == 0 && !showZero) return "--";
  // The magnitude as a double: exact up to 2^53, and INT64_MIN has no positive int64.
  const double magnitude = std::fabs(double(v));
  if (magnitude == 1) return "1 " + unitText(kSingleByte, lookup, texts);
  if (magnitude < kStep) return std::to_string(v) + unitText(kBytes, lookup, texts);
  const double value = double(v);
  if (magnitude < kStep * kStep) return trimmedDecimal(value / kStep, 2) + unitText(kKiloBytes, lookup, texts);
  if (magnitude < kStep * kStep * kStep)
    return trimmedDecimal(value / (kStep * kStep), 1) + unitText(kMegaBytes, lookup, texts);
  if (magnitude < kStep * kStep * kStep * kStep)
    return trimmedDecimal(value / (kStep * kStep * kStep), 2) + unitText(kGigaBytes, lookup, texts);
  return trimmedDecimal(value / (kStep * kStep * kStep * kStep), 2) + unitText(kTeraBytes, lookup, texts);
}

}  // namespace ha
