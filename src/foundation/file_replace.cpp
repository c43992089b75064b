// What both bodies of the one-step save share: the temporary file's name and the clearing of leftovers.
#include "foundation/file_replace.h"

#include <charconv>
#include <filesystem>
#include <system_error>

#include "foundation/host.h"

namespace kelvo {

namespace {

// The process id in "<base>.<pid>-<n>.tmp", or 0 when `name` is not such a name.
std::uint32_t saverOf(std::string_view name, std::string_view base) {
  if (!name.starts_with(base) || !name.ends_with(".tmp")) return 0;
  name.remove_prefix(base.size());
  name.remove_suffix(4);
  if (!name.starts_with('.')) return 0;
  name.remove_prefix(1);
  const size_t dash = name.find('-');
  if (dash == 0 || dash == std::string_view::npos || dash + 1 == name.size()) return 0;
  std::uint32_t pid = 0;
  auto [end, err] = std::from_chars(name.data(), name.data() + dash, pid);
  if (err != std::errc() || end != name.data() + dash) return 0;
  for (char c : name.substr(dash + 1))
    if (c < '0' || c > '9') return 0;
  return pid;
}

}  // namespace

std::string tempFileName(const std::string& path, unsigned counter) {
  return path + "." + std::to_string(processID()) + "-" + std::to_string(counter) + ".tmp";
}

void removeLeftoverTempFiles(const std::string& path) {
  const std::filesystem::path target = fsPath(path);
  const std::string base = pathText(target.filename());
  std::filesystem::path folder = target.parent_path();
  if (folder.empty()) folder = ".";
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(folder, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    const std::uint32_t pid = saverOf(pathText(it->path().filename()), base);
    // A running saver may be writing its file right now; it removes the file itself.
    if (pid == 0 || processRunning(pid)) continue;
    std::error_code ignored;
    if (it->is_regular_file(ignored)) std::filesystem::remove(it->path(), ignored);
  }
}

}  // namespace kelvo
