// Stands in for the privileged starter in the helper-tool tests: installed setuid root in
// the test's sandbox, it records its arguments and runs them as root.
#include <fcntl.h>
#include <unistd.h>

#include <string>

int main(int argc, char** argv) {
  if (argc < 2) return 127;
  std::string line;
  for (int i = 0; i < argc; ++i) line += std::string(argv[i]) + (i + 1 < argc ? " " : "\n");
  int fd = open("/run/halvoagent-test-pkexec.argv", O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd >= 0) {
    (void)!write(fd, line.data(), line.size());
    close(fd);
  }
  if (setresgid(0, 0, 0) != 0 || setresuid(0, 0, 0) != 0) return 126;
  execv(argv[1], argv + 1);
  return 127;
}
