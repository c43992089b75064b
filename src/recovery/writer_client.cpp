// The tray's client of the disk writer process: the start (elevated when needed), the wait, progress, outcome.
#include "recovery/writer_client.h"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "foundation/command_runner.h"
#include "foundation/format.h"
#include "foundation/host.h"
#include "writer/writer_channel.h"
#include "writer/writer_protocol.h"

namespace kelvo {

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

// How often a waiting start, or a wait for the writer's answer, looks at its job's cancel.
constexpr std::chrono::milliseconds kCancelLook{50};

// The tray's side of one writer process.
class writerProcessClient final : public diskWriter {
 public:
  writerProcessClient(std::int64_t disk, std::unique_ptr<writerListener> listener,
                      std::unique_ptr<launchedProcess> process)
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

  using diskWriter::write;
  Status write(const std::string& expectedHex, std::optional<std::int64_t> imageSize,
               const diskProgressFunc& progress) override {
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
    writerMessage order;
    order.type = writerMessageType::write;
    order.sha256 = expectedHex;
    order.imageSize = imageSize;
    if (auto sent = channel->send(encodeWriterMessage(order)); !sent) {
      // The writer has gone; the reader is about to say how.
    }
    lock.lock();
    changed_.wait(lock, [&] { return outcome_.has_value(); });
    return *outcome_;
  }

  void cancel() override {
    std::lock_guard lock(mu_);
    if (channel_ && !outcome_) (void)channel_->send(encodeWriterMessage(writerMessageType::cancel));
    cancelled_ = true;
  }

  bool ended() override {
    std::lock_guard lock(mu_);
    return outcome_.has_value() && !writing_;
  }

  bool ready() override {
    std::lock_guard lock(mu_);
    return ready_;
  }

  void checkKeptImage() override {
    std::lock_guard lock(mu_);
    if (outcome_ || cancelled_ || checkSent_) return;
    if (ready_) {
      sendCheck();
    } else {
      checkWanted_ = true;
    }
  }

  void awaitKeptImageCheck(const cancelToken& cancel) override {
    std::unique_lock lock(mu_);
    checkWanted_ = false;
    while (checkSent_ && !checkAnswered_ && !outcome_)
      if (!changed_.wait_for(lock, kCancelLook, [&] { return checkAnswered_ || outcome_.has_value(); }) &&
          cancel.requested())
        return;
  }

 private:
  void run() {
    bool gaveUp = false;
    auto channel = listener_->accept(
        [this, &gaveUp] {
          std::lock_guard lock(mu_);
          gaveUp = stopping_ || process_->exitStatus(std::chrono::milliseconds(0)).has_value();
          return gaveUp;
        },
        process_->processID());
    if (!channel) {
      // Anything but the writer's own going is a connection the tray refused: it never hears a word of it.
      settle(gaveUp ? died()
                    : fail(formatText("the disk writer's connection failed: %s; nothing was written to disk %d",
                                      channel.error().text(), disk_)));
      return;
    }
    {
      std::lock_guard lock(mu_);
      channel_ = std::move(*channel);
      if (stopping_) channel_->shutdown();
      if (cancelled_) (void)channel_->send(encodeWriterMessage(writerMessageType::cancel));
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
        if (checkWanted_ && !cancelled_) sendCheck();
        changed_.notify_all();
      } else if (message->type == writerMessageType::checked) {
        std::lock_guard lock(mu_);
        checkAnswered_ = true;
        changed_.notify_all();
      } else if (message->type == writerMessageType::progress) {
        diskProgressFunc progress;
        {
          std::lock_guard lock(mu_);
          progress = progress_;
        }
        if (progress) progress(message->phase, message->percent, message->bytesDone, message->bytesTotal);
      } else if (message->type == writerMessageType::end) {
        settle(message->ok ? Status{} : fail(message->text));
        return;
      }
    }
    settle(died());
  }

  // Under mu_, with the writer ready.
  void sendCheck() {
    checkWanted_ = false;
    checkSent_ = true;
    // A writer gone is said by the reader.
    (void)channel_->send(encodeWriterMessage(writerMessageType::check));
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
  bool checkWanted_ = false;    // the kept image is to be checked once the writer is ready
  bool checkSent_ = false;      // asked
  bool checkAnswered_ = false;  // the writer holds it only if it is the job's
  std::optional<Status> outcome_;
  std::thread reader_;
};

using launchOutcome = std::expected<std::unique_ptr<launchedProcess>, launchFailure>;

// One launch on a thread of its own, which the approval prompt may hold for as long as the user leaves
// it open. Whoever waits may give up; a process that starts after that goes with the thread.
struct pendingLaunch {
  std::mutex mu;
  std::condition_variable done;
  std::optional<launchOutcome> outcome;
  bool abandoned = false;
};

// The launch's outcome, or nullopt once `cancel` is asked for first.
std::optional<launchOutcome> launchUnlessCancelled(std::function<launchOutcome()> launch, const cancelToken& cancel) {
  auto pending = std::make_shared<pendingLaunch>();
  std::thread([pending, launch = std::move(launch)] {
    launchOutcome outcome = launch();
    std::lock_guard lock(pending->mu);
    if (pending->abandoned) return;  // the process handle closes with `outcome`
    pending->outcome = std::move(outcome);
    pending->done.notify_all();
  }).detach();
  std::unique_lock lock(pending->mu);
  while (!pending->done.wait_for(lock, kCancelLook, [&] { return pending->outcome.has_value(); })) {
    if (cancel.requested()) {
      pending->abandoned = true;
      return std::nullopt;
    }
  }
  return std::move(pending->outcome);
}

}  // namespace

void onWriterActivity(std::function<void(const std::string& reason)> observer) {
  auto& activity = writerActivity::get();
  std::lock_guard lock(activity.mu);
  activity.observer = std::move(observer);
}

writerStarter childWriterStarter(writerLaunchSettings launch) {
  return [launch = std::move(launch)](const recoveryDisk& disk, const std::string& imagePath,
                                      const std::string& checksum,
                                      const writerStartWatch& watch) -> Result<std::unique_ptr<diskWriter>> {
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
    writerRequest request{(*listener)->name(), processID(), disk, ec ? imagePath : pathText(image), checksum};
    const bool elevated = launch.elevated ? launch.elevated() : processElevated();
    const launchRights rights = elevated ? launchRights::same : launchRights::elevated;
    const std::string notStarted =
        formatText("cancelled while waiting for administrator approval; nothing was written to disk %d", disk.Number);
    if (watch.cancel.requested()) return fail(notStarted);
    if (rights == launchRights::elevated && watch.awaitingApproval) watch.awaitingApproval();
    auto started = launchUnlessCancelled(
        [launcher = launch.launch, program, args = writerArguments(request), rights] {
          return launcher ? launcher(program, args, rights) : launchProgram(program, args, rights);
        },
        watch.cancel);
    // Given up on: the listener goes now, so a writer the user approves later has no one to connect to.
    if (!started) return fail(notStarted);
    if (!*started) {
      if (started->error().declined)
        return fail(formatText("administrator approval was declined; nothing was written to disk %d", disk.Number));
      return fail(Error::wrap("cannot start the disk writer: ", started->error().error));
    }
    return std::make_unique<writerProcessClient>(disk.Number, std::move(*listener), std::move(**started));
  };
}

}  // namespace kelvo
