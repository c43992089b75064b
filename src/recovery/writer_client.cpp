// The tray's client of the disk writer process: the start (elevated when needed), the wait, progress, outcome.
#include "recovery/writer_client.h"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <list>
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

void writerActivity::observe(std::function<void(const std::string& reason)> observer) {
  std::lock_guard lock(mu_);
  observer_ = std::move(observer);
}

void writerActivity::change(std::int64_t disk, bool started) {
  std::lock_guard lock(mu_);
  if (started) {
    disks_.insert(disk);
  } else if (auto at = disks_.find(disk); at != disks_.end()) {
    disks_.erase(at);
  }
  if (observer_) observer_(reason());
}

std::string writerActivity::reason() const {
  if (disks_.empty()) return "";
  std::set<std::int64_t> distinct(disks_.begin(), disks_.end());
  std::string list;
  for (auto d : distinct) list += (list.empty() ? "" : ", ") + std::to_string(d);
  return (distinct.size() == 1 ? "Writing recovery media to disk " : "Writing recovery media to disks ") + list;
}

namespace {

// Where the conversation with one writer stands. The kept image's check may be asked for at any time
// before the order; a cancel at any time, and before the order it ends the writer without a write.
enum class writerPhase {
  connecting,    // the writer has not said that it is ready
  checkPending,  // not ready yet, and the kept image is to be checked once it is
  ready,         // ready for the order
  checking,      // ready; the kept image's check asked for, its answer not heard yet
  checked,       // ready; the check answered (the writer holds the image only if it is the job's)
  cancelling,    // a cancel asked for before the order: the writer ends without writing
  writing,       // the order given: progress, then the end
  stopping,      // the order given, then a cancel: the writer stops between pieces
  ended,         // the outcome is known (the writer's last word, its going, or the tray letting it go)
};

// The tray's side of one writer process.
class writerProcessClient final : public diskWriter {
 public:
  writerProcessClient(std::int64_t disk, std::unique_ptr<writerListener> listener,
                      std::unique_ptr<launchedProcess> process, writerActivity* activity)
      : disk_(disk), listener_(std::move(listener)), process_(std::move(process)), activity_(activity) {
    if (activity_) activity_->started(disk_);
    reader_ = std::jthread([this] { run(); });
  }

  ~writerProcessClient() override {
    settle(fail("the disk writer was let go"));
    {
      std::lock_guard lock(mu_);
      if (channel_) channel_->shutdown();
    }
    reader_.join();
    if (activity_) activity_->ended(disk_);
  }

  using diskWriter::write;
  Status write(const std::string& expectedHex, std::optional<std::int64_t> imageSize,
               const diskProgressFunc& progress) override {
    std::unique_lock lock(mu_);
    progress_ = progress;
    changed_.wait(lock, [&] { return phase_ != writerPhase::connecting && phase_ != writerPhase::checkPending; });
    if (phase_ == writerPhase::ended || phase_ == writerPhase::cancelling) {
      // Ended already, or the cancel is on its way and the writer answers it without writing.
      changed_.wait(lock, [&] { return phase_ == writerPhase::ended; });
      return *outcome_;
    }
    phase_ = writerPhase::writing;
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
    changed_.wait(lock, [&] { return phase_ == writerPhase::ended; });
    return *outcome_;
  }

  void cancel() override {
    std::lock_guard lock(mu_);
    if (phase_ == writerPhase::ended) return;
    if (channel_) (void)channel_->send(encodeWriterMessage(writerMessageType::cancel));
    phase_ = phase_ == writerPhase::writing || phase_ == writerPhase::stopping ? writerPhase::stopping
                                                                               : writerPhase::cancelling;
    changed_.notify_all();
  }

  void letGo() override {
    settle(fail("the tray quit while the disk writer was writing: the writer finishes the disk on its own"));
    std::lock_guard lock(mu_);
    if (channel_) channel_->shutdown();
  }

  bool ended() override {
    std::lock_guard lock(mu_);
    return phase_ == writerPhase::ended;
  }

