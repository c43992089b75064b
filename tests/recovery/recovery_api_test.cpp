// The recovery endpoints: answers for each outcome, methods, job starts, busy disks and cache files.
#include <gtest/gtest.h>

#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "foundation/crypto.h"
#include "foundation/host.h"
#include "image_server.h"
#include "in_process_writer.h"
#include "loopback_server.h"
#include "printers.h"
#include "recovery/recovery_api.h"
#include "test_signing.h"
#include "test_support.h"
#include "ui_session.h"

namespace kelvo {
namespace {

using testing::fakeTools;
using testing::fixturePath;
using testing::generatedImage;
using testing::imageServer;
using testing::readFile;
using testing::scopedEnv;
using testing::tempDir;
using testing::upper;
using testing::writeFile;

webReply call(void (*handler)(recoveryJobs&, const webRequest&, webReply&), recoveryJobs& jobs,
              const std::string& method, const std::string& body = "") {
  webRequest req;
  req.method = method;
  req.body = body;
  webReply res;
  handler(jobs, req, res);
  return res;
}

class apiTest : public ::testing::Test {
 protected:
  apiTest() : server(image) {
    tools.install("powershell");
    tools.script("powershell", "cat " + fixturePath("recovery/get_disk_two.json"));  // disks 1 and 2
    settings.cacheDir = dir.file("cache");
    disks.openDisk = [this](std::int64_t disk) { return openFileDisk(diskPath(disk)); };
    disks.lockVolumes = [](std::int64_t) { return Result<volumeLocks>(volumeLocks{}); };
    settings.startWriter = inProcessWriterStarter(disks);
    for (int disk : {0, 1, 2}) {
      writeFile(diskPath(disk), "");
      std::filesystem::resize_file(fsPath(diskPath(disk)), 1024 * 1024);
    }
    renew();
  }
  ~apiTest() override {
    server.release();
    for (const auto& id : started) waitForEnd(id);
  }

  std::string diskPath(std::int64_t disk) const { return dir.file("disk" + std::to_string(disk)); }
  std::string diskStart(std::int64_t disk) const { return readFile(diskPath(disk)).substr(0, image.size()); }

  webReply start(const std::string& body) {
    webRequest req;
    req.method = "POST";
    req.body = body;
    webReply res;
    handleRecoveryStart(*service, req, res);
    auto answer = nlohmann::json::parse(res.body, nullptr, false);
    if (answer.is_object() && answer.value("status", "") == "success") started.push_back(answer["job_id"]);
    return res;
  }

  // The image server speaks plain http, so every start names the image's checksum.
  std::string startBody(int disk, const std::string& path) {
    return nlohmann::json{{"disk_number", disk}, {"image_url", server.url(path)}, {"checksum", sum}}.dump();
  }

  webReply status(const std::optional<std::string>& id) {
    webRequest req;
    req.method = "GET";
    if (id) req.params.emplace("job_id", *id);
    webReply res;
    handleRecoveryStatus(jobs(), req, res);
    return res;
  }

