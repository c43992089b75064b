// Parsing the option "config" and the installer's switches: one or two hyphens, "=value" or the next argument.
#include "lifecycle/command_line.h"

#include <algorithm>
#include <utility>

#include "foundation/format.h"

namespace kelvo {

namespace {

constexpr std::string_view kConfigName = "config";
constexpr std::string_view kConfigHelp = "Path to agent.conf";
constexpr std::string_view kMachineSetupName = "machine-setup";
constexpr std::string_view kQuitAllName = "quit-all";
constexpr std::string_view kStartInSessionsName = "start-in-sessions";

// The words a switch's "=value" may be: the usual spellings of true and false, and 1 and 0.
std::optional<bool> parseBool(std::string_view text) {
  for (std::string_view yes : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == yes) return true;
  }
  for (std::string_view no : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == no) return false;
  }
  return std::nullopt;
}

void printUsage(std::ostream& err, std::string_view programName, const std::string& defaultConfig) {
  err << "Usage of " << programName << ":\n";
  err << "  -" << kConfigName << " string\n    \t" << kConfigHelp;
  if (!defaultConfig.empty()) err << " (default " << quoteText(defaultConfig) << ")";
  err << "\n";
}

}  // namespace

commandLine parseCommandLine(std::string_view programName, const std::vector<std::string>& args,
                             const std::string& defaultConfig, std::ostream& err) {
  commandLine out{
      .configPath = defaultConfig, .machineSetup = false, .quitAll = false, .startInSessions = false, .exitCode = {}};
  const std::pair<std::string_view, bool*> switches[] = {{kMachineSetupName, &out.machineSetup},
                                                         {kQuitAllName, &out.quitAll},
                                                         {kStartInSessionsName, &out.startInSessions}};
  auto usageError = [&](const std::string& line) {
    err << line << "\n";
    printUsage(err, programName, defaultConfig);
    out.exitCode = 2;
    return out;
  };

  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& s = args[i];
    // A lone "-" or anything not starting with "-" ends the options; the rest is ignored.
    if (s.size() < 2 || s[0] != '-') break;
    size_t minuses = 1;
    if (s[1] == '-') {
      minuses = 2;
      if (s.size() == 2) break;  // "--" ends the options
    }
    std::string name = s.substr(minuses);
    if (name.empty() || name[0] == '-' || name[0] == '=') return usageError("bad flag syntax: " + s);

    std::optional<std::string> value;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    if (auto sw = std::ranges::find(switches, std::string_view(name), &std::pair<std::string_view, bool*>::first);
        sw != std::end(switches)) {
      // A switch: its value only ever joined by "=", never taken from the next argument.
      std::optional<bool> on = value ? parseBool(*value) : true;
      if (!on) return usageError("invalid boolean value " + quoteText(*value) + " for -" + name + ": parse error");
      *sw->second = *on;
      continue;
    }
    if (name != kConfigName) {
      if (name == "h" || name == "help") {
        printUsage(err, programName, defaultConfig);
        out.exitCode = 0;
        return out;
      }
      return usageError("flag provided but not defined: -" + name);
    }
    if (!value) {
      // The next argument is the value, whatever it looks like.
      if (i + 1 >= args.size()) return usageError("flag needs an argument: -" + name);
      value = args[++i];
    }
    out.configPath = *value;
  }
  return out;
}

}  // namespace kelvo
