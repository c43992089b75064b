// The JSON endpoints of the recovery page: the USB disks, the start of a job, a job's status.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "foundation/error.h"
#include "recovery/image_manifest.h"
#include "recovery/job_runner.h"
#include "recovery/jobs.h"
#include "recovery/recovery_service.h"
#include "webui/local_server.h"
#include "webui/web_exchange.h"

namespace kelvo {

// The recovery page and its JSON endpoints, with the rules each route needs: the page and the reads
// are GET only; a start or a cancel is a JSON POST only, which no foreign page can send unasked. The jobs
// are the service's.
routeTable recoveryRoutes(recoveryService& service);

// The first JSON value of the body: an object (or null, read as an empty one) whose disk_number is
// an integer and image_url, checksum and image_path are texts; absent or null members read as 0 or empty.
// ImageSize and DownloadSize are never read from a body: only the provider's manifest gives them.
Result<recoveryStartRequest> parseStartRequest(std::string_view body);

// What a start may ask for, decided before a job exists: a disk number and an image address; the
// address an http or https one with a host, its scheme as the client's URL parser reads it (so "http:/h"
// and "HTTP:///h" are http); a checksum of 64 hexadecimal digits when there is one, and always one for
// an address other than https. The answer is the address as the parser writes it, which the job
// downloads; a refusal's text names the field at fault. A request with an image_path instead is checked
// by checkLocalStartRequest. For the provider's image (fromManifest), the checksum comes from its signed
// manifest, so an http address needs none typed.
Result<std::string> checkStartRequest(const recoveryStartRequest& request, bool fromManifest = false);

// Whether the address is the provider's image and the build has the key of its manifest.
bool isProviderImage(const std::string& imageURL, const providerImage& provider);

// A start for a file on this PC: a disk number, the path (readLocalImagePath in this system's style) and
// no image_url, a checksum of 64 hexadecimal digits when there is one. The answer is the path.
Result<std::string> checkLocalStartRequest(const recoveryStartRequest& request);

// A start for the provider's image (an image_url equal to its address, when the build has its key) takes
// the image from the provider's signed manifest: its address, its sha256 as the checksum, the size it
// unpacks to, the size of the download. A checksum typed as well must be the manifest's. Refusals name
// the reason.
Status applyProviderManifest(recoveryStartRequest& request, const providerImage& provider);

// "/recovery/api/disks", GET.
void handleRecoveryDisks(recoveryJobs& jobs, const webRequest& req, webReply& res);
// "/recovery/api/start", POST: the request read, then started by the service (recoveryService::start).
void handleRecoveryStart(recoveryService& service, const webRequest& req, webReply& res);
// "/recovery/api/image", GET: the image the page offers. With the build's key, the provider's manifest
// fetched and verified now ({"image": {name, version, release_date, url, size, image_size}, "signed": true,
// "status": "success"}, or the reason as a failure); without one, only its address
// ({"image_url": ..., "signed": false, "status": "success"}).
void handleRecoveryImage(const providerImage& provider, const webRequest& req, webReply& res);
// "/recovery/api/status?job_id=ID", GET.
void handleRecoveryStatus(recoveryJobs& jobs, const webRequest& req, webReply& res);
// "/recovery/api/jobs", GET: every job of this process, the newest first.
void handleRecoveryJobs(recoveryJobs& jobs, const webRequest& req, webReply& res);

// The first JSON value of a cancel body: an object (or null) whose job_id is a text; absent or null reads empty.
Result<std::string> parseCancelRequest(std::string_view body);
// "/recovery/api/cancel", POST {"job_id": ID}: asks a job that has not ended to stop.
void handleRecoveryCancel(recoveryJobs& jobs, const webRequest& req, webReply& res);

// number, name, size_bytes and, when non-empty, partition_style, in that order.
nlohmann::ordered_json diskJSON(const recoveryDisk& disk);

}  // namespace kelvo
