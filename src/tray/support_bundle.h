// The support bundle: a zip of the tray's log, the last recovery job, versions and agent.conf without its secrets.
#pragma once

#include <cstddef>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/error.h"
#include "tray_app.h"

namespace kelvo {

// What replaces a secret's value.
inline constexpr std::string_view kRedacted = "<redacted>";

// Whether a key of agent.conf names a secret: agent_token, enrollment_token, enroll_password, and
// to be safe any key holding "token", "password" or "secret" in any letter case.
bool isSecretKey(std::string_view key);

// agent.conf's text with the value of every secret key replaced by kRedacted, the rest (comments,
// order, layout) as it was; an empty secret stays empty, telling support it is not set. The result is
// checked with the YAML reader: an error (and nothing of the file) when the text cannot be read as
// YAML, or when any secret could still be read from the result.
Result<std::string> redactAgentConfig(std::string_view text);

struct zipEntry {
  std::string Name;
  std::string Content;
};
// A zip archive of the entries, deflated, each dated `when` (local time), built in memory.
Result<std::string> makeZip(const std::vector<zipEntry>& entries, std::time_t when);

// What the bundle is made of, gathered by the program.
struct supportSources {
  std::string ConfigPath;     // agent.conf
  std::string LogPath;        // tray.log
  std::string LastJobRecord;  // the last recovery job as JSON; empty when there was none
  std::string Version;        // the program's
  std::string System;         // the Windows version and build (the system's name elsewhere)
};

// The most of tray.log a bundle takes: its end, where the recent events are.
inline constexpr std::size_t kLogTailBytes = 4 * 1024 * 1024;

// The bundle's entries: about.txt (version, system, time), tray.log, recovery-job.json when there was
// a job, agent.conf redacted (or agent-conf-left-out.txt saying why).
std::vector<zipEntry> supportEntries(const supportSources& sources, std::time_t now);

// "kelvo-support-2026-12-16" for that local date.
std::string supportBundleStem(std::time_t now);

// Platform parts.
// The folder the bundle is saved in: the user's Desktop on Windows (the Desktop known folder), the
// data folder elsewhere.
Result<std::string> supportBundleFolder();
// The Windows edition, version and build ("Windows 10 Pro 22H2, build 19045.3803"); the system's name elsewhere.
std::string systemDescription();
// What a drive letter stands for where it is no volume of its own (Windows): a subst drive's folder
// ("C:\Users\ann\work"), a network drive's share ("\\server\share"). The system's final path of a file
// there names the folder or share, never the letter.
struct driveMapping {
  char Letter = 0;
  std::string Target;
};

// Whether the folder the system reached when `expected` was opened is that folder and not another one
// a link or junction on the way leads to. `reached` is the path the system gives for the opened folder
// or file (on Windows its final path, "\\?\C:\..." or "\\?\UNC\server\..."); names compare without
// letter case where the file system ignores it (`caseMatters` false). `expected` is compared as written
// and, where it starts with a drive of `drives`, in the form the drive stands for (mappings followed
// in turn, a few deep): only the letter is translated, so a link anywhere on the path still shows.
Status checkReachedPath(std::string_view expected, std::string_view reached, bool caseMatters,
                        const std::vector<driveMapping>& drives = {});
// Creates `folder`/`stem``extension` as a new file holding `bytes`: never replacing a file and never
// following a link at that name, nor one on the folder's path: a folder reached through a link or
// junction (a user's own, under a tray running with administrator rights) is refused. On POSIX the links
// that root or this account made on the folder's path are followed (the folder is this account's own);
// another account's are not. A taken name is tried again as "stem (2)", "stem (3)", ...
// Returns the path written.
Result<std::string> writeNewFile(const std::string& folder, const std::string& stem, const std::string& extension,
                                 std::string_view bytes);
// Shows the file in the file manager: Explorer with the file selected; nothing elsewhere.
void showFileInFolder(const std::string& path);

// The menu's "Save support information…": the bundle saved, its path in the status line (or the
// failure), the file shown. Returns the path.
Result<std::string> saveSupportBundle(trayApp& app, const supportSources& sources);

}  // namespace kelvo
