// Serving HTTP on the loopback listener within fixed bounds: one polling thread reads requests until
// they are complete, a fixed pool of workers answers them.
#include "webui/request_gate.h"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <thread>
#include <vector>

namespace kelvo {

namespace {

using clock = std::chrono::steady_clock;

// Sends all of `bytes` on a non-blocking socket, waiting for room until `deadline` or until the gate stops.
bool sendAll(socketHandle s, std::string_view bytes, clock::time_point deadline, const std::atomic<bool>& stopping) {
  while (!bytes.empty()) {
    long n = sendSome(s, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < -1) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
    if (left.count() <= 0 || stopping) return false;
    std::vector<pollEntry> one{{.socket = s, .wantWrite = true}};
    if (!pollSockets(one, std::min(left, std::chrono::milliseconds(100)))) return false;
  }
  return true;
}

// What one peer holds: its connections still sending their request, and the bytes of its requests
// (buffered here, waiting for a worker or being answered).
struct peerShare {
  std::atomic<size_t> open{0};
  std::atomic<size_t> buffered{0};
};

// A connection's place among its peer's open connections, given back when the connection goes.
class peerSlot {
 public:
  peerSlot() = default;
  explicit peerSlot(std::shared_ptr<peerShare> share) : share_(std::move(share)) { ++share_->open; }
  ~peerSlot() { leave(); }
  peerSlot(peerSlot&& o) noexcept : share_(std::move(o.share_)) {}
  peerSlot& operator=(peerSlot&& o) noexcept {
    if (this != &o) {
      leave();
      share_ = std::move(o.share_);
    }
    return *this;
  }
  peerSlot(const peerSlot&) = delete;
  peerSlot& operator=(const peerSlot&) = delete;

  const std::shared_ptr<peerShare>& share() const { return share_; }

 private:
  void leave() {
    if (share_) --share_->open;
  }
  std::shared_ptr<peerShare> share_;
};

struct connection {
  socketOwner socket;
  connectionPorts ports;
  peerSlot peer;
  std::string buffered;
  clock::time_point deadline;
  bool headArrived = false;
  bool continueSent = false;
  // After a refusal: the answer still to send, then whatever the client still sends is read and
  // dropped until it stops or the deadline passes, so the answer is not lost to a reset.
  bool refusing = false;
  std::string answer;
  bool sendingShut = false;
  size_t length = 0;  // once complete: the request's head and body
};

}  // namespace

class requestGate::gate {
 public:
  gate(socketOwner listener, socketOwner wake, requestLimits limits, answerFn answer, admitFn admit,
       std::string headers)
      : listener_(std::move(listener)),
        wake_(std::move(wake)),
        limits_(limits),
        answer_(std::move(answer)),
        admit_(std::move(admit)),
        headers_(std::move(headers)),
        workers_(limits.workers, limits.queued) {}

