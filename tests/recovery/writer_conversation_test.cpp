// The tray's side of the writer conversation over a scripted connection: each row a sequence of what the
// writer says and what the job asks, with what the tray sends and the outcome it hears.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "recovery/writer_client.h"
#include "writer/writer_protocol.h"

namespace kelvo {
namespace {

// Both ends of one connection, as the test sees them: what the writer says waits here for the tray's
// reader, and what the tray sends is kept by its type.
struct scriptedPipe {
  std::mutex mu;
  std::condition_variable changed;
  std::deque<std::string> toTray;
  std::vector<std::string> fromTray;
  bool closed = false;     // the writer's end has gone
  bool shutDown = false;   // the tray has let go
  int readersWaiting = 0;  // the tray's reader waits for a line
};

std::string typeWord(std::string_view line) {
  auto message = parseWriterMessage(line);
  if (!message) return "unreadable";
  switch (message->type) {
    case writerMessageType::write: return "write";
    case writerMessageType::cancel: return "cancel";
    case writerMessageType::check: return "check";
    default: return "other";
  }
}

class scriptedConnection final : public peerConnection {
 public:
  explicit scriptedConnection(std::shared_ptr<scriptedPipe> pipe) : pipe_(std::move(pipe)) {}
  Status send(std::string_view line) override {
    std::lock_guard lock(pipe_->mu);
    if (pipe_->closed || pipe_->shutDown) return fail("the connection has gone");
    pipe_->fromTray.push_back(typeWord(line));
    pipe_->changed.notify_all();
    return {};
  }
  Result<std::optional<std::string>> receive() override {
    std::unique_lock lock(pipe_->mu);
    ++pipe_->readersWaiting;
    pipe_->changed.notify_all();
    pipe_->changed.wait(lock, [&] { return !pipe_->toTray.empty() || pipe_->closed || pipe_->shutDown; });
    --pipe_->readersWaiting;
    if (pipe_->toTray.empty() || pipe_->shutDown) return std::optional<std::string>();
    std::string line = std::move(pipe_->toTray.front());
    pipe_->toTray.pop_front();
    pipe_->changed.notify_all();
    return std::optional<std::string>(std::move(line));
  }
  void shutdown() override {
    std::lock_guard lock(pipe_->mu);
    pipe_->shutDown = true;
    pipe_->changed.notify_all();
  }
  std::optional<std::uint32_t> peerUser() const override { return std::nullopt; }

 private:
  std::shared_ptr<scriptedPipe> pipe_;
};

// The writer connects at once.
class scriptedListener final : public peerListener {
 public:
  explicit scriptedListener(std::shared_ptr<scriptedPipe> pipe) : pipe_(std::move(pipe)) {}
  const std::string& name() const override { return name_; }
  Result<std::unique_ptr<peerConnection>> accept(std::uint32_t, const std::function<bool()>&) override {
    return std::unique_ptr<peerConnection>(std::make_unique<scriptedConnection>(pipe_));
  }

 private:
  std::shared_ptr<scriptedPipe> pipe_;
  std::string name_ = "scripted";
};

// The writer's process: running until the row ends it.
class scriptedProcess final : public launchedProcess {
 public:
  explicit scriptedProcess(std::shared_ptr<scriptedPipe> pipe) : pipe_(std::move(pipe)) {}
  std::optional<std::uint32_t> exitStatus(std::chrono::milliseconds) override {
    std::lock_guard lock(pipe_->mu);
    if (pipe_->closed) return 1;
    return std::nullopt;
  }
  std::uint32_t processID() const override { return 4242; }

