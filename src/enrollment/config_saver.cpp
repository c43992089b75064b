// The elevated config saver (one record in, agent.conf merged and saved) and the tray's side that starts it.
#include "enrollment/config_saver.h"

#include <iostream>
#include <nlohmann/json.hpp>

#include "enrollment/config_save_request.h"
#include "foundation/agent_config.h"
#include "foundation/command_runner.h"
#include "foundation/format.h"
#include "foundation/host.h"
#include "foundation/peer_pipe.h"
#include "foundation/tray_log.h"

namespace kelvo {

namespace {

// Two processes meet here over a named connection for a single exchange. In the tray,
// saveConfigWithApproval listens, starts the saver elevated with the connection's name on its
// command line, sends the record and waits for one answer line. In the saver, runConfigSaver
// connects back, receives the record, has saveRecord merge and save it, and answers. Both ends
// must agree on kPipeKind, the line limit and the answer's JSON form.
constexpr std::string_view kPipeOption = "--pipe";
// The connection's purpose in its name: "\\.\pipe\kelvo-config-<random>", "kelvo-config-XXXXXX/socket".
constexpr std::string_view kPipeKind = "config";

// Gives {"ok":true}, or {"ok":false,"error":"..."} with the reason. Non-ASCII text is escaped and
// invalid UTF-8 replaced rather than thrown on, so a reason in any encoding still makes one line.
std::string answerLine(const Status& outcome) {
  nlohmann::json answer = {{"ok", static_cast<bool>(outcome)}};
  if (!outcome) answer["error"] = outcome.error().text();
  return answer.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

// The saver's answer: saved, or the reason it did not save.
Status readAnswer(std::string_view line) {
  const auto answer = nlohmann::json::parse(line, nullptr, false);
  // The contains test must come before the lookup: indexing a const JSON object with a key it
  // lacks is undefined behaviour.
  if (answer.is_discarded() || !answer.is_object() || !answer.contains("ok") || !answer["ok"].is_boolean())
    return fail("the config saver answered something else than an outcome");
  if (answer["ok"].get<bool>()) return {};
  const auto error = answer.find("error");
  return fail(error != answer.end() && error->is_string() ? error->get<std::string>() : "no reason given");
}

// Merges the record into the file as it is now, under the configuration lock from load to save.
Status saveRecord(const std::string& line, const configSaverSettings& settings) {
  auto request = parseSaveRequest(line);
  if (!request) return fail(Error::wrap("the config saver refused the record: ", request.error()));
  // Taken only after the record has been accepted, so a refused one never holds up other users of
  // the configuration.
  configLock lock;
  const agentConfig merged = applySaveRequest(loadConfig(settings.configPath).value_or(agentConfig{}), *request);
  if (auto saved = saveConfig(settings.configPath, merged); !saved) return fail(saved.error());
  return {};
}

}  // namespace

std::vector<std::string> configSaverArguments(const std::string& pipe) {
  return {kSaveConfigOption, std::string(kPipeOption), pipe};
}

Result<std::string> parseConfigSaverArguments(const std::vector<std::string>& args) {
  // The size is tested first, which keeps the three index accesses in range. The order is fixed to
  // the one configSaverArguments writes.
  if (args.size() != 3 || args[0] != kSaveConfigOption || args[1] != kPipeOption || args[2].empty())
    return fail(errorf("the config saver refused its command line: %s %s <connection> is all it takes",
                       kSaveConfigOption, kPipeOption));
  return args[2];
}

configSaverSettings configSaverProcessSettings() { return {joinPath(machineDataDirectory(), "agent.conf")}; }

// Exit status: 0 saved, 1 record refused or save failed, 2 command line refused, 3 no connection
// or no record received.
int runConfigSaver(const std::vector<std::string>& args, const configSaverSettings& settings) {
  auto pipe = parseConfigSaverArguments(args);
  if (!pipe) {
    std::cerr << pipe.error().text() << "\n";  // a windowed program: seen only when redirected
    return 2;
  }
  auto connection = connectToParent(*pipe, kPipeKind, kConfigSaveLineLimit);
  if (!connection) {
    std::cerr << connection.error().text() << "\n";
    return 3;
  }
  auto line = (*connection)->receive();
  if (!line || !*line) return 3;  // the tray went: nothing to save, nobody to tell
  const Status outcome = saveRecord(**line, settings);
  (void)(*connection)->send(answerLine(outcome));
  // The status follows the save, not the delivery of the answer: a tray that has gone by now does
  // not turn a finished save into a failure.
  return outcome ? 0 : 1;
}

elevatedSave saveConfigWithApproval(const std::string& record, const configSaverLaunch& launch) {
  using enum elevatedSave::outcome;
  auto failure = [](const Error& why) { return elevatedSave{elevatedSave::outcome::failed, why.text()}; };
  // Listening starts before the launch, because the saver's arguments carry the listener's name
  // and it connects as soon as it runs.
  auto listener = listenForPeer(kPipeKind, kConfigSaveLineLimit);
  if (!listener) return failure(listener.error());
  std::string program = launch.program;
  if (program.empty()) {
    auto self = executablePath();
    if (!self) return failure(Error("the program's own path cannot be found"));
    program = *self;
  }
  const auto args = configSaverArguments((*listener)->name());
  auto started = launch.launch ? launch.launch(program, args, launchRights::elevated)
                               : launchProgram(program, args, launchRights::elevated);
  if (!started) {
    // Kept apart from failure: the page answers a declined prompt with its own message and records
    // no error in the status slot.
    if (started.error().is(errorKind::declined)) return {declined, ""};
    return failure(started.error());
  }
  launchedProcess& saver = **started;
  // The clock starts once the launch has returned, so the time spent answering the prompt does not
  // count against connectWait.
  const auto until = std::chrono::steady_clock::now() + launch.connectWait;
  // Only the process just started is accepted. The callback ends the wait when that process has
  // exited, polled without blocking, or when the deadline has passed.
  auto connection = (*listener)->accept(saver.processID(), [&] {
    return saver.exitStatus(std::chrono::milliseconds(0)).has_value() || std::chrono::steady_clock::now() >= until;
  });
  // Waits up to five seconds for the exit status so that the message can include it; if none
  // comes, the message goes without.
  auto ended = [&](std::string_view when) {
    const auto code = saver.exitStatus(std::chrono::seconds(5));
    return failure(errorf("the config saver ended %s%s", when, code ? " (" + exitStatusText(*code) + ")" : ""));
  };
  if (!connection) return ended("before it connected");
  if (auto sent = (*connection)->send(record); !sent) return ended("before it took the record");
  auto answer = (*connection)->receive();
  if (!answer || !*answer) return ended("without an answer");
  // A malformed answer and a reported failure both end here, with the reason passed on to the
  // page. After a positive answer the save stands, and the exit status collected below is ignored.
  if (auto answered = readAnswer(**answer); !answered) return failure(answered.error());
  (void)saver.exitStatus(std::chrono::seconds(5));
  logDebug("enroll: agent.conf was saved with an administrator's approval");
  return {saved, ""};
}

}  // namespace kelvo
