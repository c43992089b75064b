// The recovery endpoints: request reading, the disk check, job start and status answers.
#include "recovery/recovery_api.h"

#include <algorithm>
#include <chrono>
#include <sstream>
#include <system_error>
#include <thread>

#include "foundation/crypto.h"
#include "foundation/format.h"
#include "foundation/http_client.h"
#include "foundation/json_depth.h"
#include "foundation/json_members.h"
#include "foundation/text.h"
#include "recovery/local_image.h"
#include "recovery/recovery_page.h"
#include "webui/response_writers.h"
#include "writer/disk_list.h"

namespace kelvo {

namespace {

void answerFail(webReply& res, const std::string& message) {
  writeJSON(res, {{"message", message}, {"status", "fail"}});
}

}  // namespace

namespace {

// Only the first value counts; whatever follows it is not read.
Result<orderedJSON> firstJSONValue(std::string_view body) {
  if (auto depth = checkJSONDepth(body); !depth) return fail(depth.error());
  orderedJSON value;
  try {
    std::istringstream in{std::string(body)};
    in >> value;
  } catch (const orderedJSON::exception& e) {
    return fail(e.what());
  }
  return value;
}

}  // namespace

routeTable recoveryRoutes(recoveryService& service) {
  auto handler = [&jobs = service.jobs()](void (*fn)(recoveryJobs&, const webRequest&, webReply&)) {
    return [&jobs, fn](const webRequest& req, webReply& res) { fn(jobs, req, res); };
  };
  auto start = [&service](const webRequest& req, webReply& res) { handleRecoveryStart(service, req, res); };
  return {
      {.path = "/recovery", .handler = handleRecovery, .methods = {"GET"}, .page = true},
      {.path = "/recovery/api/disks", .handler = handler(handleRecoveryDisks), .methods = {"GET"}},
      {.path = "/recovery/api/image",
       .handler = [](const webRequest& req, webReply& res) { handleRecoveryImage(productProviderImage(), req, res); },
       .methods = {"GET"}},
      {.path = "/recovery/api/start", .handler = start, .jsonPostOnly = true, .methods = {"POST"}},
      {.path = "/recovery/api/status", .handler = handler(handleRecoveryStatus), .methods = {"GET"}},
      {.path = "/recovery/api/jobs", .handler = handler(handleRecoveryJobs), .methods = {"GET"}},
      // Stopping a job leaves a disk half-written: the same rules as a start.
      {.path = "/recovery/api/cancel",
       .handler = handler(handleRecoveryCancel),
       .jsonPostOnly = true,
       .methods = {"POST"}},
  };
}

Result<recoveryStartRequest> parseStartRequest(std::string_view body) {
  auto first = firstJSONValue(body);
  if (!first) return fail(first.error());
  const orderedJSON& value = *first;
  recoveryStartRequest request;
  if (value.is_null()) return request;
  if (!value.is_object()) return fail(formatText("json: cannot read %s as a start request", value.type_name()));
  for (const auto& [key, member] : value.items()) {
    Status ok;
    switch (matchMember(key, {"disk_number", "image_url", "checksum", "image_path"})) {
      case 0: ok = readInt64(member, "disk_number", request.DiskNumber); break;
      case 1: ok = readText(member, "image_url", request.ImageURL); break;
      case 2: ok = readText(member, "checksum", request.Checksum); break;
      case 3: ok = readText(member, "image_path", request.ImagePath); break;
      default: break;  // other members are ignored
    }
    if (!ok) return fail(ok.error());
  }
  return request;
}

Result<std::string> checkStartRequest(const recoveryStartRequest& request, bool fromManifest) {
  if (request.DiskNumber < 0 || request.ImageURL.empty()) return fail("disk_number and image_url required");
  // A malformed checksum would only fail the job later, after the writer had been started for it.
  if (!request.Checksum.empty() && !isSha256Hex(request.Checksum))
    return fail("checksum must be the image's SHA-256 in 64 hexadecimal digits");
  // The scheme as the client will read it: a text test would take "http:/h/x" for something else.
  auto parts = parseURL(request.ImageURL);
  if (!parts || !parts->isWeb() || parts->normalized.empty())
    return fail("image_url must be an http or https address with a host");
  // An image booted from the stick is code: over plain http only a checksum shows it was not altered.
  if (parts->scheme != "https" && request.Checksum.empty() && !fromManifest)
    return fail("an http image address needs a checksum");
  return parts->normalized;
}

Result<std::string> checkLocalStartRequest(const recoveryStartRequest& request) {
  if (request.DiskNumber < 0) return fail("disk_number and image_url required");
  if (!request.ImageURL.empty()) return fail("give either image_url or image_path, not both");
  if (!request.Checksum.empty() && !isSha256Hex(request.Checksum))
    return fail("checksum must be the image's SHA-256 in 64 hexadecimal digits");
  return readLocalImagePath(request.ImagePath, systemPathStyle());
}

bool isProviderImage(const std::string& imageURL, const providerImage& provider) {
  if (!provider.Key || provider.ImageURL.empty()) return false;
  auto providerURL = parseURL(provider.ImageURL);
  auto requestURL = parseURL(imageURL);
  return providerURL && requestURL && providerURL->normalized == requestURL->normalized;
}

Status applyProviderManifest(recoveryStartRequest& request, const providerImage& provider) {
  if (!isProviderImage(request.ImageURL, provider)) return {};
  auto manifest = fetchImageManifest(provider);
  if (!manifest) return fail(manifest.error());
  if (!request.Checksum.empty() && !equalsIgnoringAsciiCase(request.Checksum, manifest->SHA256))
    return fail("the checksum given differs from the one in the provider's image manifest");
  request.ImageURL = manifest->URL;
  request.Checksum = manifest->SHA256;
  request.ImageSize = manifest->imageSize();
  request.DownloadSize = manifest->Size;
  return {};
}

void handleRecoveryImage(const providerImage& provider, const webRequest& /*req*/, webReply& res) {
  if (!provider.Key) {
    writeJSON(res, {{"image_url", provider.ImageURL}, {"signed", false}, {"status", "success"}});
    return;
  }
  auto manifest = fetchImageManifest(provider);
  if (!manifest) {
    answerFail(res, manifest.error().text());
    return;
  }
  nlohmann::ordered_json image = {{"image_size", manifest->imageSize()},
                                  {"name", manifest->Name},
                                  {"release_date", manifest->ReleaseDate},
                                  {"size", manifest->Size},
                                  {"url", manifest->URL},
                                  {"version", manifest->Version}};
  writeJSON(res, {{"image", image}, {"image_url", provider.ImageURL}, {"signed", true}, {"status", "success"}});
}

void handleRecoveryDisks(recoveryJobs& /*jobs*/, const webRequest& /*req*/, webReply& res) {
  auto disks = listRemovableDisks();
  if (!disks) {
    answerFail(res, disks.error().text());
    return;
  }
  auto list = nlohmann::ordered_json::array();
  for (const auto& d : *disks) list.push_back(diskJSON(d));
  writeJSON(res, {{"disks", list}, {"status", "success"}});
}

void handleRecoveryStart(recoveryService& service, const webRequest& req, webReply& res) {
  auto request = parseStartRequest(req.body);
  if (!request) {
    answerFail(res, "invalid payload");
    return;
  }
  auto id = service.start(std::move(*request));
  if (!id) {
    answerFail(res, id.error().text());
    return;
  }
  writeJSON(res, {{"job_id", *id}, {"status", "success"}});
}

void handleRecoveryStatus(recoveryJobs& jobs, const webRequest& req, webReply& res) {
  const std::string id = req.param("job_id");
  if (id.empty()) {
    answerFail(res, "job_id required");
    return;
  }
  auto job = jobs.find(id);
  if (!job) {
    answerFail(res, "job not found");
    return;
  }
  writeJSON(res, {{"job", recoveryJobJSON(*job)}, {"status", "success"}});
}

void handleRecoveryJobs(recoveryJobs& jobs, const webRequest& /*req*/, webReply& res) {
  auto list = nlohmann::ordered_json::array();
  for (const auto& job : jobs.list()) list.push_back(recoveryJobJSON(job));
  writeJSON(res, {{"jobs", list}, {"status", "success"}});
}

Result<std::string> parseCancelRequest(std::string_view body) {
  auto first = firstJSONValue(body);
  if (!first) return fail(first.error());
  std::string id;
  if (first->is_null()) return id;
  if (!first->is_object()) return fail(formatText("json: cannot read %s as a cancel request", first->type_name()));
  for (const auto& [key, member] : first->items()) {
    if (matchMember(key, {"job_id"}) != 0) continue;
    if (auto ok = readText(member, "job_id", id); !ok) return fail(ok.error());
  }
  return id;
}

void handleRecoveryCancel(recoveryJobs& jobs, const webRequest& req, webReply& res) {
  auto id = parseCancelRequest(req.body);
  if (!id) {
    answerFail(res, "invalid payload");
    return;
  }
  if (id->empty()) {
    answerFail(res, "job_id required");
    return;
  }
  switch (jobs.cancel(*id)) {
    case cancelOutcome::notFound: answerFail(res, "job not found"); return;
    case cancelOutcome::alreadyEnded: answerFail(res, "job has already ended"); return;
    case cancelOutcome::requested: writeJSON(res, {{"status", "success"}}); return;
  }
}

nlohmann::ordered_json diskJSON(const recoveryDisk& disk) {
  nlohmann::ordered_json j;
  j["number"] = disk.Number;
  j["name"] = disk.Name;
  j["size_bytes"] = disk.SizeBytes;
  if (!disk.PartitionStyle.empty()) j["partition_style"] = disk.PartitionStyle;
  return j;
}

}  // namespace kelvo
