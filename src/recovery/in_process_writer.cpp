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
  inProcessWriter(const diskAccess& access, recoveryDisk disk, std::string image)
      : access_(access), disk_(std::move(disk)), image_(std::move(image)) {}
  using diskWriter::write;
  Status write(const std::string& expectedHex, std::optional<std::int64_t> imageSize,
               const diskProgressFunc& progress) override {
    auto image = ioFile::openRead(image_);
    if (!image) return std::unexpected(image.error());
    // The file is held against the digest of what was downloaded: a file changed since then does not pass.
    return writeImageToDisk(*image, disk_, progress, access_, stop_.get_token(), expectedHex, imageSize);
  }
  void cancel() override { stop_.request_stop(); }

 private:
  const diskAccess& access_;
  recoveryDisk disk_;
  std::string image_;
  std::stop_source stop_;
};

}  // namespace

writerStarter inProcessWriterStarter(const diskAccess& access) {
  // The job's checksum is not needed here: the runner checked the download against it, and hands over
  // the download's digest with each write.
  return [&access](const recoveryDisk& disk, const std::string& image, const std::string& /*checksum*/,
                   const writerStartWatch& /*watch: no approval here*/) -> Result<std::unique_ptr<diskWriter>> {
    // A job that will not be able to write fails now rather than after a long download.
    auto device = openDisk(access, disk.Number);
    if (!device) return fail(unopenedDisk(disk.Number, device.error()));
    (void)(*device)->close();
    return std::make_unique<inProcessWriter>(access, disk, image);
  };
}

}  // namespace kelvo
