// Saving a file's whole content in one step: temporary file beside it, flushed, then put in its place.
#pragma once

#include <string>
#include <string_view>

#include "foundation/error.h"

namespace kelvo {

// Writes `content` to a new temporary file in `path`'s folder, flushes it to disk and puts it in
// place of `path` in one step, so that a reader sees the old content or the new, never a part.
// A new file gets mode 0600 (POSIX) or the folder's inherited access rules (Windows); an existing
// one keeps its own. The temporary file is removed whenever this fails.
Status replaceFileContent(const std::string& path, std::string_view content);

// The temporary file's name beside `path`: "<path>.<process id>-<counter>.tmp".
std::string tempFileName(const std::string& path, unsigned counter);

// Removes the temporary files of savers of `path` that are no longer running: a save killed before
// its replace leaves one behind, holding the whole record. Those of running processes are kept.
void removeLeftoverTempFiles(const std::string& path);

// Rewrites `path` in place: opened with truncation (created when missing, mode 0600), one write, closed.
Status writeFileInPlace(const std::string& path, std::string_view content);

// Test seam: while set, replaceFileContent refuses after writing its temporary file, as Windows
// does when a reader holds the target open without delete sharing (POSIX has no such refusal).
void refuseReplaceForTesting(bool refuse);

}  // namespace kelvo
