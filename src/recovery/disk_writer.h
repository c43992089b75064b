// The privileged step of a recovery job in a process of its own (the same executable, elevated through
// UAC when the tray is not), and the tray's side of it: start, wait for the image, progress, outcome.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/error.h"
#include "foundation/self_launch.h"
#include "recovery/disk_list.h"
#include "recovery/job_runner.h"

namespace kelvo {

// The first argument that makes the program a disk writer. Not in the option summary: only the tray
// starts it.
inline constexpr const char* kWriterOption = "--recovery-writer";

// What one writer is asked to do.
struct writerRequest {
  std::string pipe;       // the tray's end of the connection
  recoveryDisk disk;      // number, name and size as listed when the job started
  std::string image;      // the cache file the tray downloads into
  std::string checksum;   // the job's SHA-256 in hexadecimal; empty: none
  bool operator==(const writerRequest&) const = default;
};

// The writer's arguments after the program name, kWriterOption first.
std::vector<std::string> writerArguments(const writerRequest& request);
// Reads them back; anything missing, repeated, unknown or malformed is refused.
Result<writerRequest> parseWriterArguments(const std::vector<std::string>& args);

// What the writer process runs with: the product's disks and volumes, PowerShell from the system folder.
recoveryRunnerSettings writerProcessSettings();

// The writer process from start to exit (its exit status): connects to the tray, checks what it was
// given (the image a file in the recovery cache folder, the disk still a listed USB disk that opens),
// says it is ready, waits for the image, writes it, reports progress and the outcome. Once writing it
// finishes even when the tray goes away: a half-written stick is worse than a finished one.
int runDiskWriter(const std::vector<std::string>& args, const recoveryRunnerSettings& settings);

// How the tray starts its writer. Members left empty take the product's own.
struct writerLaunchSettings {
  std::string program;             // empty: this executable
  std::function<bool()> elevated;  // empty: processElevated
  std::function<std::expected<std::unique_ptr<launchedProcess>, launchFailure>(
      const std::string&, const std::vector<std::string>&, launchRights)>
      launch;                      // empty: launchProgram
};

// Starts writer processes: with the verb "runas" when this process is not elevated, without when it is.
writerStarter childWriterStarter(writerLaunchSettings launch = {});

// Told with a short reason naming the disks when this process's first writer starts or the set of disks
// changes, and with an empty text once the last writer has ended: the tray holds up logoff and shutdown
// meanwhile, since a restart mid-write leaves a useless stick. Replaces any earlier observer.
void onWriterActivity(std::function<void(const std::string& reason)> observer);

}  // namespace kelvo