  recoveryJob waitForEnd(const std::string& id) {
    for (int i = 0; i < 6000; ++i) {
      auto job = jobs().find(id);
      if (job && (job->State == jobState::completed || job->State == jobState::failed)) return *job;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "job " << id << " did not end";
    return {};
  }

  const std::string image = generatedImage(256 * 1024 + 1);
  const std::string sum = [this] {
    sha256 digest;
    digest.update(image.data(), image.size());
    return hexLower(digest.finish());
  }();
  tempDir dir;
  fakeTools tools;
  recoveryJobs& jobs() { return service->jobs(); }
  // A service with the settings as they are now, in place of the one before (whose jobs are stopped).
  void renew() {
    service.reset();
    started.clear();
    service.emplace(settings, [](bool) {});
  }

  diskAccess disks;
  jobRunnerSettings settings;
  imageServer server;
  std::vector<std::string> started;
  std::optional<recoveryService> service;
};

nlohmann::json parsed(const webReply& res) { return nlohmann::json::parse(res.body); }

TEST_F(apiTest, startOutcomes) {
  struct row {
    std::string body;
    std::string message;  // empty: started
  };
  const std::string url = server.url("/img/kelvo.img");
  const std::string withSum = "\", \"checksum\": \"" + sum + "\"}";
  const std::vector<row> rows = {
      {"", "invalid payload"},
      {"   ", "invalid payload"},
      {"not json", "invalid payload"},
      {"[1]", "invalid payload"},
      {"\"text\"", "invalid payload"},
      {"17", "invalid payload"},
      {R"({"disk_number": "1", "image_url": ")" + url + withSum, "invalid payload"},
      {R"({"disk_number": 1.5, "image_url": ")" + url + withSum, "invalid payload"},
      {R"({"disk_number": 1.0, "image_url": ")" + url + withSum, "invalid payload"},
      {R"({"disk_number": 1e0, "image_url": ")" + url + withSum, "invalid payload"},
      {R"({"disk_number": 1, "image_url": 5})", "invalid payload"},
      {R"({"disk_number": 1, "image_url": "x", "checksum": true})", "invalid payload"},
      {R"({"disk_number": 1, "image_url": ")" + url + "\"", "invalid payload"},  // unfinished
      {"{}", "disk_number and image_url required"},
      {"null", "disk_number and image_url required"},
      {R"({"disk_number": -1, "image_url": ")" + url + withSum, "disk_number and image_url required"},
      {R"({"disk_number": 1, "image_url": ""})", "disk_number and image_url required"},
      {R"({"disk_number": 1, "image_url": null})", "disk_number and image_url required"},
      {R"({"disk_number": 7, "image_url": ")" + url + withSum, "disk 7 is not a listed USB disk"},
      {R"({"image_url": ")" + url + withSum, "disk 0 is not a listed USB disk"},  // absent reads as 0
      {R"({"disk_number": null, "image_url": ")" + url + withSum, "disk 0 is not a listed USB disk"},
      {R"({"disk_number": 99999999999999999999, "image_url": ")" + url + withSum, "invalid payload"},
      // Started: the first value only counts, names ignore case, unknown members are passed over.
      {R"({"disk_number": 1, "image_url": ")" + url + "\", \"checksum\": \"" + sum + "\"} trailing", ""},
      {R"({"DISK_NUMBER": 2, "Image_Url": ")" + url + R"(", "extra": [1, 2], "Checksum": ")" + sum + "\"}", ""},
      {"{\"dis\xE2\x84\xAA_number\": 1, \"image_url\": \"" + url + withSum, ""},  // Kelvin sign
      {R"({"disk_number": 1, "disk_number": 2, "image_url": ")" + url + withSum, ""},
      // An image booted from a stick is code: over plain http, only with a checksum.
      {R"({"disk_number": 1, "image_url": ")" + url + "\"}", "an http image address needs a checksum"},
      {R"({"disk_number": 1, "image_url": ")" + url + "\", \"checksum\": null}",
       "an http image address needs a checksum"},
      {R"({"disk_number": 1, "image_url": "HTTP://images.example/x.img"})", "an http image address needs a checksum"},
      // The parser decides the scheme: one or three slashes are plain http too, and the job downloads
      // the address as the parser writes it.
      {R"({"disk_number": 1, "image_url": "http:/images.example/x.img"})", "an http image address needs a checksum"},
      {R"({"disk_number": 1, "image_url": "http:///images.example/x.img"})", "an http image address needs a checksum"},
      {R"({"disk_number": 1, "image_url": "http:/)" + url.substr(7) + withSum, ""},
      {R"({"disk_number": 1, "image_url": "ftp://images.example/x.img")" + withSum.substr(1),
       "image_url must be an http or https address with a host"},
      {R"({"disk_number": 1, "image_url": "x")" + withSum.substr(1),
       "image_url must be an http or https address with a host"},
      // A checksum that could never match is refused at once, naming the field.
      {R"({"disk_number": 1, "image_url": ")" + url + R"(", "checksum": "abc"})",
       "checksum must be the image's SHA-256 in 64 hexadecimal digits"},
      {R"({"disk_number": 1, "image_url": ")" + url + R"(", "checksum": ")" + sum + "0\"}",
       "checksum must be the image's SHA-256 in 64 hexadecimal digits"},
      {R"({"disk_number": 1, "image_url": ")" + url + R"(", "checksum": ")" + upper(sum) + "\"}", ""},
      // Nesting that would overflow the stack while the request is copied.
      {R"({"x":)" + std::string(200000, '['), "invalid payload"},
      {R"({"disk_number": 1, "image_url": ")" + url + R"(", "x": )" + std::string(65, '[') + std::string(65, ']') + "}",
       "invalid payload"},
  };
  for (const auto& r : rows) {
    auto res = start(r.body);
    EXPECT_EQ(res.header("Content-Type"), "application/json") << r.body;
    auto answer = parsed(res);
    if (r.message.empty()) {
      EXPECT_EQ(answer["status"], "success") << r.body << " -> " << res.body;
      ASSERT_TRUE(answer.contains("job_id")) << r.body;
      EXPECT_EQ(answer.size(), 2u);
      recoveryJob job = waitForEnd(answer["job_id"]);
      EXPECT_EQ(job.State, jobState::completed) << r.body << ": " << job.Message;
    } else {
      EXPECT_EQ(answer, (nlohmann::json{{"message", r.message}, {"status", "fail"}})) << r.body;
    }
  }
  EXPECT_EQ(diskStart(1), image);
  EXPECT_EQ(diskStart(2), image);  // the upper-case names reached disk 2
}

TEST(checkStartRequest, decidesTheSchemeWithTheParserAndNeedsAWellFormedChecksum) {
  const std::string sum(64, 'a');
  struct row {
    std::string url;
    std::string checksum;
    std::string answer;  // the address the job downloads, or the refusal
    bool accepted;
  };
  const std::string needsSum = "an http image address needs a checksum";
  const std::string notWeb = "image_url must be an http or https address with a host";
  const std::string badSum = "checksum must be the image's SHA-256 in 64 hexadecimal digits";
  const row rows[] = {
      // One, two or three slashes, any letter case: http needs a checksum, https does not.
      {"http:/h/x.img", "", needsSum, false},
      {"http://h/x.img", "", needsSum, false},
      {"http:///h/x.img", "", needsSum, false},
      {"HTTP:/h/x.img", "", needsSum, false},
      {"hTtP:///h/x.img", "", needsSum, false},
      {"http:/h/x.img", sum, "http://h/x.img", true},
      {"HTTP:///h/x.img", sum, "http://h/x.img", true},
      {"https:/h/x.img", "", "https://h/x.img", true},
      {"HTTPS://h/x.img", "", "https://h/x.img", true},
      {"https:///h/x.img", "", "https://h/x.img", true},
      // Only http and https, with a host.
      {"ftp://h/x.img", sum, notWeb, false},
      {"file:///etc/passwd", sum, notWeb, false},
      {"http:////h/x.img", sum, notWeb, false},
      {"https:h/x.img", sum, notWeb, false},
      {"x.img", sum, notWeb, false},
      // The checksum: 64 hexadecimal digits in either letter case, nothing else.
      {"https://h/x.img", std::string(64, 'F'), "https://h/x.img", true},
      {"https://h/x.img", std::string(63, 'a'), badSum, false},
      {"https://h/x.img", std::string(65, 'a'), badSum, false},
      {"https://h/x.img", std::string(63, 'a') + "g", badSum, false},
      {"https://h/x.img", " " + std::string(63, 'a'), badSum, false},
      {"http:/h/x.img", "sha256:" + sum, badSum, false},
  };
  for (const auto& r : rows) {
    recoveryStartRequest request;
    request.DiskNumber = 1;
    request.ImageURL = r.url;
    request.Checksum = r.checksum;
    auto answer = checkStartRequest(request);
    if (r.accepted) {
      EXPECT_EQ(answer, r.answer) << r.url << " " << r.checksum;
    } else {
      ASSERT_FALSE(answer) << r.url << " " << r.checksum;
      EXPECT_EQ(answer.error().text(), r.answer) << r.url << " " << r.checksum;
    }
  }
}

