// A helper-tool caller for tests: runs one request (a property-list file) in a tool and
// writes {"result": error number, "reply": the reply} to a file. Usage: TOOL REQUEST OUT [GO]
// With GO (a FIFO) it waits for one byte there first, so that a test can prepare for the
// caller's process.
#include <cstdio>

#include "base/plist.h"
#include "helper/helper_caller.h"

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    std::fprintf(stderr, "usage: %s TOOL REQUEST OUT [GO]\n", argv[0]);
    return 2;
  }
  if (argc == 5) {
    std::FILE* go = std::fopen(argv[4], "r");
    if (!go || std::fgetc(go) == EOF) return 2;
    std::fclose(go);
  }
  auto request = ha::readPropertyListFile(argv[2]);
  if (!request) return 2;
  std::optional<ha::Value> reply;
  int result = ha::MoreSecExecuteRequestInHelperTool(argv[1], *request, &reply);
  ha::Value out = ha::Value::dictionary();
  out.set("result", ha::Value(int32_t(result)));
  if (reply) out.set("reply", *reply);
  return ha::writePropertyListFile(argv[3], out, ha::PlistFormat::XML) ? 0 : 2;
}
