/*
 * Lists the field tables of record_fields.cpp as text. Each entry of kDumpEntries gives a header
 * with the record's size, then its fields or a placeholder, then a separator line. Sizes and
 * offsets come from the same RecordForm tables that drive the byte swapping, so the dump shows the
 * layout that is converted. A new form appears only once it has an entry here.
 */
#include "frontend/records/record_dissect.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "frontend/records/record_fields.h"

namespace ha {

namespace {

// The name is kept apart from the form's own because one form, kFSSpecForm, is listed under two
// names.
struct DumpEntry {
  const char* name;
  const RecordForm* form;
  bool listFields;
};

// The 64-bit FSSpec is the 32-bit one; its entry only states the size.
const DumpEntry kDumpEntries[] = {
    {"VL32_FSCatalogInfo", &kVL32FSCatalogInfoForm, true},
    {"VL64_FSCatalogInfo", &kFSCatalogInfoForm, true},
    {"FSPermissionInfo", &kFSPermissionInfoForm, true},
    {"VL32_FSVolumeInfo", &kVL32FSVolumeInfoForm, true},
    {"VL64_FSVolumeInfo", &kFSVolumeInfoForm, true},
    {"VL32_GetVolParmsInfoBuffer", &kVL32GetVolParmsInfoBufferForm, true},
    {"VL64_GetVolParmsInfoBuffer", &kGetVolParmsInfoBufferForm, true},
    {"VL32_LSItemInfoRecord", &kVL32LSItemInfoRecordForm, true},
    {"VL64_LSItemInfoRecord", &kLSItemInfoRecordForm, true},
    {"VL32_stat", &kStat32Form, true},
    {"VL64_32_stat", &kStat64_32Form, true},
    {"VL64_64_stat", &kStat64_64Form, true},
    {"VL32_statfs", &kStatFS32Form, true},
    {"VL64_statfs", &kStatFS64Form, true},
    {"VL32_FSSpec", &kFSSpecForm, true},
    {"VL64_FSSpec", &kFSSpecForm, false},
};

constexpr int kHeaderNameColumn = 23;

// A line longer than 255 characters is cut off by snprintf.
std::string format(const char* pattern, auto... args) {
  char line[256];
  std::snprintf(line, sizeof line, pattern, args...);
  return line;
}

std::string headerLine(const DumpEntry& e) {
  const int size = int(e.form->size), native = int(e.form->nativeSize);
  // Special headers are chosen by the form's address, so both FSSpec entries take the tabbed
  // pattern below.
  if (e.form == &kFSPermissionInfoForm) {
    return format("Dissect: %-*sStructure Size: %d (native)", kHeaderNameColumn, e.name, size);
  }
  if (e.form == &kFSSpecForm) {
    return format("Dissect: %s\t\t    Structure Size: %d vs %d (native)", e.name, size, native);
  }
  // Keeps a space after a long name: VL32_GetVolParmsInfoBuffer has 26 characters, so its width
  // becomes 27 and not 23.
  const int width = std::max(kHeaderNameColumn, int(std::strlen(e.name)) + 1);
  return format("Dissect: %-*sStructure Size: %d vs %d (native)", width, e.name, size, native);
}

}  // namespace

std::vector<std::string> dissectLines() {
  std::vector<std::string> lines;
  for (const DumpEntry& e : kDumpEntries) {
    lines.push_back(headerLine(e));
    if (!e.listFields) {
      lines.push_back("<no members>");
    } else {
      // Sorts a copy, since the tables are not all in offset order: the stat tables list st_ino
      // before st_mode, though VL64_32_stat has them at 8 and 4.
      std::vector<RecordField> fields(e.form->fields.begin(), e.form->fields.end());
      std::stable_sort(fields.begin(), fields.end(),
                       [](const RecordField& a, const RecordField& b) { return a.offset < b.offset; });
      size_t column = 0;
      // The extra one leaves room for the colon.
      for (const RecordField& f : fields) column = std::max(column, std::strlen(f.name) + 1);
      for (const RecordField& f : fields) {
        const std::string label = std::string(f.name) + ":";
        lines.push_back(
            format("%-*s      size: %-4d   offset: %-4d", int(column), label.c_str(), int(f.size), int(f.offset)));
      }
    }
    lines.push_back(" ");
  }
  return lines;
}

}  // namespace ha
