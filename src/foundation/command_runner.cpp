// What both platform bodies share: the Windows command line, the exit status text, where tools come from.
#include "foundation/command_runner.h"

#include <charconv>
#include <mutex>

namespace kelvo {

namespace {

// One argument written so that CommandLineToArgvW (and the C runtime's parser) reads it back
// exactly; anything else is left bare on purpose, so "|" still reaches cmd.exe as a pipe.
void appendArgument(std::string& line, const std::string& arg) {
  if (arg.empty()) {
    line += "\"\"";
    return;
  }
  const bool blank = arg.find_first_of(" \t") != std::string::npos;
  const bool quote = arg.find('"') != std::string::npos;
  if (!blank && !quote) {
    line += arg;
    return;
  }
  if (blank) line += '"';
  std::size_t backslashes = 0;  // run of backslashes just written
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
    } else {
      // Backslashes are literal unless a quote follows: then they are doubled and one more
      // escapes the quote itself.
      if (c == '"') line.append(backslashes + 1, '\\');
      backslashes = 0;
    }
    line += c;
  }
  if (blank) {
    line.append(backslashes, '\\');  // so the closing quote is not escaped by them
    line += '"';
  }
}

}  // namespace

std::string windowsCommandLine(const std::string& program, const std::vector<std::string>& args) {
  // The program name is read back by a simpler rule (up to the next quote when it starts with
  // one, backslashes always literal), so it is only ever enclosed, never escaped.
  std::string line;
  if (program.empty() || program.find_first_of(" \t") != std::string::npos) {
    line = "\"" + program + "\"";
  } else {
    line = program;
  }
  for (const auto& arg : args) {
    line += ' ';
    appendArgument(line, arg);
  }
  return line;
}

std::string exitStatusText(std::uint32_t code) {
  if (code < 65536) return "exit status " + std::to_string(code);
  // Large codes are Windows status values (0xc0000005 and the like), readable only in hex.
  char digits[16];
  auto end = std::to_chars(digits, digits + sizeof digits, code, 16).ptr;
  return "exit status 0x" + std::string(digits, end);
}

namespace {

bool sameLetters(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::mutex toolFolderMu;
std::string& toolFolderOverride() {
  static std::string folder;
  return folder;
}

}  // namespace

std::string toolPath(const std::string& program, const toolFolders& folders) {
  if (program.find_first_of("\\/:") != std::string::npos) return program;
  std::string file = program;
  if (file.find('.') == std::string::npos) file += ".exe";
  if (sameLetters(file, "explorer.exe")) return folders.windows + "\\" + file;
  if (sameLetters(file, "powershell.exe")) return folders.system + "\\WindowsPowerShell\\v1.0\\" + file;
  return folders.system + "\\" + file;
}

void setToolFolderForTesting(const std::string& folder) {
  std::lock_guard lock(toolFolderMu);
  toolFolderOverride() = folder;
}

std::string toolFolderForTesting() {
  std::lock_guard lock(toolFolderMu);
  return toolFolderOverride();
}

}  // namespace kelvo
