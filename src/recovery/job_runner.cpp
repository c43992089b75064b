// The recovery job runner: the writer started, the download with its digest and checksum, the write handed over.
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
  settings.awake = &processAwake();
  settings.provider = productProviderImage();
  return settings;
}

void runRecoveryJob(recoveryJobs& jobs, const jobRunnerSettings& settings, const std::string& id,
                    const recoveryDisk& disk, const std::string& imageURL, const std::string& checksum, jobClaim claim,
                    cancelToken cancel, const imageOrigin& origin) {
  // Let go on every way out, an exception's included; two jobs at once hold it as one.
  const awakeCounter::hold awake = settings.awake ? settings.awake->acquire() : awakeCounter::hold();
  // The claim goes first, so that whoever sees the final state can start the next job at once.
  auto finish = [&](jobState state, const std::string& message, int progress) {
    claim.release();
    jobs.update(id, state, message, progress);
  };
  auto failWith = [&](const std::string& message) { finish(jobState::failed, message, -1); };
  auto endCancelled = [&](const std::string& message) {
    claim.release();
    jobs.endCancelled(id, message);
  };
  auto phase = [&](jobState state, const char* message) {
    return [&jobs, &id, state, message](int percent) { jobs.update(id, state, message, percent); };
  };
  // Each phase counts its bytes and its pace afresh.
  transferRate rate;
  const bytesFunc bytes = [&](std::int64_t done, std::optional<std::int64_t> total) {
    rate.add(transferRate::clock::now(), done);
    jobs.updateBytes(id, done, total, rate.perSecond());
  };
  const pieceWatch watch{cancel, bytes, {}};
  auto cancelled = [&] {
    if (!cancel.requested()) return false;
    endCancelled("cancelled");
    return true;
  };

  if (cancelled()) return;
  const bool local = !origin.LocalPath.empty();
  const std::string cacheFile = cacheFilePath(settings.cacheDir, local ? origin.LocalPath : imageURL);

  // Started before the download: an approval the writer needs is asked for while the user is at the page,
  // and it waits for the image. Whatever ends the job before the write lets it go without writing.
  if (!settings.startWriter) {
    failWith("the recovery job has no disk writer");
    return;
  }
  const writerStartWatch startWatch{
      .awaitingApproval = [&] { jobs.update(id, jobState::queued, kAwaitingApprovalText, 0); },
      .cancel = cancel,
  };
  auto writer = settings.startWriter(disk, cacheFile, checksum, startWatch);
  if (!writer) {
    if (cancel.requested()) {
      endCancelled("cancelled");
    } else {
      failWith(writer.error().text());
    }
    return;
  }
  jobs.update(id, jobState::downloading, "Downloading recovery image", 0);

  // A writer that refuses its job (a disk gone, an image it will not take) says so while the download
  // runs: the download stops then, and the job ends with the writer's text.
  pieceWatch downloadWatch = watch;
  downloadWatch.stopWhen = [&writer] { return (*writer)->ended(); };
  downloadWatch.disk = disk;
  // A kept image is checked by the writer too, while the tray checks it, on the handle the writer then
  // writes from: the write needs no second look at it. One found unusable is replaced only once that is over.
  std::error_code kept;
  if (!local && !checksum.empty() && std::filesystem::is_regular_file(fsPath(cacheFile), kept)) {
    (*writer)->checkKeptImage();
    downloadWatch.keptUnused = [&writer, &cancel] { (*writer)->awaitKeptImageCheck(cancel); };
  }
  // A cache file that already has the checksum is used again: the download phase then shows as done. A file
  // on this PC is read by the tray, as the user, exactly as a download would arrive.
  auto digest =
      local ? copyLocalImage(origin.LocalPath, cacheFile, phase(jobState::downloading, "Copying the image file"),
                             downloadWatch)
            : fetchImage(imageURL, cacheFile, checksum, phase(jobState::downloading, "Downloading recovery image"),
                         settings.stallSeconds, downloadWatch);
  if (!digest && !cancel.requested() && (*writer)->ended()) {
    Status refused = (*writer)->write({}, nullptr);  // ended: its outcome, whatever the digest
    writer->reset();
    failWith(refused ? std::string("the disk writer ended before writing") : refused.error().text());
    return;
  }
  if (!digest) {
    writer->reset();
    if (cancel.requested()) {
      endCancelled("cancelled");
    } else {
      failWith(digest.error().text());
    }
    return;
  }
  if (cancelled()) return;
  // The provider's manifest names the download's size: another size is another file, said as such.
  if (origin.DownloadSize) {
    std::error_code error;
    const auto size = std::filesystem::file_size(fsPath(cacheFile), error);
    if (error || static_cast<std::int64_t>(size) != *origin.DownloadSize) {
      writer->reset();
      failWith(error ? errorf("the downloaded image's size cannot be read: %s", error.message()).text()
                     : formatText("the downloaded image is %d bytes, but the provider's manifest says %d bytes",
                                  static_cast<std::int64_t>(size), *origin.DownloadSize));
      return;
    }
  }
  if (!checksum.empty()) {
    jobs.update(id, jobState::verifying, "Verifying checksum", 0);
    // The cache file is the one just written, and its digest was taken on the way in.
    if (auto ok = checkDigest(*digest, checksum); !ok) {
      writer->reset();
      failWith(origin.DownloadSize ? "the downloaded image does not match the provider's manifest: " + ok.error().text()
                                   : ok.error().text());
      return;
    }
    if (cancelled()) return;
  }
  rate = {};
  jobs.update(id, jobState::writing, "Writing image to USB", 0);
  auto writing = phase(jobStateOf(diskStep::writing), "Writing image to USB");
  auto validating = phase(jobStateOf(diskStep::readingBack), "Verifying written data");
  diskStep step = diskStep::writing;
  bool cancelSent = false;
  auto onDisk = [&](diskStep now, int percent, std::int64_t done, std::int64_t total) {
    if (now != step) rate = {};
    step = now;
    (now == diskStep::writing ? writing : validating)(percent);
    bytes(done, total);
    // The writer looks for a cancel between its pieces, and reports after each one.
    if (cancel.requested() && !cancelSent) {
      cancelSent = true;
      (*writer)->cancel();
    }
  };
  if (cancelled()) return;
  // The digest of the bytes downloaded, equal to the checksum when the job has one: the writer writes
  // only an image that still has it.
  auto written = (*writer)->write(hexLower(*digest), origin.ImageSize, onDisk);
  writer->reset();
  if (!written) {
    // Once the user has asked to stop, a write that ends short ended for that; its text says what the disk holds.
    if (cancel.requested()) {
      endCancelled(written.error().text());
    } else {
      failWith(written.error().text());
    }
    return;
  }
  finish(jobState::completed, "Recovery media created", 100);
}

}  // namespace kelvo
