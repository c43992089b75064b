// The recovery job run: the writer started, the download with its digest and checksum, the write handed over.
#include "recovery/job_runner.h"

#include <filesystem>

#include "foundation/crypto.h"
#include "foundation/format.h"
#include "foundation/host.h"
#include "recovery/local_image.h"

namespace kelvo {

jobRunnerSettings productRunnerSettings() {
  jobRunnerSettings settings;
  settings.cacheDir = userRecoveryCacheDir();
  settings.stallSeconds = kDownloadStallSeconds;
  // The tray runs unelevated: the disk is written by a writer process with an administrator's rights.
  settings.startWriter = childWriterStarter();
  settings.provider = productProviderImage();
  return settings;
}

recoveryJobRun::recoveryJobRun(recoveryJobs& jobs, const jobRunnerSettings& settings, recoveryOrder order,
                               std::stop_token stop, jobHolds holds)
    : jobs_(jobs),
      settings_(settings),
      order_(std::move(order)),
      stop_(std::move(stop)),
      holds_(std::move(holds)),
      local_(!order_.Origin.LocalPath.empty()),
      cacheFile_(cacheFilePath(settings_.cacheDir, local_ ? order_.Origin.LocalPath : order_.ImageURL)) {}

void recoveryJobRun::finish(jobState state, const std::string& message, int progress) {
  holds_.claim.release();
  jobs_.update(order_.ID, state, message, progress);
}

void recoveryJobRun::endCancelled(const std::string& message) {
  holds_.claim.release();
  jobs_.endCancelled(order_.ID, message);
}

bool recoveryJobRun::cancelled() {
  if (!stop_.stop_requested()) return false;
  endCancelled("cancelled");
  return true;
}

void recoveryJobRun::reportBytes(std::int64_t done, std::optional<std::int64_t> total) {
  rate_.add(transferRate::clock::now(), done);
  jobs_.updateBytes(order_.ID, done, total, rate_.perSecond());
}

void recoveryJobRun::run() {
  if (cancelled()) return;
  if (!startWriter()) return;
  const std::optional<sha256Digest> digest = fetch();
  if (!digest || !verify(*digest)) return;
  write(*digest);
}

// Started before the download: an approval the writer needs is asked for while the user is at the page,
// and it waits for the image. Whatever ends the job before the write lets it go without writing.
bool recoveryJobRun::startWriter() {
  if (!settings_.startWriter) {
    failWith("the recovery job has no disk writer");
    return false;
  }
  const writerStartWatch watch{
      .awaitingApproval = [this] { report(jobState::queued, kAwaitingApprovalText, 0); },
      .cancel = stop_,
      .activity = holds_.activity,
  };
  auto writer = settings_.startWriter(order_.Disk, cacheFile_, order_.Checksum, watch);
  if (!writer) {
    if (stop_.stop_requested()) {
      endCancelled("cancelled");
    } else {
      failWith(writer.error().text());
    }
    return false;
  }
  writer_ = std::move(*writer);
  report(jobState::downloading, "Downloading recovery image", 0);
  return true;
}

// The image into the cache: downloaded, or copied from a file on this PC as the user, exactly as a
// download would arrive. A cache file that already has the checksum is used again: the download phase
// then shows as done. The digest of the bytes as they arrived; nullopt once the job has ended.
std::optional<sha256Digest> recoveryJobRun::fetch() {
  // A writer that refuses its job (a disk gone, an image it will not take) says so while the download
  // runs: the download stops then, and the job ends with the writer's text.
  pieceWatch watch{
      .cancel = stop_,
      .bytes = [this](std::int64_t done, std::optional<std::int64_t> total) { reportBytes(done, total); },
      .stopWhen = [this] { return writer_->ended(); },
      .disk = order_.Disk,
  };
  // A kept image is checked by the writer too, while the tray checks it, on the handle the writer then
  // writes from: the write needs no second look at it. One found unusable is replaced only once that is over.
  std::error_code kept;
  if (!local_ && !order_.Checksum.empty() && std::filesystem::is_regular_file(fsPath(cacheFile_), kept)) {
    writer_->checkKeptImage();
    watch.keptUnused = [this] { writer_->awaitKeptImageCheck(stop_); };
  }
  auto progress = [this](const char* message) {
    return [this, message](int percent) { report(jobState::downloading, message, percent); };
  };
  auto digest = local_ ? copyLocalImage(order_.Origin.LocalPath, cacheFile_, progress("Copying the image file"), watch)
                       : fetchImage(order_.ImageURL, cacheFile_, order_.Checksum,
                                    progress("Downloading recovery image"), settings_.stallSeconds, watch);
  if (!digest && !stop_.stop_requested() && writer_->ended()) {
    Status refused = writer_->write({}, nullptr);  // ended: its outcome, whatever the digest
    writer_.reset();
    failWith(refused ? std::string("the disk writer ended before writing") : refused.error().text());
    return std::nullopt;
  }
  if (!digest) {
    writer_.reset();
    if (stop_.stop_requested()) {
      endCancelled("cancelled");
    } else {
      failWith(digest.error().text());
    }
    return std::nullopt;
  }
  if (cancelled()) return std::nullopt;
  return *digest;
}

// The cache file is the one just written, and its digest was taken on the way in: its size against the
// provider's manifest, its digest against the job's checksum.
bool recoveryJobRun::verify(const sha256Digest& digest) {
  // The provider's manifest names the download's size: another size is another file, said as such.
  if (order_.Origin.DownloadSize) {
    std::error_code error;
    const auto size = std::filesystem::file_size(fsPath(cacheFile_), error);
    if (error || static_cast<std::int64_t>(size) != *order_.Origin.DownloadSize) {
      writer_.reset();
      failWith(error ? errorf("the downloaded image's size cannot be read: %s", error.message()).text()
                     : formatText("the downloaded image is %d bytes, but the provider's manifest says %d bytes",
                                  static_cast<std::int64_t>(size), *order_.Origin.DownloadSize));
      return false;
    }
  }
  if (order_.Checksum.empty()) return true;
  report(jobState::verifying, "Verifying checksum", 0);
  if (auto ok = checkDigest(digest, order_.Checksum); !ok) {
    writer_.reset();
    failWith(order_.Origin.DownloadSize
                 ? "the downloaded image does not match the provider's manifest: " + ok.error().text()
                 : ok.error().text());
    return false;
  }
  return !cancelled();
}

// The write handed to the writer, with the digest of the bytes downloaded (equal to the checksum when the
// job has one): the writer writes only an image that still has it.
void recoveryJobRun::write(const sha256Digest& digest) {
  rate_ = {};
  report(jobState::writing, "Writing image to USB", 0);
  diskStep step = diskStep::writing;
  bool cancelSent = false;
  auto onDisk = [&](diskStep now, int percent, std::int64_t done, std::int64_t total) {
    if (now != step) rate_ = {};
    step = now;
    if (now == diskStep::writing) {
      report(jobStateOf(now), "Writing image to USB", percent);
    } else {
      report(jobStateOf(now), "Verifying written data", percent);
    }
    reportBytes(done, total);
    // The writer looks for a cancel between its pieces, and reports after each one.
    if (stop_.stop_requested() && !cancelSent && !holds_.quit.stop_requested()) {
      cancelSent = true;
      writer_->cancel();
    }
  };
  if (cancelled()) return;
  Status written;
  {
    const std::stop_callback letGo(holds_.quit, [this] { writer_->letGo(); });
    written = writer_->write(hexLower(digest), order_.Origin.ImageSize, onDisk);
  }
  writer_.reset();
  if (!written) {
    // Once the user has asked to stop, a write that ends short ended for that; its text says what the disk holds.
    if (stop_.stop_requested()) {
      endCancelled(written.error().text());
    } else {
      failWith(written.error().text());
    }
    return;
  }
  finish(jobState::completed, "Recovery media created", 100);
}

}  // namespace kelvo
