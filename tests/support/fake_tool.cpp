// Stand-in for the Windows programs the tray launches (sc.exe, powershell, cmd.exe, ...).
//
// Installed under the real tool's name on a PATH folder. It records every call in
// $FAKE_TOOL_DIR/<NAME>.calls (on Windows its command line as written also in <NAME>.lines) and acts out
// $FAKE_TOOL_DIR/<NAME>.<first argument>.script or $FAKE_TOOL_DIR/<NAME>.script, where NAME is its own file name
// without ".exe", upper-cased. Script lines: "out TEXT", "err TEXT" (each followed by a line feed), "cat FILE" (a
// file's bytes to standard output), "sleep MS", "exit N" (ends the script). Windows only: "handle N" prints the path of
// the file the handle value N refers to, or "no file", "console" prints "console window" or "no console window",
// "message HWND MSG WPARAM LPARAM" sends a window message (all decimal). On Windows every path is wide (UTF-8 in the
// script): the folders may have any name.
//
// As "powershell" it is as strict as PowerShell about Set-Disk: a statement whose parameters do not all
// belong to one of the parameter sets in tests/fixtures/recovery/set_disk_parameter_sets.txt is refused
// with PowerShell's message on standard error, and the run exits 1 without acting out its script.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>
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

#ifdef _WIN32
std::filesystem::path wide(const std::string& s) {
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(n, L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return std::filesystem::path(out);
}

std::string utf8(const wchar_t* v) {
  int n = WideCharToMultiByte(CP_UTF8, 0, v, -1, nullptr, 0, nullptr, nullptr);
  std::string out(n > 0 ? n - 1 : 0, '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, v, -1, out.data(), n, nullptr, nullptr);
  return out;
}

std::string toolDir() {
  const wchar_t* v = _wgetenv(L"FAKE_TOOL_DIR");
  return v ? utf8(v) : "";
}
#else
std::filesystem::path wide(const std::string& s) { return std::filesystem::path(s); }
std::string toolDir() {
  const char* v = std::getenv("FAKE_TOOL_DIR");
  return v ? v : "";
}
#endif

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

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

struct parameterSets {
  std::map<std::string, std::set<std::string>> sets;  // set name -> its parameters (lower case), common ones included
  std::map<std::string, std::set<std::string>> mandatory;  // set name -> its mandatory parameters
  std::map<std::string, std::string> spelling;             // lower case -> as documented
  std::set<std::string> switches;
  bool loaded = false;
};

parameterSets loadParameterSets() {
  std::string path = std::string(KELVO_FIXTURES_DIR) + "/recovery/set_disk_parameter_sets.txt";
#ifdef _WIN32
  if (!path.empty() && path[0] == '/') path = "Z:" + path;  // Wine maps the Unix root to Z:
#endif
  parameterSets out;
  std::ifstream in(path, std::ios::binary);
  std::vector<std::string> common;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream words(line);
    std::string name, word;
    words >> name;
    std::vector<std::string> params;
    while (words >> word) {
      bool required = word[0] == '*', isSwitch = word[0] == '=';
      if (required || isSwitch) word = word.substr(1);
      std::string key = lower(word);
      out.spelling[key] = word;
      if (isSwitch) out.switches.insert(key);
      if (required) out.mandatory[name].insert(key);
      params.push_back(key);
    }
    if (name == "common") {
      common = params;
    } else {
      out.sets[name].insert(params.begin(), params.end());
    }
  }
  for (auto& [name, params] : out.sets) params.insert(common.begin(), common.end());
  out.loaded = !out.sets.empty();
  return out;
}

// Statements of a script: split at ";" and line ends outside quotes, each into blank-separated words.
std::vector<std::vector<std::string>> statements(const std::string& script) {
  std::vector<std::vector<std::string>> out(1);
  std::string word;
  char quote = 0;
  bool inWord = false;
  auto endWord = [&] {
    if (inWord) out.back().push_back(word);
    word.clear();
    inWord = false;
  };
  for (char c : script) {
    if (quote) {
      if (c == quote)
        quote = 0;
      else
        word += c;
      continue;
    }
    if (c == '\'' || c == '"') {
      quote = c;
      inWord = true;
    } else if (c == ';' || c == '\n' || c == '\r') {
      endWord();
      out.emplace_back();
    } else if (c == ' ' || c == '\t') {
      endWord();
    } else {
      word += c;
      inWord = true;
    }
  }
  endWord();
  return out;
}

// PowerShell's refusal of a Set-Disk statement, or nothing when its parameters bind.
std::string setDiskRefusal(const std::vector<std::string>& words, const parameterSets& table) {
  auto error = [](const std::string& message, const std::string& category, const std::string& id) {
    return "Set-Disk : " + message + "\n    + CategoryInfo          : " + category +
           "\n    + FullyQualifiedErrorId : " + id + ",Set-Disk\n";
  };
  if (!table.loaded) return "Set-Disk (stand-in): the parameter-set table cannot be read\n";
  std::vector<std::string> given;
  for (std::size_t i = 1; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w.size() > 1 && w[0] == '-') {
      std::string name = w.substr(1);
      bool attached = false;
      if (auto colon = name.find(':'); colon != std::string::npos) {
        name.resize(colon);
        attached = true;
      }
      // An exact name, else an unambiguous beginning of one, as PowerShell binds them.
      std::string key = lower(name);
      if (!table.spelling.count(key)) {
        std::vector<std::string> matches;
        for (const auto& [k, v] : table.spelling)
          if (k.starts_with(key)) matches.push_back(k);
        if (matches.size() > 1)
          return error("Parameter cannot be processed because the parameter name '" + name + "' is ambiguous.",
                       "InvalidArgument: (:) [Set-Disk], ParameterBindingException", "AmbiguousParameter");
        if (matches.size() != 1)
          return error("A parameter cannot be found that matches parameter name '" + name + "'.",
                       "InvalidArgument: (:) [Set-Disk], ParameterBindingException", "NamedParameterNotFound");
        key = matches[0];
      }
      given.push_back(key);
      if (!attached && !table.switches.count(key)) ++i;  // its value
    } else {
      given.push_back("number");  // the one positional parameter
    }
  }
  std::vector<std::string> fitting;
  for (const auto& [name, params] : table.sets)
    if (std::all_of(given.begin(), given.end(), [&](const std::string& g) { return params.count(g) > 0; }))
      fitting.push_back(name);
  if (fitting.empty())
    return error("Parameter set cannot be resolved using the specified named parameters.",
                 "InvalidArgument: (:) [Set-Disk], ParameterBindingException", "AmbiguousParameterSet");
  for (const auto& name : fitting) {
    const auto it = table.mandatory.find(name);
    if (it == table.mandatory.end() || std::all_of(it->second.begin(), it->second.end(), [&](const std::string& m) {
          return std::find(given.begin(), given.end(), m) != given.end();
        }))
      return "";
  }
  return error("Cannot process command because of one or more missing mandatory parameters.",
               "InvalidArgument: (:) [Set-Disk], ParameterBindingException", "MissingMandatoryParameter");
}

