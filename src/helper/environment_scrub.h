#pragma once
// Cleaning up what a setuid program inherits from its unprivileged caller: arguments,
// environment, descriptors, signals, umask, resource limits, folder and timers. Runs first
// in a helper tool, before anything reads the environment (SystemPaths among them).
#include <span>

namespace ha {

// Option bits: each keeps one inherited thing.
enum : unsigned {
  kMoreSecKeepArg0 = 1,
  kMoreSecKeepEnvironment = 2,
  kMoreSecKeepStandardFiles = 4,
  kMoreSecKeepOtherFiles = 8,
  kMoreSecKeepSignals = 16,
  kMoreSecKeepUmask = 32,
  kMoreSecKeepRLimits = 128,
  kMoreSecKeepCurrentDir = 256,
  kMoreSecKeepTimers = 512,
};

// 0 or an errno (Darwin numbering). argv[0] becomes the program's real path.
int MoreSecDestroyInheritedEnvironment(unsigned options, char** argv);

// The resource limits the scrub sets: soft values, and the hard values it sets when it runs
// as root. A hard value the kernel refuses to raise stays as inherited; a soft value never
// exceeds the hard one.
struct ScrubbedLimit {
  int resource;
  unsigned long long soft;
  unsigned long long rootHard;
};
std::span<const ScrubbedLimit> scrubbedLimits();

}  // namespace ha
