// A disk writer in the caller's own process, for the tests and the benchmark.
#include "recovery/in_process_writer.h"

#include <stop_token>
#include <string>
#include <utility>

#include "writer/raw_disk.h"

namespace kelvo {

namespace {

class inProcessWriter final : public diskWriter {
 public:
  inProcessWriter(const diskAccess& access, recoveryDisk disk, std::string image, std::string checksum)
      : access_(access), disk_(std::move(disk)), image_(std::move(image)), checksum_(std::move(checksum)) {}
  Status write(const diskProgressFunc& progress) override {
    auto image = ioFile::openRead(image_);
    if (!image) return std::unexpected(image.error());
    // What the disk reads back as is held against the checksum: a file changed since the download was
    // checked does not pass.
    return writeImageToDisk(*image, disk_, progress, access_, stop_.get_token(), checksum_);
  }
  void cancel() override { stop_.request_stop(); }

 private:
  const diskAccess& access_;
  recoveryDisk disk_;
  std::string image_;
  std::string checksum_;
  std::stop_source stop_;
};

}  // namespace

writerStarter inProcessWriterStarter(const diskAccess& access) {
  return [&access](const recoveryDisk& disk, const std::string& image,
                   const std::string& checksum) -> Result<std::unique_ptr<diskWriter>> {
    // A job that will not be able to write fails now rather than after a long download.
    auto device = openDisk(access, disk.Number);
    if (!device) return fail(unopenedDisk(device.error()));
    (void)(*device)->close();
    return std::make_unique<inProcessWriter>(access, disk, image, checksum);
  };
}

}  // namespace kelvo
