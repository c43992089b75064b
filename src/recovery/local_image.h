// A recovery image the user already has on this PC: the path as typed or pasted, and its copy into the
// cache, hashed on the way, so that the writer takes it exactly as it takes a download.
#pragma once

#include <string>
#include <string_view>

#include "foundation/error.h"
#include "recovery/image_download.h"
#include "writer/disk_vocabulary.h"

namespace kelvo {

// How the system writes a full path: "C:\dir\file" (or a UNC path) on Windows, "/dir/file" elsewhere.
enum class pathStyle { windows, posix };
// This system's.
pathStyle systemPathStyle();

// The path as typed or pasted, read in `style`: one pair of surrounding double quotes dropped (Explorer's
// "Copy as path" adds them), a file: address ("file:///C:/dir/a%20b.img", "file://localhost/...") turned
// into the path it names with its %XX escapes decoded, and "/" made "\" on Windows. Refused: an empty
// text, a relative path, an escape that is not two hexadecimal digits or decodes to NUL, and a file:
// address naming another host.
Result<std::string> readLocalImagePath(std::string_view typed, pathStyle style);

// The image file at `path` copied into a fresh file under a temporary name beside `cacheFile` (whose folder
// is prepared and judged first, as for a download), which takes cacheFile's name only when complete; a
// failure or a cancel removes it. The file is opened as the user running the tray: one the user cannot
// read fails with the system's text, and anything but a file (a folder, a device, a FIFO) is refused
// before it is opened. Progress and bytes are reported as a download reports them; the answer is the
// SHA-256 of exactly the bytes copied.
Result<sha256Digest> copyLocalImage(const std::string& path, const std::string& cacheFile, const progressFunc& progress,
                                    const pieceWatch& watch = {});

}  // namespace kelvo
