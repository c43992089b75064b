// Service control through "sc.exe": the outcome as the status slot's text, the state as a short phrase.
#include "tray/service_control.h"

#include <algorithm>
#include <cctype>
#include <string>

#include "foundation/agent_config.h"
#include "foundation/command_runner.h"
#include "foundation/format.h"

namespace kelvo {

Status sc(trayApp& app, std::string_view verb) {
  capturedRun run = runAndCapture("sc.exe", {std::string(verb), kServiceName}, window::hidden);
  if (!run.status) {
    Error err = errorf("service %s failed: %v (%s)", verb, run.status.error(), trimSpace(run.output));
    app.setErr(err.text());
    return fail(std::move(err));
  }
  app.setInfo(formatText("service %s ok", verb));
  return {};
}

std::string serviceStatus() {
  capturedRun run = runAndCapture("sc.exe", {"query", kServiceName}, window::hidden);
  // sc.exe exits non-zero (1060) for a service that is not installed.
  if (!run.status) return "service: not installed";
  std::string upper = run.output;
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  if (upper.find("RUNNING") != std::string::npos) return "service: running";
  if (upper.find("STOPPED") != std::string::npos) return "service: stopped";
  return "service: unknown";
}

}  // namespace kelvo