// A user name and password in the image address reach the server, never a job's message or its notice.
TEST_F(apiTest, credentialsInTheAddressAreNeverShown) {
  auto answer = parsed(start(R"({"disk_number": 1, "image_url": "https://user:s3cret@127.0.0.1:1/x.img"})"));
  ASSERT_EQ(answer["status"], "success") << answer.dump();
  recoveryJob job = waitForEnd(answer["job_id"]);
  EXPECT_EQ(job.State, jobState::failed);
  EXPECT_TRUE(job.Message.starts_with("Get \"https://127.0.0.1:1/x.img\": ")) << job.Message;
  const recoveryNotice notice = jobEndNotice(job);
  for (const std::string& text : {job.Message, notice.Title, notice.Text, parsed(status(job.ID)).dump()}) {
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
    EXPECT_EQ(text.find("user"), std::string::npos) << text;
  }
}

TEST_F(apiTest, diskZeroIsAcceptedWhenListed) {
  tools.script("powershell", "cat " + fixturePath("recovery/get_disk_zero.json"));
  auto answer =
      parsed(start(R"({"image_url": ")" + server.url("/img/zero.img") + "\", \"checksum\": \"" + sum + "\"}"));
  ASSERT_EQ(answer["status"], "success") << answer.dump();
  EXPECT_EQ(waitForEnd(answer["job_id"]).State, jobState::completed);
  EXPECT_EQ(diskStart(0), image);
}

TEST_F(apiTest, failedListingRefusesTheStart) {
  tools.script("powershell", "exit 1");
  EXPECT_EQ(parsed(start(startBody(1, "/img/kelvo.img"))),
            (nlohmann::json{{"message", "disk 1 is not a listed USB disk"}, {"status", "fail"}}));
}

TEST_F(apiTest, twoStartsGiveTwoJobs) {
  auto a = parsed(start(startBody(1, "/img/a.img")));
  auto b = parsed(start(startBody(2, "/img/b.img")));
  ASSERT_EQ(a["status"], "success");
  ASSERT_EQ(b["status"], "success");
  EXPECT_NE(a["job_id"], b["job_id"]);
  EXPECT_EQ(a["job_id"].get<std::string>().size(), 36u);  // a UUID
  EXPECT_EQ(waitForEnd(a["job_id"]).State, jobState::completed);
  EXPECT_EQ(waitForEnd(b["job_id"]).State, jobState::completed);
}

TEST_F(apiTest, statusRightAfterStartIsQueuedOrDownloadingAtZero) {
  auto answer = parsed(start(startBody(1, "/held/kelvo.img")));
  ASSERT_EQ(answer["status"], "success");
  const std::string id = answer["job_id"];
  auto res = status(id);
  EXPECT_EQ(res.header("Content-Type"), "application/json");
  auto job = parsed(res)["job"];
  EXPECT_TRUE(job["status"] == "queued" || job["status"] == "downloading") << res.body;
  EXPECT_EQ(job["progress"], 0);
  // Nested members keep the job's own order.
  const std::string queued = R"({"job":{"id":")" + id +
                             R"(","status":"queued","progress":0},"status":"success"})"
                             "\n";
  const std::string downloading =
      R"({"job":{"id":")" + id +
      R"(","status":"downloading","progress":0,"message":"Downloading recovery image"},"status":"success"})"
      "\n";
  EXPECT_TRUE(res.body == queued || res.body == downloading) << res.body;
  server.release();
  EXPECT_EQ(waitForEnd(id).State, jobState::completed);
  EXPECT_EQ(
      parsed(status(id)),
      (nlohmann::json{
          {"job", {{"id", id}, {"status", "completed"}, {"progress", 100}, {"message", "Recovery media created"}}},
          {"status", "success"}}));
}

