// Program arguments on Windows: read from the wide command line so paths outside the ANSI code page survive.
#include "lifecycle/command_line.h"

#include <windows.h>
#include <shellapi.h>

#include <memory>

#include "foundation/unique_handle_win.h"
#include "foundation/wide_text.h"

namespace kelvo {

namespace {}  // namespace

std::vector<std::string> programArguments(int argc, char** argv) {
  int n = 0;
  const localMemory<LPWSTR> wide(CommandLineToArgvW(GetCommandLineW(), &n));
  if (!wide) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> out;
  out.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) out.push_back(toUtf8(wide.get()[i]));
  return out;
}

}  // namespace kelvo
