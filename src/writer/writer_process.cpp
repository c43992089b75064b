// The disk writer process: its command line, the checks before it is ready, the request loop.
#include "writer/writer_process.h"

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <iostream>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "foundation/command_runner.h"
#include "foundation/format.h"
#include "foundation/host.h"
#include "foundation/text.h"
#include "writer/disk_copy.h"
#include "writer/disk_preparation.h"
#include "writer/raw_disk.h"
#include "writer/writer_channel.h"
#include "writer/writer_protocol.h"

namespace kelvo {

namespace {

std::string progressLine(diskStep step, int percent, std::int64_t done, std::int64_t total) {
  writerMessage m;
  m.type = writerMessageType::progress;
  m.phase = step;
  m.percent = percent;
  m.bytesDone = done;
  m.bytesTotal = total;
  return encodeWriterMessage(m);
}

std::string endLine(const Status& outcome) {
  writerMessage m;
  m.type = writerMessageType::end;
  m.ok = bool(outcome);
  if (!outcome) m.text = outcome.error().text();
  return encodeWriterMessage(m);
}

// The image must be named as a file inside the recovery cache folder or one of its subfolders: a path
// the tray made, never one that leads elsewhere through "..". Links are looked for once it is open.
Status checkImagePath(const std::string& image, const std::string& cacheDir) {
  const std::filesystem::path path = fsPath(image).lexically_normal();
  std::filesystem::path cache = fsPath(cacheDir).lexically_normal();
  if (!cache.has_filename()) cache = cache.parent_path();  // a trailing separator
  const std::string name = pathText(path.filename());
  const std::filesystem::path folder = path.parent_path();
  if (!path.is_absolute() || name.empty() || name == "." || name == ".." ||
      (folder != cache && folder.parent_path() != cache))
    return fail(errorf("the disk writer refuses the image %s: it must be a file in the recovery cache folder %s", image,
                       cacheDir));
  return {};
}

// What the writer checks before it says it is ready; nothing has been touched when one fails.
Status checkRequest(const writerRequest& request, const writerSettings& settings) {
  if (auto ok = checkImagePath(request.image, settings.cacheDir); !ok) return ok;
  const std::int64_t number = request.disk.Number;
  auto listed = listedDisk(number, settings);
  if (!listed) return fail(listed.error());
  if (!*listed) return fail(formatText("disk %d is not a listed USB disk", number));
  if (!sameDisk(**listed, request.disk))
    return fail(formatText("disk %d changed since the job started; nothing was written", number));
  auto device = openDisk(settings, number);
  if (!device) return fail(unopenedDisk(number, device.error()));
  return (*device)->close();
}

// The job's image opened as the write reads it: shut to other writers on Windows for as long as it is
// held, and judged on the handle, whatever names and links led to it.
Result<ioFile> openJobImage(const writerRequest& request, const writerSettings& settings, writerChannel& channel) {
  auto image = ioFile::openImage(request.image);
  if (!image) return fail(image.error());
  auto facts = image->readImageFacts();
  if (!facts) return fail(facts.error());
  auto cache = finalFolderPath(settings.cacheDir);
  if (!cache) return fail(cache.error());
  if (auto ok = checkImage(*facts, imageRules{*cache, channel.peerUser()}); !ok) return fail(ok.error());
  return image;
}

// A kept image checked before the tray's order, on the handle the write then reads.
struct checkedImage {
  ioFile file;
  sha256Digest digest{};
};

// The kept image against the job's checksum while the tray checks it too: held when it has it, let go
// at once when it has not (the tray then downloads a new one over it).
Result<checkedImage> checkKeptImage(const writerRequest& request, const writerSettings& settings,
                                    writerChannel& channel, const std::stop_token& stop) {
  if (request.checksum.empty()) return fail("the job has no checksum to check a kept image against");
  auto image = openJobImage(request, settings, channel);
  if (!image) return fail(image.error());
  auto digest = fileDigest(*image, stop);
  if (!digest) return fail(digest.error());
  if (auto ok = checkDigest(*digest, request.checksum); !ok) return fail(ok.error());
  return checkedImage{std::move(*image), *digest};
}

// The write itself, once the tray has said the image is complete and what its digest is.
Status writeRequested(const writerRequest& request, const writerMessage& order, const writerSettings& settings,
                      writerChannel& channel, const std::stop_token& stop, std::optional<checkedImage> kept) {
  const std::string& expectedHex = order.sha256;
  const std::int64_t disk = request.disk.Number;
  // Only the digest the job began with: a checksum the user gave is the one the tray checked its download against.
  if (!request.checksum.empty() && !equalsIgnoringAsciiCase(request.checksum, expectedHex))
    return fail(formatText("the tray's digest of the recovery image is not the job's checksum; nothing was written "
                           "to disk %d",
                           disk));
  auto progress = [&](diskStep step, int percent, std::int64_t done, std::int64_t total) {
    // A tray that has gone does not stop the write.
    (void)channel.send(progressLine(step, percent, done, total));
  };
  // The unpacked size is the tray's claim only: the write stops at the disk's end whatever it says.
  if (kept)
    return writeImageToDisk(kept->file, request.disk, progress, settings, stop, expectedHex, order.imageSize,
                            kept->digest);
  auto image = openJobImage(request, settings, channel);
  if (!image) return fail(image.error());
  return writeImageToDisk(*image, request.disk, progress, settings, stop, expectedHex, order.imageSize);
}

// What the tray says, read on a thread of its own from the writer's "ready" to its end: a cancel stops
// whatever runs at once; every message also waits in turn for the request loop.
class trayWords {
 public:
  explicit trayWords(writerChannel& channel) : channel_(channel), reader_([this] { read(); }) {}
  ~trayWords() {
    channel_.shutdown();
    reader_.join();
  }
  trayWords(const trayWords&) = delete;
  trayWords& operator=(const trayWords&) = delete;