TEST_F(apiTest, aBusyDiskOrCacheFileIsRefused) {
  auto first = parsed(start(startBody(1, "/held/kelvo.img")));
  ASSERT_EQ(first["status"], "success");

  // Same disk, another image; another disk, an image with the same file name.
  EXPECT_EQ(parsed(start(startBody(1, "/img/other.img"))),
            (nlohmann::json{{"message", "disk 1 is in use by another recovery job"}, {"status", "fail"}}));
  auto sameFile = parsed(start(startBody(2, "/img/elsewhere/kelvo.img")));
  EXPECT_EQ(sameFile["status"], "fail");
  EXPECT_EQ(sameFile["message"], "the recovery image file " + joinPath(settings.cacheDir, "kelvo.img") +
                                     " is in use by another recovery job");
  EXPECT_EQ(started.size(), 1u);

  server.release();
  EXPECT_EQ(waitForEnd(first["job_id"]).State, jobState::completed);
  // Once the job has ended both are free again.
  auto again = parsed(start(startBody(1, "/img/kelvo.img")));
  ASSERT_EQ(again["status"], "success") << again.dump();
  EXPECT_EQ(waitForEnd(again["job_id"]).State, jobState::completed);
}

TEST_F(apiTest, statusOutcomes) {
  EXPECT_EQ(parsed(status(std::nullopt)), (nlohmann::json{{"message", "job_id required"}, {"status", "fail"}}));
  EXPECT_EQ(parsed(status("")), (nlohmann::json{{"message", "job_id required"}, {"status", "fail"}}));
  EXPECT_EQ(parsed(status("no-such-job")), (nlohmann::json{{"message", "job not found"}, {"status", "fail"}}));

  // The first value of job_id is the one read.
  jobs().file({"first", jobState::queued, 0, ""});
  webRequest req;
  req.method = "GET";
  req.params.emplace("job_id", "first");
  req.params.emplace("job_id", "second");
  webReply res;
  handleRecoveryStatus(jobs(), req, res);
  EXPECT_EQ(parsed(res)["job"]["id"], "first");
}

TEST_F(apiTest, disksAnswers) {
  auto res = call(handleRecoveryDisks, jobs(), "GET");
  EXPECT_EQ(res.header("Content-Type"), "application/json");
  EXPECT_EQ(res.body,
            R"({"disks":[{"number":1,"name":"SanDisk Cruzer Blade","size_bytes":15631122432,"partition_style":"MBR"},)"
            R"({"number":2,"name":"Kingston DataTraveler 3.0","size_bytes":31004295168,"partition_style":"GPT"}],)"
            R"("status":"success"})"
            "\n");

  tools.script("powershell", "");
  auto none = parsed(call(handleRecoveryDisks, jobs(), "GET"));
  EXPECT_EQ(none["status"], "fail");
  EXPECT_TRUE(none["message"].get<std::string>().starts_with("failed to parse disk list: ")) << none.dump();

  tools.script("powershell", "out <denied>\nexit 1");
  EXPECT_EQ(call(handleRecoveryDisks, jobs(), "GET").body,
            R"x({"message":"powershell failed: exit status 1 (\u003cdenied\u003e\n)","status":"fail"})x"
            "\n");
}

