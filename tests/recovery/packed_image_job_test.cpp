// A whole job with a packed image through the in-process writer: unpacked onto the disk, or failed with
// a text that asks for the image again, never completed.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "disk_fixture.h"
#include "foundation/host.h"
#include "generated_image.h"
#include "image_server.h"
#include "in_process_writer.h"
#include "packed_images.h"
#include "printers.h"
#include "recovery/job_runner.h"
#include "test_support.h"

namespace kelvo {
namespace {

using testing::generatedImage;
using testing::halfZeros;
using testing::imageServer;
using testing::sha256Hex;

class packedJobTest : public testing::diskTest {
 protected:
  packedJobTest() {
    settings.cacheDir = joinPath(dir.path(), "cache");
    settings.startWriter = inProcessWriterStarter(disks);
  }
  recoveryJobs jobs;
  jobRunnerSettings settings;
};

TEST_F(packedJobTest, aPackedImageIsWrittenUnpackedAndADamagedOneFailsTheJob) {
  const std::string image = halfZeros(generatedImage(2 * 1024 * 1024 + 5));
  const std::string zst = testing::zstded(image);
  const std::string cut = zst.substr(0, zst.size() - 3);
  struct row {
    std::string name;
    std::string served;
    bool withChecksum;
    std::optional<std::int64_t> imageSize;
    jobState state;
    std::string message;  // its start
  };
  const auto size = static_cast<std::int64_t>(image.size());
  const std::vector<row> rows = {
      {"gzip, no checksum", testing::gzipped(image), false, std::nullopt, jobState::completed,
       "Recovery media created"},
      {"zstd with its checksum and size", zst, true, size, jobState::completed, "Recovery media created"},
      // The checksum is of the file as published: a damaged file that matches it is still damaged.
      {"cut zstd with its checksum", cut, true, std::nullopt, jobState::failed, "the recovery image is damaged: "},
      {"corrupt gzip", testing::flipped(testing::gzipped(image), -7), false, std::nullopt, jobState::failed,
       "the recovery image is damaged: "},
      {"a size that is not the image's", zst, true, size + 1, jobState::failed, "the recovery image unpacks to "},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    markDisk(testing::kDiskSize);
    imageServer server(r.served);
    const std::string id = "job-" + r.name;
    jobs.file({id, jobState::queued, 0, ""});
    recoveryJobRun(jobs, settings,
                   {.ID = id,
                    .Disk = chosen,
                    .ImageURL = server.url("/img/kelvo.img.zst"),
                    .Checksum = r.withChecksum ? sha256Hex(r.served) : "",
                    .Origin = {.ImageSize = r.imageSize}})
        .run();
    const recoveryJob job = *jobs.find(id);
    EXPECT_EQ(job.State, r.state);
    EXPECT_TRUE(job.Message.starts_with(r.message)) << job.Message;
    if (r.state == jobState::completed) {
      EXPECT_EQ(job.Progress, 100);
      EXPECT_TRUE(diskStart(image.size()) == image) << "the unpacked image is on the disk";
    } else {
      EXPECT_NE(diskStart(9), "untouched") << "the old table is gone, so the stick does not look whole";
      EXPECT_EQ(diskStart(512), std::string(512, '\0'));
    }
  }
}

}  // namespace
}  // namespace kelvo