  bool ready() override {
    std::lock_guard lock(mu_);
    return phase_ == writerPhase::ready || phase_ == writerPhase::checking || phase_ == writerPhase::checked ||
           phase_ == writerPhase::writing || phase_ == writerPhase::stopping;
  }

  void checkKeptImage() override {
    std::lock_guard lock(mu_);
    if (phase_ == writerPhase::connecting) {
      phase_ = writerPhase::checkPending;
    } else if (phase_ == writerPhase::ready) {
      sendCheck();
    }
  }

  void awaitKeptImageCheck(const std::stop_token& cancel) override {
    std::unique_lock lock(mu_);
    // A check not asked for yet is not asked for any more.
    if (phase_ == writerPhase::checkPending) phase_ = writerPhase::connecting;
    changed_.wait(lock, cancel, [&] { return phase_ != writerPhase::checking; });
  }

 private:
  void run() {
    auto channel = listener_->accept(
        [this] {
          std::lock_guard lock(mu_);
          return phase_ == writerPhase::ended || process_->exitStatus(std::chrono::milliseconds(0)).has_value();
        },
        process_->processID());
    if (!channel) {
      // Anything but the writer's own going is a connection the tray refused: it never hears a word of it.
      const bool gone = process_->exitStatus(std::chrono::milliseconds(0)).has_value();
      settle(gone || ended()
                 ? died()
                 : fail(formatText("the disk writer's connection failed: %s; nothing was written to disk %d",
                                   channel.error().text(), disk_)));
      return;
    }
    {
      std::lock_guard lock(mu_);
      channel_ = std::move(*channel);
      if (phase_ == writerPhase::ended) channel_->shutdown();
      if (phase_ == writerPhase::cancelling) (void)channel_->send(encodeWriterMessage(writerMessageType::cancel));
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
        if (phase_ == writerPhase::connecting) {
          phase_ = writerPhase::ready;
        } else if (phase_ == writerPhase::checkPending) {
          sendCheck();
        }
        changed_.notify_all();
      } else if (message->type == writerMessageType::checked) {
        std::lock_guard lock(mu_);
        if (phase_ == writerPhase::checking) phase_ = writerPhase::checked;
        changed_.notify_all();
      } else if (message->type == writerMessageType::progress) {
        diskProgressFunc progress;
        {
          std::lock_guard lock(mu_);
          progress = progress_;
        }
        if (progress) progress(message->phase, message->percent, message->bytesDone, message->bytesTotal);
      } else if (message->type == writerMessageType::end) {
        settle(endOutcome(*message));
        return;
      }
    }
    settle(died());
  }

  // Under mu_, with the writer ready.
  void sendCheck() {
    phase_ = writerPhase::checking;
    // A writer gone is said by the reader.
    (void)channel_->send(encodeWriterMessage(writerMessageType::check));
  }

  // The writer's last word. A failure after the tray's cancel is the cancel's end, whatever its text.
  Status endOutcome(const writerMessage& end) {
    if (end.ok) return {};
    std::lock_guard lock(mu_);
    const bool cancelled = phase_ == writerPhase::cancelling || phase_ == writerPhase::stopping;
    return fail(cancelled ? cancelledError(end.text) : Error(end.text));
  }

  // The writer went without its last word: it was ended, or crashed.
  Status died() {
    bool writing;
    {
      std::lock_guard lock(mu_);
      if (phase_ == writerPhase::ended) return *outcome_;
      writing = phase_ == writerPhase::writing || phase_ == writerPhase::stopping;
    }
    auto code = process_->exitStatus(std::chrono::seconds(5));
    const std::string how = code ? " (" + exitStatusText(*code) + ")" : "";
    if (writing)
      return fail(formatText("the disk writer ended unexpectedly%s; disk %d may hold an incomplete image", how, disk_));
    return fail(formatText("the disk writer ended before writing%s; nothing was written to disk %d", how, disk_));
  }

  void settle(Status outcome) {
    std::lock_guard lock(mu_);
    if (phase_ == writerPhase::ended) return;
    outcome_ = std::move(outcome);
    phase_ = writerPhase::ended;
    changed_.notify_all();
  }

