#include "frontend/required_arguments.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "filemanager/macfs/own_process_paths.h"

namespace ha {

namespace {

// Sorted, so that a look-up is a binary search.
// (The shell tasks 1070 and 10701 are not here: without a tool they answer the failed
// status -1, as a tool that cannot start does. Nor are the threaded forms that answer a
// command ID (10331, 10581, 10591, 10601, 10602, 10611): without their paths the command
// runs and its record ends with -50, which is what the client asks for next.)
constexpr std::array<int32_t, 57> kCodesNeedingTheirArgument = {
    1027,  1028,  1045,  1053,  1054,  1056,  1057,  1063,  1075,  1089,  1091,  1092,  1093,
    1098,  1099,  1100,  1101,  1102,  1103,  1110,  1111,  1145,  1154,  1168,  1171,  1172,
    1173,  1181,  1182,  1185,  1186,  1187,  1188,  1190,  1191,  1192,  1193,  1197,  1201,  1205,
    1206,  1302,  10681, 10683, 10702, 10703, 10981, 10991, 11001, 11751, 11851, 11852, 11901,
    11902, 11903, 11921, 13200,
};
static_assert(std::is_sorted(kCodesNeedingTheirArgument.begin(), kCodesNeedingTheirArgument.end()));

// Commands that check their paths themselves as they hold them (copyObjectAtPath:...,
// copyPath:toPath:preserveComments: and movePath:..., each in the foreground and as a
// background task; copyPath:toPath:handler:, movePath:toPath:handler: and renamePath:...;
// the links made by path and the ZIP commands; createFolderNamed:inFolderAtPath:...collectedInfo:auxData:).
constexpr int32_t kCodesCheckingTheirOwnPaths[] = {
    1058, 1059, 1175, 10581, 10591, 11751,
    1031, 1032, 1062,  // the copy, move and rename by path
    // hard links by path, and a symbolic link's own location (its content is refused too, as text):
    1030, 1042, 1159, 11591,
    // the ZIP commands, each form of the move into an archive and of the extraction:
    1060, 1061, 10601, 10602, 10603, 10611,
    132091,  // the folder creation with collected information
};

constexpr std::string_view kPositionKeys[] = {"0", "1", "2", "3", "4", "5"};

// The row's path arguments (text or byte paths), each with its kind: absent where the
// arguments lack it.
template <typename Visit>
void forEachPathArgument(const CommandRow& row, const Value& arguments, Visit visit) {
  const size_t n = row.argCount();
  for (size_t i = 0; i < n; ++i) {
    const ArgKind kind = row.args[i];
    if (kind != ArgKind::Path && kind != ArgKind::BytePath) continue;
    visit(kind, n == 1 ? &arguments : arguments.isDictionary() ? arguments.find(kPositionKeys[i]) : nullptr);
  }
}

// A path argument that is not a string (or a byte path that is not data) where it belongs.
bool lacksAPath(const CommandRow& row, const Value& arguments) {
  bool lacks = false;
  forEachPathArgument(row, arguments, [&](ArgKind kind, const Value* v) {
    lacks = lacks || !v || (kind == ArgKind::Path ? !v->isString() : !v->isData());
  });
  return lacks;
}

}  // namespace

bool checksItsOwnPaths(const CommandRow& row) {
  return std::ranges::find(kCodesCheckingTheirOwnPaths, row.code) != std::end(kCodesCheckingTheirOwnPaths);
}

bool namesAgentsOwnProcessEntry(const CommandRow& row, const Value& arguments) {
  if (checksItsOwnPaths(row)) return false;
  bool reaches = false;
  forEachPathArgument(row, arguments, [&](ArgKind kind, const Value* v) {
    if (reaches || !v) return;
    std::string_view path;
    if (kind == ArgKind::Path && v->isString()) path = v->stringValue();
    if (kind == ArgKind::BytePath && v->isData()) {
      const auto* p = reinterpret_cast<const char*>(v->dataValue().data());
      path = std::string_view(p, std::find(p, p + v->dataValue().size(), '\0') - p);
    }
    reaches = !path.empty() && macfs::reachesOwnProcessEntry(path);
  });
  return reaches;
}

bool lacksRequiredArgument(const CommandRow& row, const Value& arguments) {
  if (!std::binary_search(kCodesNeedingTheirArgument.begin(), kCodesNeedingTheirArgument.end(), row.code))
    return false;
  return arguments.isNull() || lacksAPath(row, arguments);
}

}  // namespace ha
