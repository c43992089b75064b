// A recovery job whose download goes wrong in ways the recovery tests do not stage: a redirect loop,
// a server error, a chunked body cut off, a body larger than the disk (declared, or endless without a
// length). The job fails with a message that says what happened, no part of the download is left in
// the cache, and the disk is neither taken offline nor written.
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <string>

#include "foundation/host.h"
#include "image_server.h"
#include "in_process_writer.h"
#include "loopback_server.h"
#include "recovery/job_runner.h"
#include "test_support.h"

namespace kelvo {
namespace {

using testing::fakeTools;
using testing::generatedImage;
using testing::loopbackServer;
using testing::readFile;
using testing::tempDir;
using testing::writeFile;

constexpr std::int64_t kDiskSize = 1024 * 1024;

TEST(downloadFaults, theJobFailsWithAClearMessageAndTheDiskIsUntouched) {
  const std::string image = generatedImage(256 * 1024);
  loopbackServer srv;
  srv.server.Get(R"(/loop/.*)",
                 [](const httplib::Request& req, httplib::Response& res) { res.set_redirect(req.path, 302); });
  srv.server.Get(R"(/error/.*)", [](const httplib::Request&, httplib::Response& res) {
    res.status = 500;
    res.set_content("internal error", "text/plain");
  });
  srv.server.Get(R"(/cut-chunked/.*)", [&image](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream", [&image](std::size_t offset, httplib::DataSink& sink) {
      if (offset > 0) return false;  // the connection closes with no last chunk
      sink.write(image.data(), image.size() / 2);
      return true;
    });
  });
  srv.server.Get(R"(/endless/.*)", [&image](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream", [&image](std::size_t, httplib::DataSink& sink) {
      return sink.write(image.data(), image.size());
    });
  });
  const std::string larger(2 * kDiskSize, 'L');
  srv.server.Get(R"(/larger/.*)", [&larger](const httplib::Request&, httplib::Response& res) {
    res.set_content(larger, "application/octet-stream");
  });
  srv.start();

  tempDir dir;
  fakeTools tools;
  tools.install("powershell");
  recoveryJobs jobs;
  diskAccess disks;
  jobRunnerSettings settings;
  settings.cacheDir = joinPath(dir.path(), "cache");
  disks.openDisk = [&dir](std::int64_t) { return openFileDisk(dir.file("disk")); };
  disks.listDisks = []() -> Result<std::vector<recoveryDisk>> {
    return std::vector<recoveryDisk>{{3, "USB disk", kDiskSize, "RAW"}};
  };
  disks.lockVolumes = [](std::int64_t) { return Result<volumeLocks>(volumeLocks{}); };
  settings.startWriter = inProcessWriterStarter(disks);
  settings.stallSeconds = 5;

  // A transport failure names the address and says what the client saw; a reply the runner refuses
  // says so with its status line.
  struct row {
    std::string path;
    std::string messageStart;
    std::string messageRest;  // empty: anything non-empty
  };
  const row rows[] = {
      {"/loop/kelvo.img", "Get \"" + srv.url("/loop/kelvo.img") + "\": ", "stopped after 10 redirects"},
      {"/error/kelvo.img", "download failed: ", "500 Internal Server Error"},
      {"/cut-chunked/kelvo.img", "Get \"" + srv.url("/cut-chunked/kelvo.img") + "\": ", ""},
      {"/larger/kelvo.img", "the recovery image (2097152 bytes) does not fit on ", "disk 3 (1048576 bytes)"},
      {"/endless/kelvo.img", "the recovery image (more than 1048576 bytes) does not fit on ", "disk 3 (1048576 bytes)"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.path);
    writeFile(dir.file("disk"), "untouched");
    jobs.file({"job", jobState::queued, 0, ""});
    recoveryJobRun(jobs, settings,
                   {.ID = "job",
                    .Disk = recoveryDisk{3, "USB disk", kDiskSize, "RAW"},
                    .ImageURL = srv.url(r.path),
                    .Checksum = ""})
        .run();
    auto job = jobs.find("job");
    ASSERT_TRUE(job);
    EXPECT_EQ(job->State, jobState::failed);
    ASSERT_TRUE(job->Message.starts_with(r.messageStart)) << job->Message;
    const std::string rest = job->Message.substr(r.messageStart.size());
    if (r.messageRest.empty()) {
      EXPECT_FALSE(rest.empty());
    } else {
      EXPECT_EQ(rest, r.messageRest);
    }
    EXPECT_TRUE(std::filesystem::is_empty(fsPath(settings.cacheDir)));
    EXPECT_EQ(readFile(dir.file("disk")), "untouched");
  }
  // Set-Disk is never run: the disk is not taken offline for an image that never arrived.
  EXPECT_TRUE(tools.calls("powershell").empty());
}

}  // namespace
}  // namespace kelvo
