#pragma once
// Numbers as the monitor and the update window show them: durations with colons and file
// sizes with a unit (1000-based). No locale: the decimal point is always ".".
#include <cstdint>
#include <functional>
#include <string>

namespace ha {

// Seconds as text. Scale 0 picks the shortest form that holds the value; scale 1 is
// seconds only (":05", ":5.5"), 2 minutes and seconds ("120:00"), 3 hours, minutes and
// seconds ("25:00:00"); any other scale, and scale 0 from a day on, adds days
// ("01:00:00:00").
std::string durationString(double seconds, int32_t scale = 0);

// The translated text of a key, or the key itself when it has none.
using TextLookup = std::function<std::string(const std::string& key)>;

// Whose unit texts a size uses. The monitor's keys fall back to built-in English texts
// (" bytes", " KB", ...) when untranslated; the update window's ("UPDATE_..." keys) do not.
enum class SizeUnitTexts { Monitor, UpdateWindow };

// A byte count with its unit: "--" for 0 unless `showZero`, "1 byte" for 1 and -1,
// "999 bytes", "1.5 KB", "1.2 MB", "2.25 GB", "3 TB"; negative counts keep their sign.
std::string fileSizeString(int64_t bytes, bool showZero, const TextLookup& lookup,
                           SizeUnitTexts texts = SizeUnitTexts::Monitor);

}  // namespace ha
