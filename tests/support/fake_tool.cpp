// Stand-in for the Windows programs the tray launches (sc.exe, powershell, cmd.exe, ...).
//
// Installed under the real tool's name on a PATH folder. It records every call in
// $FAKE_TOOL_DIR/<NAME>.calls and acts out $FAKE_TOOL_DIR/<NAME>.<first argument>.script or
// $FAKE_TOOL_DIR/<NAME>.script, where NAME is its own file name without ".exe", upper-cased.
// Script lines: "out TEXT", "err TEXT" (each followed by a line feed), "cat FILE" (a file's bytes
// to standard output), "sleep MS", "exit N" (ends the script).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#include <fcntl.h>
#include <io.h>
#endif

namespace {

std::vector<std::string> arguments(int argc, char** argv) {
  std::vector<std::string> out;
#ifdef _WIN32
  (void)argc;
  (void)argv;
  int n = 0;
  LPWSTR* wargv = CommandLineToArgvW(GetCommandLineW(), &n);
  for (int i = 0; i < n; ++i) {
    int len = WideCharToMultiByte(CP_UTF8, 0, wargv[i], -1, nullptr, 0, nullptr, nullptr);
    std::string s(len > 0 ? len - 1 : 0, '\0');
    if (len > 1) WideCharToMultiByte(CP_UTF8, 0, wargv[i], -1, s.data(), len, nullptr, nullptr);
    out.push_back(s);
  }
  LocalFree(wargv);
#else
  for (int i = 0; i < argc; ++i) out.emplace_back(argv[i]);
#endif
  return out;
}

std::string toolName(const std::string& argv0) {
  std::string base = argv0.substr(argv0.find_last_of("/\\") + 1);
  if (base.size() > 4) {
    std::string ext = base.substr(base.size() - 4);
    for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (ext == ".exe") base.resize(base.size() - 4);
  }
  for (auto& c : base) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return base;
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
#endif
  std::vector<std::string> args = arguments(argc, argv);
  const char* dirEnv = std::getenv("FAKE_TOOL_DIR");
  if (!dirEnv || args.empty()) return 97;
  std::string dir = dirEnv;
  std::string name = toolName(args[0]);

  {
    std::ofstream calls(dir + "/" + name + ".calls", std::ios::app | std::ios::binary);
    calls << args.size() - 1 << "\n";
    for (size_t i = 1; i < args.size(); ++i) calls << args[i].size() << ":" << args[i] << "\n";
  }

  std::ifstream script;
  if (args.size() > 1 && args[1].find_first_of("/\\:*?\"<>| ") == std::string::npos)
    script.open(dir + "/" + name + "." + args[1] + ".script", std::ios::binary);
  if (!script.is_open()) script.open(dir + "/" + name + ".script", std::ios::binary);
  if (!script.is_open()) return 0;

  std::string line;
  while (std::getline(script, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string verb = line.substr(0, line.find(' '));
    std::string rest = line.size() > verb.size() ? line.substr(verb.size() + 1) : "";
    if (verb == "out") {
      std::fwrite(rest.data(), 1, rest.size(), stdout);
      std::fputc('\n', stdout);
      std::fflush(stdout);
    } else if (verb == "err") {
      std::fwrite(rest.data(), 1, rest.size(), stderr);
      std::fputc('\n', stderr);
      std::fflush(stderr);
    } else if (verb == "cat") {
      std::ifstream in(rest, std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      std::string data = ss.str();
      std::fwrite(data.data(), 1, data.size(), stdout);
      std::fflush(stdout);
    } else if (verb == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(rest.c_str())));
    } else if (verb == "exit") {
      return std::atoi(rest.c_str());
    }
  }
  return 0;
}