TEST_F(apiTest, productStartRefusesBeforeAnyJob) {
  // The product's own settings, up to the refusals (a started job would name a real device).
  recoveryService product(productRunnerSettings(), [](bool) {});
  auto startProduct = [&](const std::string& body) {
    webRequest req;
    req.method = "POST";
    req.body = body;
    webReply res;
    handleRecoveryStart(product, req, res);
    return parsed(res);
  };
  EXPECT_EQ(startProduct("nope"), (nlohmann::json{{"message", "invalid payload"}, {"status", "fail"}}));
  EXPECT_EQ(
      startProduct(R"({"disk_number": 9, "image_url": "x"})"),
      (nlohmann::json{{"message", "image_url must be an http or https address with a host"}, {"status", "fail"}}));
  EXPECT_EQ(startProduct(R"({"disk_number": 9, "image_url": "https://h/x.img"})"),
            (nlohmann::json{{"message", "disk 9 is not a listed USB disk"}, {"status", "fail"}}));
  EXPECT_TRUE(product.jobs().list().empty());
}

webReply cancel(recoveryJobs& jobs, const std::string& body) { return call(handleRecoveryCancel, jobs, "POST", body); }

webReply jobList(recoveryJobs& jobs) { return call(handleRecoveryJobs, jobs, "GET"); }

TEST_F(apiTest, cancelOutcomes) {
  std::stop_source running;
  jobs().file({"run-1", jobState::downloading, 12, "Downloading recovery image"}, running);
  jobs().file({"done-1", jobState::completed, 100, "Recovery media created"});
  jobs().file({"failed-1", jobState::failed, 40, "checksum mismatch"});
  const nlohmann::json success = {{"status", "success"}};
  auto failed = [](const char* message) { return nlohmann::json{{"message", message}, {"status", "fail"}}; };
  struct row {
    std::string body;
    nlohmann::json answer;
  };
  const std::vector<row> rows = {
      {"", failed("invalid payload")},
      {"not json", failed("invalid payload")},
      {"[\"run-1\"]", failed("invalid payload")},
      {"\"run-1\"", failed("invalid payload")},
      {R"({"job_id": 7})", failed("invalid payload")},
      {R"({"job_id": "run-1")", failed("invalid payload")},  // unfinished
      {R"({"x":)" + std::string(100000, '['), failed("invalid payload")},
      {"{}", failed("job_id required")},
      {"null", failed("job_id required")},
      {R"({"job_id": null})", failed("job_id required")},
      {R"({"job_id": ""})", failed("job_id required")},
      {R"({"job_id": "no-such-job"})", failed("job not found")},
      {R"({"job_id": "RUN-1"})", failed("job not found")},  // ids are exact
      {R"({"job_id": "done-1"})", failed("job has already ended")},
      {R"({"job_id": "failed-1"})", failed("job has already ended")},
  };
  for (const auto& r : rows) {
    auto res = cancel(jobs(), r.body);
    EXPECT_EQ(res.header("Content-Type"), "application/json") << r.body;
    EXPECT_EQ(parsed(res), r.answer) << r.body;
  }
  EXPECT_FALSE(running.stop_requested());
  // The member name ignores case, as the start request's do; what follows the first value is not read.
  auto res = cancel(jobs(), R"({"Job_ID": "run-1", "other": 1} trailing)");
  EXPECT_EQ(res.body, "{\"status\":\"success\"}\n");
  EXPECT_TRUE(running.stop_requested());
  EXPECT_EQ(jobs().find("run-1")->State, jobState::downloading);  // its runner ends it
}

TEST_F(apiTest, aCancelledJobEndsFailedAndTheListShowsItNewestFirst) {
  EXPECT_EQ(jobList(jobs()).body, "{\"jobs\":[],\"status\":\"success\"}\n");
  auto first = parsed(start(startBody(1, "/img/first.img")));
  ASSERT_EQ(first["status"], "success");
  recoveryJob firstJob = waitForEnd(first["job_id"]);
  EXPECT_EQ(firstJob.State, jobState::completed);
  // The job knows its disk as listed when it started, for the notice at its end; the JSON does not show it.
  EXPECT_EQ(firstJob.Disk, "Disk 1 \u2013 SanDisk Cruzer Blade (14.6 GB)");
  auto second = parsed(start(startBody(2, "/held/second.img")));  // waits for the server's release
  ASSERT_EQ(second["status"], "success");
  const std::string id = second["job_id"];

  EXPECT_EQ(parsed(cancel(jobs(), nlohmann::json{{"job_id", id}}.dump())), (nlohmann::json{{"status", "success"}}));
  recoveryJob job = waitForEnd(id);
  EXPECT_EQ(job.State, jobState::failed);
  EXPECT_EQ(job.Message, "cancelled");
  EXPECT_EQ(diskStart(2), std::string(image.size(), '\0'));  // never written
  EXPECT_EQ(parsed(cancel(jobs(), nlohmann::json{{"job_id", id}}.dump())),
            (nlohmann::json{{"message", "job has already ended"}, {"status", "fail"}}));

  auto res = jobList(jobs());
  EXPECT_EQ(res.header("Content-Type"), "application/json");
  // The four members first and in order; the bytes reached (the head had come) may follow.
  EXPECT_TRUE(
      res.body.starts_with(R"({"jobs":[{"id":")" + id + R"(","status":"failed","progress":0,"message":"cancelled")"))
      << res.body;
  auto list = parsed(res)["jobs"];
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(
      list[1],
      (nlohmann::json{
          {"id", first["job_id"]}, {"status", "completed"}, {"progress", 100}, {"message", "Recovery media created"}}));
  EXPECT_EQ(parsed(res)["status"], "success");
}

TEST_F(apiTest, aJobShowsTheBytesOfItsPhase) {
  const std::string id = "bytes-1";
  jobs().file({id, jobState::queued, 0, ""});
  jobs().update(id, jobState::writing, "Writing image to USB", 50);
  jobs().updateBytes(id, 2048, 4096, 1000);
  EXPECT_EQ(status(id).body,
            R"({"job":{"id":"bytes-1","status":"writing","progress":50,"message":"Writing image to USB",)"
            R"("bytes_done":2048,"bytes_total":4096,"bytes_per_second":1000},"status":"success"})"
            "\n");
  EXPECT_EQ(parsed(jobList(jobs()))["jobs"][0], parsed(status(id))["job"]);
}

// The recovery routes as the tray serves them: the new endpoints follow the rules of the old ones.
class recoveryRoutesTest : public ::testing::Test {
 protected:
  recoveryRoutesTest() {
    tools.install("rundll32.exe");
    server.open("/recovery", "openRecoveryUI");
    EXPECT_FALSE(server.address().empty());
    port = testing::listeningPort(server);
    const testing::uiSession session = testing::openSession(server, "/recovery");
    EXPECT_FALSE(session.empty());
    cookie = session.cookie;
    token = session.token;
  }

  httplib::Result send(const std::string& method, const std::string& path, httplib::Headers headers,
                       const std::string& body = "") {
    httplib::Client cli("127.0.0.1", port);
    httplib::Request req;
    req.method = method;
    req.path = path;
    req.headers = std::move(headers);
    req.body = body;
    return cli.send(req);
  }

  tempDir data;
  scopedEnv programData{"ProgramData", data.path()};
  fakeTools tools;
  scopedEnv path{"PATH", tools.dir()};  // the stand-ins only, so no desktop browser opens
  recoveryService recovery{jobRunnerSettings{}, [](bool) {}};
  recoveryJobs& jobs = recovery.jobs();
  localServer server{[](const std::string&) {}, recoveryRoutes(recovery)};
  int port = 0;
  std::string cookie;
  std::string token;
};

// Each route takes only the methods its handler serves: any other gets 405 with an empty body, and the
// handler does not run (no disk is listed, no job is filed or cancelled).
TEST_F(recoveryRoutesTest, otherMethodsGet405WithAnEmptyBody) {
  tools.install("powershell");
  std::stop_source running;
  jobs.file({"run-1", jobState::writing, 3, "Writing image to USB"}, running);
  const std::string own = "127.0.0.1:" + std::to_string(port);
  const httplib::Headers headers = {
      {"Host", own}, {"Cookie", cookie}, {kSessionHeader, token}, {"Content-Type", "application/json"}};
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"POST", "/recovery"},
      {"PUT", "/recovery"},
      {"DELETE", "/recovery"},
      {"HEAD", "/recovery"},
      {"POST", "/recovery/api/disks"},
      {"PUT", "/recovery/api/disks"},
      {"POST", "/recovery/api/image"},
      {"GET", "/recovery/api/start"},
      {"DELETE", "/recovery/api/start"},
      {"POST", "/recovery/api/status"},
      {"HEAD", "/recovery/api/status"},
      {"POST", "/recovery/api/jobs"},
      {"GET", "/recovery/api/cancel"},
      {"PUT", "/recovery/api/cancel"},
      {"DELETE", "/recovery/api/cancel"},
  };
  for (const auto& [method, path] : rows) {
    SCOPED_TRACE(method + " " + path);
    auto res = send(method, path, headers, R"({"disk_number": 1, "image_url": "https://h/x.img", "job_id": "run-1"})");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 405);
    EXPECT_EQ(res->body, "");
  }
  EXPECT_TRUE(tools.calls("powershell").empty());
  EXPECT_EQ(jobs.list().size(), 1u);
  EXPECT_FALSE(running.stop_requested());
}