// The refusals of every Set-Disk statement in the -Command argument.
std::string powerShellRefusals(const std::vector<std::string>& args) {
  std::string out;
  parameterSets table;
  for (std::size_t i = 1; i + 1 < args.size(); ++i) {
    if (lower(args[i]) != "-command") continue;
    for (const auto& words : statements(args[i + 1])) {
      if (words.empty() || lower(words[0]) != "set-disk") continue;
      if (!table.loaded) table = loadParameterSets();
      out += setDiskRefusal(words, table);
    }
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
#endif
  std::vector<std::string> args = arguments(argc, argv);
  std::string dir = toolDir();
  if (dir.empty() || args.empty()) return 97;
  std::string name = toolName(args[0]);

  {
    std::ofstream calls(wide(dir + "/" + name + ".calls"), std::ios::app | std::ios::binary);
    calls << args.size() - 1 << "\n";
    for (size_t i = 1; i < args.size(); ++i) calls << args[i].size() << ":" << args[i] << "\n";
  }
#ifdef _WIN32
  {
    // The command line as written, before any parsing: what cmd.exe would read.
    std::ofstream lines(wide(dir + "/" + name + ".lines"), std::ios::app | std::ios::binary);
    lines << utf8(GetCommandLineW()) << "\n";
  }
#endif

  if (name == "POWERSHELL") {
    if (std::string refused = powerShellRefusals(args); !refused.empty()) {
      std::fwrite(refused.data(), 1, refused.size(), stderr);
      return 1;
    }
  }

  std::ifstream script;
  if (args.size() > 1 && args[1].find_first_of("/\\:*?\"<>| ") == std::string::npos)
    script.open(wide(dir + "/" + name + "." + args[1] + ".script"), std::ios::binary);
  if (!script.is_open()) script.open(wide(dir + "/" + name + ".script"), std::ios::binary);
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
      std::ifstream in(wide(rest), std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      std::string data = ss.str();
      std::fwrite(data.data(), 1, data.size(), stdout);
      std::fflush(stdout);
    } else if (verb == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(rest.c_str())));
#ifdef _WIN32
    } else if (verb == "handle") {
      // A handle value may be taken by one of this process's own handles: only a file handle that
      // names the file the test opened shows it was inherited.
      HANDLE h = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(std::strtoull(rest.c_str(), nullptr, 10)));
      wchar_t path[1024] = {};
      DWORD n = 0;
      if (GetFileType(h) == FILE_TYPE_DISK) n = GetFinalPathNameByHandleW(h, path, 1023, 0);
      std::printf("%s\n", n > 0 && n < 1023 ? utf8(path).c_str() : "no file");
      std::fflush(stdout);
    } else if (verb == "console") {
      std::printf("%s\n", GetConsoleWindow() ? "console window" : "no console window");
      std::fflush(stdout);
    } else if (verb == "message") {
      unsigned long long v[4] = {};
      std::sscanf(rest.c_str(), "%llu %llu %llu %llu", &v[0], &v[1], &v[2], &v[3]);
      SendMessageW(reinterpret_cast<HWND>(static_cast<std::uintptr_t>(v[0])), static_cast<UINT>(v[1]),
                   static_cast<WPARAM>(v[2]), static_cast<LPARAM>(v[3]));
#endif
    } else if (verb == "exit") {
      return std::atoi(rest.c_str());
    }
  }
  return 0;
}
