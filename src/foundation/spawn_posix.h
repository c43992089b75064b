// Starting a child process with posix_spawn, the one way the POSIX bodies do it (POSIX bodies only).
#pragma once

#include <sys/types.h>

#include <expected>
#include <string>
#include <vector>

namespace kelvo {

struct spawnSetup {
  // Look `program` up on PATH (posix_spawnp) rather than take it as a path.
  bool searchPath = false;
  // Standard input from /dev/null, standard output and error on `output` (/dev/null when -1).
  // When false the child shares this process's standard streams.
  bool redirectStreams = false;
  int output = -1;
  // The child's environment ("NAME=value" entries, null-terminated); this process's when null.
  char* const* environment = nullptr;
};

// Starts `program` with `args` after it. The child starts with no blocked signals and the default
// SIGPIPE, whatever this process (a network server among other things) has set for itself. Fails with
// the errno of the launch, which glibc reports from the child's exec.
std::expected<pid_t, int> spawnChild(const std::string& program, const std::vector<std::string>& args,
                                     const spawnSetup& setup);

// Waits for `pid` on a thread of its own, so that a child nobody waits for leaves no zombie. Without a
// thread to spare the child still runs; at worst it stays a zombie after it ends.
void reapInBackground(pid_t pid);

}  // namespace kelvo