TEST_F(recoveryRoutesTest, cancelAndJobsKeepTheRulesOfStart) {
  std::stop_source running;
  jobs.file({"run-1", jobState::writing, 3, "Writing image to USB"}, running);
  const std::string own = "127.0.0.1:" + std::to_string(port);
  const std::string body = R"({"job_id": "run-1"})";
  struct row {
    std::string what, method, path;
    httplib::Headers headers;
    int status;
    std::string answer;  // the body, or its start for a refusal
  };
  auto with = [&](httplib::Headers extra) {
    extra.emplace("Host", own);
    extra.emplace("Cookie", cookie);
    extra.emplace(kSessionHeader, token);
    return extra;
  };
  const std::vector<row> rows = {
      {"text/plain", "POST", "/recovery/api/cancel", with({{"Content-Type", "text/plain"}}), 403,
       "forbidden: content type must be application/json"},
      {"a form", "POST", "/recovery/api/cancel", with({{"Content-Type", "application/x-www-form-urlencoded"}}), 403,
       "forbidden: content type must be application/json"},
      {"no type", "POST", "/recovery/api/cancel", with({}), 403, "forbidden: content type must be application/json"},
      {"start as text/plain", "POST", "/recovery/api/start", with({{"Content-Type", "text/plain"}}), 403,
       "forbidden: content type must be application/json"},
      {"foreign origin", "POST", "/recovery/api/cancel",
       with({{"Content-Type", "application/json"}, {"Origin", "http://evil.example"}}), 403,
       "forbidden: cross-origin request"},
      {"foreign host",
       "POST",
       "/recovery/api/cancel",
       {{"Host", "evil.example:" + std::to_string(port)}, {"Cookie", cookie}, {"Content-Type", "application/json"}},
       403,
       "forbidden: unknown host"},
      {"no session",
       "POST",
       "/recovery/api/cancel",
       {{"Host", own}, {"Content-Type", "application/json"}},
       403,
       "This page only opens from the Kelvo Backup tray"},
      {"jobs without a session",
       "GET",
       "/recovery/api/jobs",
       {{"Host", own}},
       403,
       "This page only opens from the Kelvo Backup tray"},
      {"cancel by GET", "GET", "/recovery/api/cancel", with({}), 405, ""},
      {"jobs by POST", "POST", "/recovery/api/jobs", with({{"Content-Type", "application/json"}}), 405, ""},
  };
  for (const auto& r : rows) {
    auto res = send(r.method, r.path, r.headers, body);
    ASSERT_TRUE(res) << r.what;
    EXPECT_EQ(res->status, r.status) << r.what;
    EXPECT_TRUE(res->body.starts_with(r.answer)) << r.what << ": " << res->body;
    if (r.answer.empty()) {
      EXPECT_EQ(res->body, "") << r.what;
    }
  }
  EXPECT_FALSE(running.stop_requested());

  auto listed = send("GET", "/recovery/api/jobs", with({}));
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->status, 200);
  EXPECT_EQ(
      listed->body,
      R"({"jobs":[{"id":"run-1","status":"writing","progress":3,"message":"Writing image to USB"}],"status":"success"})"
      "\n");

  auto unknown =
      send("POST", "/recovery/api/cancel", with({{"Content-Type", "application/json"}, {"Origin", "http://" + own}}),
           R"({"job_id": "nope"})");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->body, "{\"message\":\"job not found\",\"status\":\"fail\"}\n");
  auto taken = send("POST", "/recovery/api/cancel", with({{"Content-Type", "application/json; charset=utf-8"}}), body);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->status, 200);
  EXPECT_EQ(taken->body, "{\"status\":\"success\"}\n");
  EXPECT_TRUE(running.stop_requested());
}