  // Serves until signalStop().
  void run() {
    std::vector<pollEntry> entries;
    while (!stopping_) {
      entries.clear();
      const bool roomForMore = open_.size() < limits_.connections;
      // At the mark, the listener is not polled: new connections are left waiting in the backlog.
      entries.push_back({.socket = listener_.get(), .wantRead = roomForMore});
      entries.push_back({.socket = wake_.get(), .wantRead = true});
      const bool canBuffer = buffered_.load() < limits_.bufferedBytes;
      bool paused = !canBuffer;
      auto wake = clock::now() + std::chrono::seconds(60);
      for (const auto& c : open_) {
        // A peer at its share of the buffer waits; the others read on.
        const bool peerCanBuffer = c.peer.share()->buffered.load() < limits_.bufferedBytesPerPeer;
        paused = paused || !peerCanBuffer;
        entries.push_back({.socket = c.socket.get(),
                           .wantRead = c.refusing || (canBuffer && peerCanBuffer),
                           .wantWrite = !c.answer.empty()});
        wake = std::min(wake, c.deadline);
      }
      // Bytes held by workers are given back without a wake-up: look again soon.
      if (paused) wake = std::min(wake, clock::now() + std::chrono::milliseconds(100));
      auto timeout = std::chrono::duration_cast<std::chrono::milliseconds>(wake - clock::now());
      if (!pollSockets(entries, std::clamp(timeout, std::chrono::milliseconds(0), std::chrono::milliseconds(60'000)))) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      if (entries[1].readable) drainWake();
      if (stopping_) break;
      const auto now = clock::now();
      std::vector<connection> complete;
      // Connections are visited from the back so that removing one keeps the others' positions. One
      // that is done is closed as it is dropped.
      for (size_t i = open_.size(); i-- > 0;) {
        const progress p = serviceConnection(open_[i], entries[i + kFirstConnection], now);
        if (p == progress::reading) continue;
        if (p == progress::complete)
          complete.push_back(std::move(open_[i]));
        else
          release(open_[i]);
        open_[i] = std::move(open_.back());
        open_.pop_back();
      }
      if (!complete.empty()) admitAndHandOver(complete, now);
      if (entries[0].readable) acceptWaiting(now);
    }
  }

  // Ends run() (from another thread) and every wait of the workers for room to send.
  void signalStop() {
    stopping_ = true;
    static constexpr char kPoke = 1;
    sendSome(wake_.get(), &kPoke, 1);
  }

  // Once run() has ended: no more connections, then the workers finish what they hold and end.
  void closeAll() {
    listener_.reset();
    for (auto& c : open_) release(c);
    open_.clear();
    workers_.shutdown();
    wake_.reset();
  }

 private:
  // In the poll: the listener, the wake socket, then the open connections.
  static constexpr size_t kFirstConnection = 2;

  void drainWake() {
    char sink[64];
    while (receiveSome(wake_.get(), sink, sizeof sink) > 0) {
    }
  }

  enum class progress { reading, complete, done };

  // Takes in the connections waiting, and keeps those whose other end the admit function names as
  // served, within their peer's share of the slots; the others are closed before a byte of theirs is
  // read, so another account's connections take neither a slot nor buffer.
  void acceptWaiting(clock::time_point now) {
    std::vector<socketOwner> taken;
    std::vector<connectionPorts> ports;
    while (taken.size() < 64 && open_.size() + taken.size() < limits_.connections) {
      socketOwner s = acceptConnection(listener_.get());
      if (!s) break;
      ports.push_back(portsOf(s.get()));
      taken.push_back(std::move(s));
    }
    if (taken.empty()) return;
    const std::vector<peerCheck> verdicts = admit_(ports);
    for (size_t i = 0; i < taken.size(); ++i) {
      if (i >= verdicts.size() || !verdicts[i].thisUser) continue;  // closed as `taken` goes
      std::shared_ptr<peerShare>& share = peers_[verdicts[i].owner];
      if (!share) share = std::make_shared<peerShare>();
      if (share->open.load() >= limits_.connectionsPerPeer) continue;
      connection c;
      c.ports = ports[i];
      c.socket = std::move(taken[i]);
      c.peer = peerSlot(share);
      c.deadline = now + limits_.requestTime;
      open_.push_back(std::move(c));
    }
    // A peer with nothing left here or with the workers is forgotten.
    std::erase_if(peers_, [](const auto& peer) { return peer.second.use_count() == 1; });
  }

  // The owner is asked again once the request is complete, all of this round's at once: a client
  // waiting for its answer is still connected, and one that has closed (its end a TIME_WAIT row, or
  // handed to another process) is not answered.
  void admitAndHandOver(std::vector<connection>& complete, clock::time_point now) {
    std::vector<connectionPorts> ports;
    ports.reserve(complete.size());
    for (const auto& c : complete) ports.push_back(c.ports);
    const std::vector<peerCheck> admitted = admit_(ports);
    for (size_t i = 0; i < complete.size(); ++i) {
      connection& c = complete[i];
      if (i >= admitted.size() || !admitted[i].thisUser) {  // closed unanswered
        release(c);
        c.socket.reset();
      } else if (handOver(c, c.length, now)) {
        open_.push_back(std::move(c));  // refused as busy: the answer still goes out from here
      }
    }
  }

  // Reads, frames, refuses or finds the request complete.
  progress serviceConnection(connection& c, const pollEntry& ready, clock::time_point now) {
    if (c.refusing) return serviceRefusal(c, ready, now) ? progress::reading : progress::done;
    if (ready.readable) {
      char chunk[16 * 1024];
      const size_t cap = limits_.headBytes + limits_.body + 1;
      size_t room = std::min(sizeof chunk, cap - std::min(cap, c.buffered.size()));
      long n = room == 0 ? -1 : receiveSome(c.socket.get(), chunk, room);
      if (n == 0 || n < -1) return progress::done;
      if (n > 0) {
        c.buffered.append(chunk, static_cast<size_t>(n));
        hold(*c.peer.share(), static_cast<size_t>(n));
        requestFrame f = frameRequest(c.buffered, limits_);
        if (f.is == requestFrame::state::refused) return startRefusal(c, f.status, f.reason, now);
        if (f.is == requestFrame::state::complete) {
          c.length = f.length;
          return progress::complete;
        }
        if (f.headLength > 0 && !c.headArrived) {
          c.headArrived = true;
          c.deadline = now + limits_.requestTime;
        }
        if (f.expectsContinue && !c.continueSent) {
          c.continueSent = true;
          c.answer = "HTTP/1.1 100 Continue\r\n\r\n";
        }
      }
    }
    if (!c.answer.empty() && ready.writable) flush(c);
    if (now >= c.deadline) {
      if (c.buffered.empty()) return progress::done;  // never said anything: nothing to answer
      return startRefusal(c, 408, "request timeout", now);
    }
    return progress::reading;
  }

  bool serviceRefusal(connection& c, const pollEntry& ready, clock::time_point now) {
    if (!c.answer.empty() && ready.writable && !flush(c)) return false;
    if (c.answer.empty() && !c.sendingShut) {
      shutdownSending(c.socket.get());
      c.sendingShut = true;
    }
    if (ready.readable) {
      char sink[16 * 1024];
      long n = receiveSome(c.socket.get(), sink, sizeof sink);
      if (n == 0 || n < -1) return false;
    }
    return now < c.deadline;
  }

  bool flush(connection& c) {
    long n = sendSome(c.socket.get(), c.answer.data(), c.answer.size());
    if (n < -1) return false;
    if (n > 0) c.answer.erase(0, static_cast<size_t>(n));
    return true;
  }

  progress startRefusal(connection& c, int status, std::string_view reason, clock::time_point now) {
    release(c);
    c.refusing = true;
    c.answer = refusalAnswer(status, reason, headers_);
    c.deadline = now + std::chrono::seconds(5);
    flush(c);
    return progress::reading;
  }

  // True when the connection stays here, refused.
  bool handOver(connection& c, size_t length, clock::time_point now) {
    // Anything sent after the request is not read: the answer closes the connection.
    const std::shared_ptr<peerShare> share = c.peer.share();
    giveBack(*share, c.buffered.size() - length);
    auto request = std::make_shared<std::string>(std::move(c.buffered));
    c.buffered.clear();
    request->resize(length);
    // Shared only because the pool's jobs must be copyable: one job holds it.
    auto owned = std::make_shared<socketOwner>(std::move(c.socket));
    connectionPorts ports = c.ports;
    bool queued = workers_.enqueue([this, owned, ports, request, share] {
      if (!stopping_) {
        std::string answer = answer_(*request, ports);
        sendAll(owned->get(), answer, clock::now() + limits_.requestTime, stopping_);
      }
      shutdownSending(owned->get());
      owned->reset();
      giveBack(*share, request->size());
    });
    if (!queued) {
      c.socket = std::move(*owned);
      giveBack(*share, length);
      startRefusal(c, 503, "server busy", now);
      return true;
    }
    return false;  // the worker owns the socket now
  }

  void release(connection& c) {
    giveBack(*c.peer.share(), c.buffered.size());
    c.buffered.clear();
    c.buffered.shrink_to_fit();
  }

  // Counts request bytes held for a peer, and gives them back.
  void hold(peerShare& share, size_t n) {
    buffered_ += n;
    share.buffered += n;
  }
  void giveBack(peerShare& share, size_t n) {
    buffered_ -= n;
    share.buffered -= n;
  }

  socketOwner listener_;
  socketOwner wake_;
  requestLimits limits_;
  answerFn answer_;
  admitFn admit_;
  std::string headers_;
  httplib::ThreadPool workers_;
  std::vector<connection> open_;
  // The peers of the connections open here or with the workers (the polling thread's alone).
  std::map<std::uint64_t, std::shared_ptr<peerShare>> peers_;
  std::atomic<size_t> buffered_{0};
  std::atomic<bool> stopping_{false};
};

Result<std::unique_ptr<requestGate>> requestGate::start(socketOwner listener, requestLimits limits, answerFn answer,
                                                        admitFn admit, std::string headers) {
  auto wake = openWakeSocket();
  if (!wake) return fail(Error::wrap("local server: ", wake.error()));
  std::unique_ptr<gate> g;
  try {
    // Should the gate not be made, the sockets are closed all the same, by whichever owner holds them.
    g = std::make_unique<gate>(std::move(listener), std::move(*wake), limits, std::move(answer), std::move(admit),
                               std::move(headers));
  } catch (const std::exception& e) {
    return fail(std::string("local server: cannot start its threads: ") + e.what());
  }
  std::unique_ptr<requestGate> served(new requestGate(std::move(g)));
  try {
    served->polling_ = std::thread([g = served->gate_.get()] { g->run(); });
  } catch (const std::exception& e) {
    served->gate_->closeAll();
    served->gate_.reset();
    return fail(std::string("local server: cannot start its threads: ") + e.what());
  }
  return served;
}

requestGate::requestGate(std::unique_ptr<gate> g) : gate_(std::move(g)) {}

requestGate::~requestGate() { stop(); }

void requestGate::stop() {
  if (!gate_) return;
  gate_->signalStop();
  if (polling_.joinable()) polling_.join();
  gate_->closeAll();
  gate_.reset();
}

}  // namespace kelvo
