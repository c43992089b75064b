// Service control through "sc.exe": the outcome of a request as a text, the state as a short phrase.
#include "foundation/service_control.h"

#include <string>

#include "foundation/command_runner.h"
#include "foundation/format.h"
#include "foundation/text.h"

namespace kelvo {

Status controlService(std::string_view verb) {
  capturedRun run = runAndCapture("sc.exe", {std::string(verb), kServiceName}, window::hidden);
  if (!run.status) return fail(errorf("service %s failed: %v (%s)", verb, run.status.error(), trimSpace(run.output)));
  return {};
}

std::string serviceDoneText(std::string_view verb) { return formatText("service %s ok", verb); }

std::string serviceStatus() {
  capturedRun run = runAndCapture("sc.exe", {"query", kServiceName}, window::hidden);
  // sc.exe exits non-zero (1060) for a service that is not installed.
  if (!run.status) return "service: not installed";
  if (containsIgnoringAsciiCase(run.output, "RUNNING")) return "service: running";
  if (containsIgnoringAsciiCase(run.output, "STOPPED")) return "service: stopped";
  return "service: unknown";
}

}  // namespace kelvo