// The provider's image beside its signed manifest, on a server of the test's own: /provider/kelvo.img.
struct providerServer {
  explicit providerServer(const std::string& image) : image_(image) {
    loopback.server.Get(R"(/provider/.*)", [this](const httplib::Request& req, httplib::Response& res) {
      ++requests;
      if (req.path == "/provider/kelvo.img") {
        res.set_content(image_, "application/octet-stream");
      } else if (req.path == "/provider/kelvo.img.manifest.json" && manifest) {
        res.set_content(*manifest, "application/json");
      } else if (req.path == "/provider/kelvo.img.manifest.json.sig" && signature) {
        res.set_content(std::string(signature->begin(), signature->end()), "application/octet-stream");
      } else {
        res.status = 404;
      }
    });
    loopback.start();
  }
  std::string imageURL() const { return loopback.url("/provider/kelvo.img"); }
  providerImage provider(const std::string& keyName) const {
    auto key = parseP256PublicKeyPEM(testing::testPublicKeyPEM(keyName));
    EXPECT_TRUE(key);
    return {.ImageURL = imageURL(), .Key = key.value_or(p256PublicKey{}), .stallSeconds = 5};
  }
  // The manifest of this image with its members as given, signed with `keyName`.
  void publish(std::int64_t size, const std::string& digest, const std::string& keyName = "a") {
    manifest = nlohmann::json{{"name", "Kelvo Recovery"}, {"version", "2.4.1"}, {"release_date", "2026-11-30"},
                              {"url", imageURL()},        {"size", size},       {"sha256", digest}}
                   .dump();
    signature = testing::signWithTestKey(keyName, *manifest);
  }

  testing::loopbackServer loopback;
  std::optional<std::string> manifest;
  std::optional<std::vector<std::uint8_t>> signature;
  int requests = 0;

 private:
  std::string image_;
};

