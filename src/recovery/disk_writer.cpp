// The disk writer process and the tray's client of it, talking over the writer channel.
#include "recovery/disk_writer.h"

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <filesystem>
#include <iostream>
#include <map>
#include <set>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "foundation/command_runner.h"
#include "foundation/crypto.h"
#include "foundation/format.h"
#include "foundation/host.h"
#include "recovery/raw_disk.h"
#include "recovery/writer_channel.h"
#include "recovery/writer_protocol.h"

namespace kelvo {

namespace {

constexpr std::string_view kPipe = "--pipe";
constexpr std::string_view kDisk = "--disk";
constexpr std::string_view kDiskName = "--disk-name";
constexpr std::string_view kDiskSize = "--disk-size";
constexpr std::string_view kImage = "--image";
constexpr std::string_view kChecksum = "--checksum";

std::optional<std::int64_t> parseCount(std::string_view text) {
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < 0) return std::nullopt;
  return value;
}

bool isHexDigest(std::string_view text) {
  return text.size() == 64 && std::ranges::all_of(text, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// One message a line, as the protocol has them.
std::string line(writerMessageType type) {
  writerMessage m;
  m.type = type;
  return encodeWriterMessage(m);
}

std::string progressLine(diskStep step, int percent, std::int64_t done, std::int64_t total) {
  writerMessage m;
  m.type = writerMessageType::progress;
  m.phase = step == diskStep::writing ? "writing" : "validating";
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

Error refused(std::string_view why) { return errorf("the disk writer refused its command line: %s", why); }

// The image must be a file directly inside the recovery cache folder: a path the tray made, never one
// that leads elsewhere through "..", another folder or a link.
Status checkImagePath(const std::string& image, const std::string& cacheDir) {
  const std::filesystem::path path = fsPath(image).lexically_normal();
  std::filesystem::path cache = fsPath(cacheDir).lexically_normal();
  if (!cache.has_filename()) cache = cache.parent_path();  // a trailing separator
  const std::string name = pathText(path.filename());
  if (!path.is_absolute() || name.empty() || name == "." || name == ".." || path.parent_path() != cache)
    return fail(errorf("the disk writer refuses the image %s: it must be a file in the recovery cache folder %s",
                       image, cacheDir));
  return {};
}

// What the writer checks before it says it is ready; nothing has been touched when one fails.
Status checkRequest(const writerRequest& request, const recoveryRunnerSettings& settings) {
  if (auto ok = checkImagePath(request.image, settings.cacheDir); !ok) return ok;
  const std::int64_t number = request.disk.Number;
  auto listed = settings.listDisks ? settings.listDisks() : listRemovableDisks();
  if (!listed) return fail(Error::wrap(formatText("disk %d cannot be checked before writing: ", number), listed.error()));
  auto same = std::ranges::find_if(*listed, [&](const recoveryDisk& d) { return d.Number == number; });
  if (same == listed->end()) return fail(formatText("disk %d is not a listed USB disk", number));
  if (same->Name != request.disk.Name || same->SizeBytes != request.disk.SizeBytes)
    return fail(formatText("disk %d changed since the job started; nothing was written", number));
  auto device = settings.openDisk ? settings.openDisk(number) : openPhysicalDisk(number);
  if (!device) return fail(Error::wrap("open target disk: ", device.error()));
  return (*device)->close();
}

// The SHA-256 of the whole file from its first byte; the file is left at its first byte again.
Result<sha256Digest> digestOf(ioFile& file) {
  sha256 digest;
  std::vector<char> buffer(kTransferBufferSize);
  for (;;) {
    auto n = file.read(buffer);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    digest.update(buffer.data(), *n);
  }
  if (auto ok = file.rewind(); !ok) return std::unexpected(ok.error());
  return digest.finish();
}

// The write itself, once the tray has said the image is complete.
Status writeRequested(const writerRequest& request, const recoveryRunnerSettings& settings, writerChannel& channel,
                      std::stop_token stop) {
  auto image = ioFile::openImage(request.image);
  if (!image) return std::unexpected(image.error());
  // Checked on the handle that is written from, which no other process can change while it is open: a
  // file swapped in after the tray checked its download is caught before the disk is touched.
  if (!request.checksum.empty()) {
    auto before = digestOf(*image);
    if (!before) return std::unexpected(before.error());
    if (auto ok = checkDigest(*before, request.checksum); !ok) return ok;
  }
  auto progress = [&](diskStep step, int percent, std::int64_t done, std::int64_t total) {
    // A tray that has gone does not stop the write.
    (void)channel.send(progressLine(step, percent, done, total));
  };
  // What the disk reads back as, against the job's checksum.
  return writeImageToDisk(*image, request.disk, progress, settings, stop, request.checksum);
}

}  // namespace

std::vector<std::string> writerArguments(const writerRequest& request) {
  std::vector<std::string> args{kWriterOption,
                                std::string(kPipe), request.pipe,
                                std::string(kDisk), std::to_string(request.disk.Number),
                                std::string(kDiskName), request.disk.Name,
                                std::string(kDiskSize), std::to_string(request.disk.SizeBytes),
                                std::string(kImage), request.image};
  if (!request.checksum.empty()) {
    args.emplace_back(kChecksum);
    args.push_back(request.checksum);
  }
  return args;
}

Result<writerRequest> parseWriterArguments(const std::vector<std::string>& args) {
  if (args.empty() || args[0] != kWriterOption) return fail(refused(formatText("it does not start with %s", kWriterOption)));
  std::map<std::string_view, std::string> values;
  for (std::size_t i = 1; i < args.size(); i += 2) {
    const std::string& name = args[i];
    if (name != kPipe && name != kDisk && name != kDiskName && name != kDiskSize && name != kImage && name != kChecksum)
      return fail(refused("unknown argument " + quoteText(name)));
    if (i + 1 >= args.size()) return fail(refused(name + " has no value"));
    if (!values.emplace(name, args[i + 1]).second) return fail(refused(name + " is given twice"));
  }
  writerRequest request;
  for (auto name : {kPipe, kDisk, kDiskName, kDiskSize, kImage})
    if (!values.contains(name) || values[name].empty()) return fail(refused(std::string(name) + " is missing"));
  request.pipe = values[kPipe];
  auto number = parseCount(values[kDisk]);
  auto size = parseCount(values[kDiskSize]);
  if (!number) return fail(refused("--disk is not a disk number"));
  if (!size) return fail(refused("--disk-size is not a size in bytes"));
  request.disk = recoveryDisk{*number, values[kDiskName], *size, ""};
  request.image = values[kImage];
  if (values.contains(kChecksum)) {
    request.checksum = values[kChecksum];
    if (!isHexDigest(request.checksum)) return fail(refused("--checksum is not a SHA-256 in hexadecimal"));
  }
  return request;
}

recoveryRunnerSettings writerProcessSettings() {
  recoveryRunnerSettings settings;
  settings.openDisk = openPhysicalDisk;
  settings.cacheDir = recoveryCacheDir();
  // An elevated process never runs what the user could put on PATH.
  settings.powerShell = systemProgram("WindowsPowerShell\\v1.0\\powershell.exe");
  settings.listDisks = [ps = settings.powerShell] { return listRemovableDisks(ps); };
  settings.lockVolumes = [](std::int64_t disk) { return lockDiskVolumes(disk, systemVolumes()); };
  return settings;
}

int runDiskWriter(const std::vector<std::string>& args, const recoveryRunnerSettings& settings) {
  auto request = parseWriterArguments(args);
  std::string pipe = request ? request->pipe : std::string();
  if (!request) {
    // The refusal still reaches the tray when the connection can be named at all.
    auto at = std::ranges::find(args, std::string(kPipe));
    if (at != args.end() && std::next(at) != args.end()) pipe = *std::next(at);
  }
  if (pipe.empty()) {
    std::cerr << request.error().text() << "\n";  // a windowed program: seen only when redirected
    return 2;
  }
  auto channel = connectToTray(pipe);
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
  if (auto sent = (*channel)->send(line(writerMessageType::ready)); !sent) return 3;

  // Waiting for the image: the tray says when it is complete, or cancels, or goes (the job ended first).
  for (;;) {
    auto received = (*channel)->receive();
    if (!received || !*received) return 0;  // nothing was written, and nobody is left to tell
    auto message = parseWriterMessage(**received);
    if (!message) return end(fail(message.error()));
    if (message->type == writerMessageType::cancel) return end(fail("cancelled"));
    if (message->type == writerMessageType::write) break;
  }

  // While writing, a second thread listens for a cancel; the tray going away does not stop the write.
  std::stop_source stop;
  std::thread listener([&] {
    for (;;) {
      auto received = (*channel)->receive();
      if (!received || !*received) return;
      auto message = parseWriterMessage(**received);
      if (message && message->type == writerMessageType::cancel) stop.request_stop();
    }
  });
  Status outcome = writeRequested(*request, settings, **channel, stop.get_token());
  int code = end(outcome);
  (*channel)->shutdown();
  listener.join();
  return code;
}

namespace {

// The disks with a writer process running, and who is told.
struct writerActivity {
  std::mutex mu;
  std::multiset<std::int64_t> disks;
  std::function<void(const std::string&)> observer;

  static writerActivity& get() {
    static writerActivity* activity = new writerActivity;  // used to the process's last moment
    return *activity;
  }
  void change(std::int64_t disk, bool started) {
    std::lock_guard lock(mu);
    if (started) {
      disks.insert(disk);
    } else if (auto at = disks.find(disk); at != disks.end()) {
      disks.erase(at);
    }
    if (observer) observer(reason());
  }
  std::string reason() const {
    if (disks.empty()) return "";
    std::set<std::int64_t> distinct(disks.begin(), disks.end());
    std::string list;
    for (auto d : distinct) list += (list.empty() ? "" : ", ") + std::to_string(d);
    return (distinct.size() == 1 ? "Writing recovery media to disk " : "Writing recovery media to disks ") + list;
  }
};

// The tray's side of one writer process.
class writerProcessClient final : public diskWriter {
 public:
  writerProcessClient(std::int64_t disk, std::unique_ptr<writerListener> listener, std::unique_ptr<launchedProcess> process)
      : disk_(disk), listener_(std::move(listener)), process_(std::move(process)) {
    writerActivity::get().change(disk_, true);
    reader_ = std::thread([this] { run(); });
  }

  ~writerProcessClient() override {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      if (channel_) channel_->shutdown();
    }
    reader_.join();
    writerActivity::get().change(disk_, false);
  }

  Status write(const diskProgressFunc& progress) override {
    std::unique_lock lock(mu_);
    progress_ = progress;
    changed_.wait(lock, [&] { return ready_ || outcome_; });
    if (outcome_) return *outcome_;
    if (cancelled_) {
      // The cancel is on its way; the writer answers it without writing.
      changed_.wait(lock, [&] { return outcome_.has_value(); });
      return *outcome_;
    }
    writing_ = true;
    writerChannel* channel = channel_.get();
    lock.unlock();
    if (auto sent = channel->send(line(writerMessageType::write)); !sent) {
      // The writer has gone; the reader is about to say how.
    }
    lock.lock();
    changed_.wait(lock, [&] { return outcome_.has_value(); });
    return *outcome_;
  }

  void cancel() override {
    std::lock_guard lock(mu_);
    if (channel_ && !outcome_) (void)channel_->send(line(writerMessageType::cancel));
    cancelled_ = true;
  }

  bool ended() override {
    std::lock_guard lock(mu_);
    return outcome_.has_value() && !writing_;
  }

 private:
  void run() {
    auto channel = listener_->accept([this] {
      std::lock_guard lock(mu_);
      return stopping_ || process_->exitStatus(std::chrono::milliseconds(0)).has_value();
    });
    if (!channel) {
      settle(died());
      return;
    }
    {
      std::lock_guard lock(mu_);
      channel_ = std::move(*channel);
      if (stopping_) channel_->shutdown();
      if (cancelled_) (void)channel_->send(line(writerMessageType::cancel));
    }
    for (;;) {
      auto line = channel_->receive();
      if (!line || !*line) break;
      auto message = parseWriterMessage(**line);
      if (!message) {
        settle(fail(message.error()));
        return;
      }
      if (message->type == writerMessageType::ready) {
        std::lock_guard lock(mu_);
        ready_ = true;
        changed_.notify_all();
      } else if (message->type == writerMessageType::progress) {
        diskProgressFunc progress;
        {
          std::lock_guard lock(mu_);
          progress = progress_;
        }
        if (progress)
          progress(message->phase == "writing" ? diskStep::writing : diskStep::verifying, message->percent,
                   message->bytesDone, message->bytesTotal);
      } else if (message->type == writerMessageType::end) {
        settle(message->ok ? Status{} : fail(message->text));
        return;
      }
    }
    settle(died());
  }

  // The writer went without its last word: it was ended, or crashed.
  Status died() {
    bool writing;
    {
      std::lock_guard lock(mu_);
      if (stopping_) return fail("the disk writer was let go");
      writing = writing_;
    }
    auto code = process_->exitStatus(std::chrono::seconds(5));
    const std::string how = code ? " (" + exitStatusText(*code) + ")" : "";
    if (writing)
      return fail(formatText("the disk writer ended unexpectedly%s; disk %d may hold an incomplete image", how, disk_));
    return fail(formatText("the disk writer ended before writing%s; nothing was written to disk %d", how, disk_));
  }

  void settle(Status outcome) {
    std::lock_guard lock(mu_);
    if (!outcome_) outcome_ = std::move(outcome);
    changed_.notify_all();
  }

  const std::int64_t disk_;
  std::unique_ptr<writerListener> listener_;
  std::unique_ptr<launchedProcess> process_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::unique_ptr<writerChannel> channel_;
  diskProgressFunc progress_;
  bool ready_ = false;
  bool writing_ = false;
  bool stopping_ = false;
  bool cancelled_ = false;
  std::optional<Status> outcome_;
  std::thread reader_;
};

}  // namespace

void onWriterActivity(std::function<void(const std::string& reason)> observer) {
  auto& activity = writerActivity::get();
  std::lock_guard lock(activity.mu);
  activity.observer = std::move(observer);
}

writerStarter childWriterStarter(writerLaunchSettings launch) {
  return [launch](const recoveryDisk& disk, const std::string& imagePath,
                  const std::string& checksum) -> Result<std::unique_ptr<diskWriter>> {
    auto listener = listenForWriter();
    if (!listener) return fail(Error::wrap("cannot start the disk writer: ", listener.error()));
    std::string program = launch.program;
    if (program.empty()) {
      auto self = executablePath();
      if (!self) return fail("cannot start the disk writer: the program's own path cannot be found");
      program = *self;
    }
    // The writer is given absolute paths: its working folder is not the tray's.
    std::error_code ec;
    std::filesystem::path image = std::filesystem::absolute(fsPath(imagePath), ec);
    writerRequest request{(*listener)->name(), disk, ec ? imagePath : pathText(image), checksum};
    const bool elevated = launch.elevated ? launch.elevated() : processElevated();
    const launchRights rights = elevated ? launchRights::same : launchRights::elevated;
    auto started = launch.launch ? launch.launch(program, writerArguments(request), rights)
                                 : launchProgram(program, writerArguments(request), rights);
    if (!started) {
      if (started.error().declined)
        return fail(formatText("administrator approval was declined; nothing was written to disk %d", disk.Number));
      return fail(Error::wrap("cannot start the disk writer: ", started.error().error));
    }
    return std::make_unique<writerProcessClient>(disk.Number, std::move(*listener), std::move(*started));
  };
}

}  // namespace kelvo