 private:
  std::shared_ptr<scriptedPipe> pipe_;
};

struct step {
  enum class kind {
    say,         // the writer says `line`; returns once the tray's reader has taken it in
    sayLast,     // the writer's end: returns once the reader has taken the line
    gone,        // the writer's process exits (status 1) and its end of the connection goes
    check,       // the job asks for the kept image's check
    awaitCheck,  // the job waits for the check's answer, on a thread of its own
    awaitOver,   // that wait has returned
    order,       // the job gives the order on a thread of its own; returns once the tray has sent it
    orderHeld,   // the job asks to write while its cancel is on the way: nothing is sent
    cancel,      // the job asks the writer to stop
    letGo,       // the tray quits: it stops listening without asking the writer to stop
  };
  kind what;
  std::string line;
};

std::string progressLine() {
  writerMessage m;
  m.type = writerMessageType::progress;
  m.percent = 50;
  m.bytesDone = 512;
  m.bytesTotal = 1024;
  return encodeWriterMessage(m);
}

std::string endLine(bool ok, std::string text) {
  writerMessage m;
  m.type = writerMessageType::end;
  m.ok = ok;
  m.text = std::move(text);
  return encodeWriterMessage(m);
}

std::string checkedLine(bool ok) {
  writerMessage m;
  m.type = writerMessageType::checked;
  m.ok = ok;
  m.text = ok ? "" : "the kept image is not the job's";
  return encodeWriterMessage(m);
}

const std::string kReady = encodeWriterMessage(writerMessageType::ready);
const std::string kCancelledWrite = "cancelled: disk 3 holds an incomplete image; write it again before use";

TEST(writerConversation, whatTheTraySendsAndTheOutcomeItHearsFollowTheWritersWords) {
  using enum step::kind;
  struct row {
    std::string name;
    std::vector<step> steps;
    std::vector<std::string> sent;  // by the tray, in order
    std::string text;               // empty: the write succeeded
    errorKind kind = errorKind::failed;
    int progress = 0;  // progress reports passed on to the job
  };
  const std::vector<row> rows = {
      {"ready, the order, progress, end ok",
       {{say, kReady}, {order, ""}, {say, progressLine()}, {sayLast, endLine(true, "")}},
       {"write"},
       "",
       errorKind::failed,
       1},
      {"a kept image asked for early, found wrong, then the order after a new download",
       {{check, ""},
        {say, kReady},
        {awaitCheck, ""},
        {say, checkedLine(false)},
        {awaitOver, ""},
        {order, ""},
        {sayLast, endLine(true, "")}},
       {"check", "write"},
       ""},
      {"the end with an error before ready",
       {{sayLast, endLine(false, "disk 3 is not a USB disk; nothing was written")}, {orderHeld, ""}},
       {},
       "disk 3 is not a USB disk; nothing was written"},
      {"the connection closing mid-write",
       {{say, kReady}, {order, ""}, {say, progressLine()}, {gone, ""}},
       {"write"},
       "the disk writer ended unexpectedly (exit status 1); disk 3 may hold an incomplete image",
       errorKind::failed,
       1},
      {"the writer going before ready",
       {{gone, ""}, {orderHeld, ""}},
       {},
       "the disk writer ended before writing (exit status 1); nothing was written to disk 3"},
      {"a cancel before ready",
       {{cancel, ""}, {say, kReady}, {orderHeld, ""}, {sayLast, endLine(false, "cancelled")}},
       {"cancel"},
       "cancelled",
       errorKind::cancelled},
      {"a cancel during the check",
       {{say, kReady},
        {check, ""},
        {awaitCheck, ""},
        {cancel, ""},
        {awaitOver, ""},
        {orderHeld, ""},
        {sayLast, endLine(false, "cancelled")}},
       {"check", "cancel"},
       "cancelled",
       errorKind::cancelled},
      {"a cancel mid-write",
       {{say, kReady}, {order, ""}, {say, progressLine()}, {cancel, ""}, {sayLast, endLine(false, kCancelledWrite)}},
       {"write", "cancel"},
       kCancelledWrite,
       errorKind::cancelled,
       1},
      // The writer outlives its tray: a quit mid-write sends no cancel, and the write returns without waiting
      // for the writer's end, which never comes.
      {"the tray quitting mid-write",
       {{say, kReady}, {order, ""}, {say, progressLine()}, {letGo, ""}},
       {"write"},
       "the tray quit while the disk writer was writing: the writer finishes the disk on its own",
       errorKind::failed,
       1},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto pipe = std::make_shared<scriptedPipe>();
    std::unique_ptr<diskWriter> writer =
        writerClient(3, std::make_unique<writerListener>(std::make_unique<scriptedListener>(pipe)),
                     std::make_unique<scriptedProcess>(pipe), nullptr);
    std::optional<Status> outcome;
    std::mutex outcomeMu;
    int progress = 0;
    std::thread writing;
    std::thread awaiting;
    auto startWrite = [&] {
      writing = std::thread([&] {
        Status got =
            writer->write(std::string(64, 'a'), [&](diskStep, int, std::int64_t, std::int64_t) { ++progress; });
        std::lock_guard lock(outcomeMu);
        outcome = std::move(got);
      });
    };
    for (const auto& s : r.steps) {
      switch (s.what) {
        case say:
        case sayLast: {
          std::unique_lock lock(pipe->mu);
          pipe->toTray.push_back(s.line);
          pipe->changed.notify_all();
          // Taken in: the reader has come back for the next line (or, after the end, has taken it).
          pipe->changed.wait(lock,
                             [&] { return pipe->toTray.empty() && (s.what == sayLast || pipe->readersWaiting > 0); });
          break;
        }
        case gone: {
          std::lock_guard lock(pipe->mu);
          pipe->closed = true;
          pipe->changed.notify_all();
          break;
        }
        case check: writer->checkKeptImage(); break;
        case awaitCheck: awaiting = std::thread([&] { writer->awaitKeptImageCheck({}); }); break;
        case awaitOver: awaiting.join(); break;
        case order: {
          startWrite();
          std::unique_lock lock(pipe->mu);
          pipe->changed.wait(lock, [&] { return std::ranges::find(pipe->fromTray, "write") != pipe->fromTray.end(); });
          break;
        }
        case orderHeld: startWrite(); break;
        case cancel: writer->cancel(); break;
        case letGo: {
          writer->letGo();
          // The connection is closed from the tray's side: the writer's end sees it go.
          std::lock_guard lock(pipe->mu);
          EXPECT_TRUE(pipe->shutDown);
          break;
        }
      }
    }
    writing.join();
    ASSERT_TRUE(outcome.has_value());
    if (r.text.empty()) {
      EXPECT_TRUE(*outcome) << outcome->error().text();
    } else {
      ASSERT_FALSE(*outcome);
      EXPECT_EQ(outcome->error().text(), r.text);
      EXPECT_EQ(outcome->error().kind(), r.kind);
    }
    EXPECT_TRUE(writer->ended());
    writer.reset();
    EXPECT_EQ(pipe->fromTray, r.sent);
    EXPECT_EQ(progress, r.progress);
  }
}

}  // namespace
}  // namespace kelvo