// Each way a manifest can fail refuses the job before the disk is written, and says why.
TEST_F(apiTest, theProvidersImageIsWrittenOnlyAsItsSignedManifestDescribesIt) {
  const auto size = static_cast<std::int64_t>(image.size());
  const std::string other(64, 'e');
  struct row {
    const char* what;
    std::function<void(providerServer&)> publish;
    std::string typedChecksum;
    const char* refusal;  // at the start; nullptr: started
    const char* failure;  // of the job; nullptr: completed
  };
  const row rows[] = {
      {"the manifest of this image", [&](providerServer& p) { p.publish(size, sum); }, "", nullptr, nullptr},
      {"the same checksum typed as well", [&](providerServer& p) { p.publish(size, sum); }, upper(sum), nullptr,
       nullptr},
      {"signed by another key", [&](providerServer& p) { p.publish(size, sum, "b"); }, "",
       "the provider's image manifest is refused: the signature does not match the provider's key", nullptr},
      {"a truncated signature", [&](providerServer& p) { p.publish(size, sum), p.signature->pop_back(); }, "",
       "the provider's image manifest is refused: the signature is not an ECDSA P-256 signature in DER form", nullptr},
      {"altered after signing",
       [&](providerServer& p) {
         p.publish(size, sum);
         p.manifest->replace(p.manifest->find("2.4.1"), 5, "2.4.2");
       },
       "", "the provider's image manifest is refused: the signature does not match the provider's key", nullptr},
      {"no manifest", [](providerServer&) {}, "",
       "the provider's image manifest could not be downloaded: download failed: 404 Not Found", nullptr},
      {"another checksum typed", [&](providerServer& p) { p.publish(size, sum); }, other,
       "the checksum given differs from the one in the provider's image manifest", nullptr},
      {"another digest in the manifest", [&](providerServer& p) { p.publish(size, other); }, "", nullptr,
       "the downloaded image does not match the provider's manifest: checksum mismatch"},
      {"another size in the manifest", [&](providerServer& p) { p.publish(size + 1, sum); }, "", nullptr,
       "the downloaded image is 262145 bytes, but the provider's manifest says 262146 bytes"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    writeFile(diskPath(1), "");
    std::filesystem::resize_file(fsPath(diskPath(1)), 1024 * 1024);
    providerServer provider(image);
    r.publish(provider);
    settings.provider = provider.provider("a");
    renew();
    nlohmann::json body = {{"disk_number", 1}, {"image_url", provider.imageURL()}};
    if (!r.typedChecksum.empty()) body["checksum"] = r.typedChecksum;
    auto answer = parsed(start(body.dump()));
    if (r.refusal) {
      EXPECT_EQ(answer, (nlohmann::json{{"message", r.refusal}, {"status", "fail"}}));
    } else {
      ASSERT_EQ(answer["status"], "success") << answer.dump();
      recoveryJob job = waitForEnd(answer["job_id"]);
      if (r.failure) {
        EXPECT_EQ(job.State, jobState::failed);
        EXPECT_EQ(job.Message, r.failure);
      } else {
        EXPECT_EQ(job.State, jobState::completed) << job.Message;
      }
    }
    if (r.refusal || r.failure) {
      EXPECT_EQ(diskStart(1), std::string(image.size(), '\0')) << "the disk was written";
    } else {
      EXPECT_EQ(diskStart(1), image);
    }
  }
}

// With the key built in, any other address is still an address of its own, with a typed checksum; and the
// manifest is fetched only once the start has passed its other checks.
TEST_F(apiTest, theManifestIsFetchedOnlyForTheProvidersImageOnAListedDisk) {
  providerServer provider(image);
  provider.publish(static_cast<std::int64_t>(image.size()), sum);
  settings.provider = provider.provider("a");
  renew();
  EXPECT_EQ(parsed(start(nlohmann::json{{"disk_number", 7}, {"image_url", provider.imageURL()}}.dump())),
            (nlohmann::json{{"message", "disk 7 is not a listed USB disk"}, {"status", "fail"}}));
  EXPECT_EQ(
      parsed(start(nlohmann::json{{"disk_number", 1}, {"image_url", provider.imageURL()}, {"checksum", "abc"}}.dump())),
      (nlohmann::json{{"message", "checksum must be the image's SHA-256 in 64 hexadecimal digits"},
                      {"status", "fail"}}));
  EXPECT_EQ(provider.requests, 0);
  auto answer = parsed(start(startBody(1, "/img/custom.img")));
  ASSERT_EQ(answer["status"], "success") << answer.dump();
  EXPECT_EQ(waitForEnd(answer["job_id"]).State, jobState::completed);
  EXPECT_EQ(provider.requests, 0);
  EXPECT_EQ(diskStart(1), image);
}

TEST_F(apiTest, theImageEndpointOffersTheProvidersImageOrSaysWhyNot) {
  webRequest req;
  req.method = "GET";
  providerServer provider(image);
  auto offer = [&](const providerImage& source) {
    webReply res;
    handleRecoveryImage(source, req, res);
    return parsed(res);
  };
  providerImage keyless = provider.provider("a");
  keyless.Key.reset();
  EXPECT_EQ(offer(keyless),
            (nlohmann::json{{"image_url", provider.imageURL()}, {"signed", false}, {"status", "success"}}));
  EXPECT_EQ(provider.requests, 0);

  provider.publish(static_cast<std::int64_t>(image.size()), sum);
  EXPECT_EQ(offer(provider.provider("a")), (nlohmann::json{{"image",
                                                            {{"image_size", image.size()},
                                                             {"name", "Kelvo Recovery"},
                                                             {"release_date", "2026-11-30"},
                                                             {"size", image.size()},
                                                             {"url", provider.imageURL()},
                                                             {"version", "2.4.1"}}},
                                                           {"image_url", provider.imageURL()},
                                                           {"signed", true},
                                                           {"status", "success"}}));
  EXPECT_EQ(offer(provider.provider("b")),
            (nlohmann::json{{"message", "the provider's image manifest is refused: the signature does not match the "
                                        "provider's key"},
                            {"status", "fail"}}));
}

// A file on this PC is read by the tray and written like a download; its checksum, when typed, is checked.
TEST_F(apiTest, aFileOnThisPCIsWrittenLikeADownload) {
  const std::string file = dir.file("my recovery.img");
  writeFile(file, image);
  struct row {
    const char* what;
    nlohmann::json body;
    const char* refusal;  // at the start; nullptr: started
    const char* failure;  // of the job; nullptr: completed
  };
  const row rows[] = {
      {"the path alone", {{"disk_number", 1}, {"image_path", file}}, nullptr, nullptr},
      {"with its checksum", {{"disk_number", 1}, {"image_path", file}, {"checksum", upper(sum)}}, nullptr, nullptr},
      {"with another checksum",
       {{"disk_number", 1}, {"image_path", file}, {"checksum", std::string(64, 'e')}},
       nullptr,
       "checksum mismatch"},
      {"a missing file",
       {{"disk_number", 1}, {"image_path", dir.file("missing.img")}},
       nullptr,
       "open"},  // then the system's own words
      {"a relative path",
       {{"disk_number", 1}, {"image_path", "recovery.img"}},
       "image_path must be a full path",
       nullptr},
      {"an address as well",
       {{"disk_number", 1}, {"image_path", file}, {"image_url", "https://x.example/a.img"}},
       "give either image_url or image_path, not both",
       nullptr},
      {"a malformed checksum",
       {{"disk_number", 1}, {"image_path", file}, {"checksum", "abc"}},
       "checksum must be the image's SHA-256 in 64 hexadecimal digits",
       nullptr},
      {"a path that is not a text", {{"disk_number", 1}, {"image_path", 5}}, "invalid payload", nullptr},
      {"a disk not listed", {{"disk_number", 7}, {"image_path", file}}, "disk 7 is not a listed USB disk", nullptr},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    writeFile(diskPath(1), "");
    std::filesystem::resize_file(fsPath(diskPath(1)), 1024 * 1024);
    auto answer = parsed(start(r.body.dump()));
    if (r.refusal) {
      EXPECT_EQ(answer["status"], "fail");
      EXPECT_EQ(answer["message"].get<std::string>().rfind(r.refusal, 0), 0u) << answer.dump();
      EXPECT_EQ(diskStart(1), std::string(image.size(), '\0'));
      continue;
    }
    ASSERT_EQ(answer["status"], "success") << answer.dump();
    recoveryJob job = waitForEnd(answer["job_id"]);
    if (r.failure) {
      EXPECT_EQ(job.State, jobState::failed);
      EXPECT_EQ(job.Message.rfind(r.failure, 0), 0u) << job.Message;
      EXPECT_EQ(diskStart(1), std::string(image.size(), '\0'));
    } else {
      EXPECT_EQ(job.State, jobState::completed) << job.Message;
      EXPECT_EQ(diskStart(1), image);
    }
  }
  EXPECT_EQ(readFile(file), image);  // the user's file as it was
}

TEST(diskJSON, membersInOrderPartitionStyleOnlyWhenSet) {
  EXPECT_EQ(diskJSON({1, "SanDisk Cruzer Blade", 15631122432, "MBR"}).dump(),
            R"({"number":1,"name":"SanDisk Cruzer Blade","size_bytes":15631122432,"partition_style":"MBR"})");
  EXPECT_EQ(diskJSON({3, "X", 0, ""}).dump(), R"({"number":3,"name":"X","size_bytes":0})");
}

}  // namespace
}  // namespace kelvo