  // The next message, or nullopt once the tray has gone.
  std::optional<Result<writerMessage>> next() {
    std::unique_lock lock(mu_);
    arrived_.wait(lock, [&] { return !queue_.empty() || gone_; });
    if (queue_.empty()) return std::nullopt;
    auto message = std::move(queue_.front());
    queue_.pop_front();
    return message;
  }
  std::stop_token stopToken() const { return stop_.get_token(); }

 private:
  void read() {
    for (;;) {
      auto received = channel_.receive();
      std::lock_guard lock(mu_);
      if (!received || !*received) {
        gone_ = true;
        arrived_.notify_all();
        return;
      }
      auto message = parseWriterMessage(**received);
      if (message && message->type == writerMessageType::cancel) stop_.request_stop();
      // Nobody takes messages once the write has begun: what the tray sends then is not kept without end.
      if (queue_.size() < kMostWaiting) queue_.push_back(std::move(message));
      arrived_.notify_all();
    }
  }

  // More than a tray ever has in flight (a check, the order, a cancel).
  static constexpr std::size_t kMostWaiting = 16;
  writerChannel& channel_;
  std::stop_source stop_;
  std::mutex mu_;
  std::condition_variable arrived_;
  std::deque<Result<writerMessage>> queue_;
  bool gone_ = false;
  std::thread reader_;  // last: it starts once the rest is made
};

}  // namespace

writerSettings writerProcessSettings() {
  writerSettings settings;
  settings.openDisk = openPhysicalDisk;
  settings.cacheDir = joinPath(machineDataDirectory(), "recovery-cache");
  // An elevated process never runs what the user could put on PATH.
  settings.powerShell = systemProgram("WindowsPowerShell\\v1.0\\powershell.exe");
  settings.listDisks = [ps = settings.powerShell] { return listUsbDisks(ps); };
  settings.lockVolumes = [](std::int64_t disk) { return lockDiskVolumes(disk, systemVolumes()); };
  return settings;
}

int runDiskWriter(const std::vector<std::string>& args, const writerSettings& settings) {
  auto request = parseWriterArguments(args);
  // The refusal still reaches the tray when the connection and its process can be named at all.
  const std::string pipe = request ? request->pipe : writerOptionValue(args, writer_option::kPipe);
  const auto tray = request ? std::optional<std::int64_t>(request->trayProcess)
                            : parseWriterCount(writerOptionValue(args, writer_option::kTrayProcess));
  if (pipe.empty() || !tray || *tray <= 0 || *tray > std::numeric_limits<std::uint32_t>::max()) {
    std::cerr << (request ? std::string("the tray's process is unknown") : request.error().text())
              << "\n";  // a windowed program: seen only when redirected
    return 2;
  }
  auto channel = connectToTray(pipe, static_cast<std::uint32_t>(*tray));
  if (!channel) {
    std::cerr << channel.error().text() << "\n";
    return 3;
  }
  auto end = [&](const Status& outcome) {
    (void)(*channel)->send(endLine(outcome));
    return outcome ? 0 : 1;
  };
  if (!request) return end(fail(request.error()));
  if (auto ok = checkRequest(*request, settings); !ok) return end(ok);
  if (auto sent = (*channel)->send(encodeWriterMessage(writerMessageType::ready)); !sent) return 3;

  // Waiting for the image: the tray says when it is complete, or cancels, or goes (the job ended first).
  // Meanwhile it may ask for a kept image to be checked. Once the order is given, only a cancel counts;
  // the tray going away does not stop the write.
  trayWords words(**channel);
  std::optional<checkedImage> kept;
  writerMessage order;
  for (;;) {
    auto message = words.next();
    if (!message) return 0;  // nothing was written, and nobody is left to tell
    if (!*message) return end(fail(message->error()));
    const writerMessage& said = **message;
    if (said.type == writerMessageType::cancel) return end(fail(cancelledError()));
    if (said.type == writerMessageType::check) {
      auto checked = checkKeptImage(*request, settings, **channel, words.stopToken());
      writerMessage answer;
      answer.type = writerMessageType::checked;
      answer.ok = checked.has_value();
      if (checked) {
        kept = std::move(*checked);
      } else {
        kept.reset();
        answer.text = checked.error().text();
      }
      (void)(*channel)->send(encodeWriterMessage(answer));
    }
    if (said.type == writerMessageType::write) {
      order = said;
      break;
    }
  }
  Status outcome;
  {
    const sessionEndBlock block(kWritingReason);
    outcome = writeRequested(*request, order, settings, **channel, words.stopToken(), std::move(kept));
  }
  return end(outcome);
}

}  // namespace kelvo