  const std::int64_t disk_;
  std::unique_ptr<writerListener> listener_;
  std::unique_ptr<launchedProcess> process_;
  writerActivity* const activity_;
  std::mutex mu_;
  std::condition_variable_any changed_;
  std::unique_ptr<writerChannel> channel_;
  diskProgressFunc progress_;
  writerPhase phase_ = writerPhase::connecting;
  std::optional<Status> outcome_;  // set with the phase ended
  std::jthread reader_;
};

// One launch on a thread of its own, which the approval prompt may hold for as long as the user leaves
// it open. Whoever waits may give up; a process that starts after that goes with the thread.
struct pendingLaunch {
  std::mutex mu;
  std::condition_variable_any done;
  std::optional<launchResult> outcome;
  bool abandoned = false;
  bool over = false;  // the launch has returned
};

// The launches given up on while their prompt is open, each with its thread: joined once the launch is
// over (at the next start), and all of them when the last copy of the starter goes.
class launchThreads {
 public:
  ~launchThreads() {
    std::lock_guard lock(mu_);
    held_.clear();  // each jthread joins
  }
  void keep(std::shared_ptr<pendingLaunch> pending, std::jthread thread) {
    std::lock_guard lock(mu_);
    std::erase_if(held_, [](const held& h) {
      std::lock_guard over(h.pending->mu);
      return h.pending->over;
    });
    held_.push_back({std::move(pending), std::move(thread)});
  }

 private:
  struct held {
    std::shared_ptr<pendingLaunch> pending;
    std::jthread thread;
  };
  std::mutex mu_;
  std::list<held> held_;
};

// The launch's outcome, or nullopt once `cancel` is asked for first: the thread is then kept by `threads`.
std::optional<launchResult> launchUnlessCancelled(std::function<launchResult()> launch, std::stop_token cancel,
                                                  launchThreads& threads) {
  auto pending = std::make_shared<pendingLaunch>();
  std::jthread thread([pending, launch = std::move(launch)] {
    launchResult outcome = launch();
    std::lock_guard lock(pending->mu);
    pending->over = true;
    if (pending->abandoned) return;  // the process handle closes with `outcome`
    pending->outcome = std::move(outcome);
    pending->done.notify_all();
  });
  std::unique_lock lock(pending->mu);
  if (!pending->done.wait(lock, std::move(cancel), [&] { return pending->outcome.has_value(); })) {
    pending->abandoned = true;
    lock.unlock();
    threads.keep(pending, std::move(thread));
    return std::nullopt;
  }
  std::optional<launchResult> outcome = std::move(pending->outcome);
  lock.unlock();
  thread.join();
  return outcome;
}

}  // namespace

std::unique_ptr<diskWriter> writerClient(std::int64_t disk, std::unique_ptr<writerListener> listener,
                                         std::unique_ptr<launchedProcess> process, writerActivity* activity) {
  return std::make_unique<writerProcessClient>(disk, std::move(listener), std::move(process), activity);
}

writerStarter childWriterStarter(writerLaunchSettings launch) {
  auto threads = std::make_shared<launchThreads>();
  return [launch = std::move(launch), threads](const recoveryDisk& disk, const std::string& imagePath,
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
    const Error notStarted = cancelledError(
        formatText("cancelled while waiting for administrator approval; nothing was written to disk %d", disk.Number));
    if (watch.cancel.stop_requested()) return fail(notStarted);
    if (rights == launchRights::elevated && watch.awaitingApproval) watch.awaitingApproval();
    auto started = launchUnlessCancelled(
        [launcher = launch.launch, program, args = writerArguments(request), rights] {
          return launcher ? launcher(program, args, rights) : launchProgram(program, args, rights);
        },
        watch.cancel, *threads);
    // Given up on: the listener goes now, so a writer the user approves later has no one to connect to.
    if (!started) return fail(notStarted);
    if (!*started) {
      if (started->error().is(errorKind::declined))
        return fail(declinedError(
            formatText("administrator approval was declined; nothing was written to disk %d", disk.Number)));
      return fail(Error::wrap("cannot start the disk writer: ", started->error()));
    }
    return writerClient(disk.Number, std::move(*listener), std::move(**started), watch.activity);
  };
}

}  // namespace kelvo
