// A disk writer in the caller's own process, for the tests and the benchmark.
#include "in_process_writer.h"

#include <atomic>
#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>

#include "foundation/crypto.h"
#include "foundation/text.h"
#include "writer/disk_copy.h"
#include "writer/raw_disk.h"

namespace kelvo {

namespace {

class inProcessWriter final : public diskWriter {
 public:
  inProcessWriter(const diskAccess& access, recoveryDisk disk, std::string image, std::string checksum)
      : access_(access), disk_(std::move(disk)), image_(std::move(image)), checksum_(std::move(checksum)) {}
  ~inProcessWriter() override {
    stop_.request_stop();
    if (checker_.joinable()) checker_.join();
  }
  inProcessWriter(const inProcessWriter&) = delete;
  inProcessWriter& operator=(const inProcessWriter&) = delete;

  using diskWriter::write;
  Status write(const std::string& expectedHex, std::optional<std::int64_t> imageSize,
               const diskProgressFunc& progress) override {
    if (checker_.joinable()) checker_.join();
    // The kept image checked beside the runner's own check, on this very handle.
    if (kept_ && equalsIgnoringAsciiCase(hexLower(kept_->digest), expectedHex))
      return writeImageToDisk(kept_->file, disk_, progress, access_, stop_.get_token(), expectedHex, imageSize,
                              kept_->digest);
    kept_.reset();
    auto image = ioFile::openRead(image_);
    if (!image) return fail(image.error());
    // The file is held against the digest of what was downloaded: a file changed since then does not pass.
    return writeImageToDisk(*image, disk_, progress, access_, stop_.get_token(), expectedHex, imageSize);
  }
  void cancel() override { stop_.request_stop(); }

  void checkKeptImage() override {
    if (checksum_.empty() || checker_.joinable()) return;
    checker_ = std::thread([this] {
      auto image = ioFile::openRead(image_);
      auto digest = image ? fileDigest(*image, stop_.get_token()) : Result<sha256Digest>(fail(image.error()));
      if (digest && checkDigest(*digest, checksum_)) kept_ = keptImage{std::move(*image), *digest};
      checked_ = true;
    });
  }
  void awaitKeptImageCheck(const std::stop_token& cancel) override {
    while (checker_.joinable() && !checked_) {
      if (cancel.stop_requested()) stop_.request_stop();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (checker_.joinable()) checker_.join();
  }

 private:
  struct keptImage {
    ioFile file;
    sha256Digest digest{};
  };
  const diskAccess& access_;
  recoveryDisk disk_;
  std::string image_;
  std::string checksum_;
  std::stop_source stop_;
  std::optional<keptImage> kept_;  // written by the checker, read once it is joined
  std::atomic<bool> checked_{false};
  std::thread checker_;
};

}  // namespace

writerStarter inProcessWriterStarter(const diskAccess& access) {
  return [&access](const recoveryDisk& disk, const std::string& image, const std::string& checksum,
                   const writerStartWatch& /*watch: no approval here*/) -> Result<std::unique_ptr<diskWriter>> {
    // A job that will not be able to write fails now rather than after a long download.
    auto device = openDisk(access, disk.Number);
    if (!device) return fail(unopenedDisk(disk.Number, device.error()));
    (void)(*device)->close();
    return std::make_unique<inProcessWriter>(access, disk, image, checksum);
  };
}

}  // namespace kelvo
