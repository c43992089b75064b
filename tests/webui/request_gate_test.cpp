// The request gate as its owner meets it: it serves on threads of its own until stopped, and
// stopping ends those threads and the connections still sending their request.
#include "webui/request_gate.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "raw_connection.h"
#include "test_support.h"

namespace kelvo {
namespace {

using namespace std::chrono_literals;
using testing::rawConnection;
using testing::systemThreadNumber;
using testing::threadEnded;

const std::string kAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";

std::vector<peerCheck> everyoneAdmitted(const std::vector<connectionPorts>& connections) {
  return std::vector<peerCheck>(connections.size(), peerCheck{.thisUser = true, .owner = 1});
}

// A gate serving a fresh loopback listener.
struct servedPort {
  std::unique_ptr<requestGate> gate;
  int port = 0;
};
servedPort serve(requestLimits limits, requestGate::answerFn answer, requestGate::admitFn admit = everyoneAdmitted) {
  servedPort served;
  auto listener = listenExclusive("127.0.0.1", served.port);
  EXPECT_TRUE(listener) << listener.error().text();
  if (!listener) return served;
  auto gate = requestGate::start(std::move(*listener), limits, std::move(answer), std::move(admit), "");
  EXPECT_TRUE(gate) << gate.error().text();
  if (gate) served.gate = std::move(*gate);
  return served;
}

// Whether a plain GET to the port is answered with the test's answer.
bool answered(int port) {
  httplib::Client cli("127.0.0.1", port);
  auto res = cli.Get("/");
  return res && res->status == 200 && res->body == "ok";
}

TEST(RequestGate, StopEndsThePollingThreadAndEveryWorker) {
  requestLimits limits;
  limits.workers = 3;
  std::mutex mu;
  std::condition_variable arrived;
  std::set<std::uint64_t> workers, pollers;
  auto answer = [&](std::string_view, const connectionPorts&) {
    std::unique_lock lock(mu);
    workers.insert(systemThreadNumber());
    arrived.notify_all();
    // Held until every worker has a request, so that each request is on a worker of its own.
    arrived.wait_for(lock, 20s, [&] { return workers.size() == 3; });
    return kAnswer;
  };
  auto admit = [&](const std::vector<connectionPorts>& connections) {
    std::lock_guard lock(mu);
    pollers.insert(systemThreadNumber());
    return everyoneAdmitted(connections);
  };
  servedPort served = serve(limits, answer, admit);
  ASSERT_TRUE(served.gate);

  std::atomic<int> answers{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 3; ++i) clients.emplace_back([&] { answers += answered(served.port); });
  for (auto& c : clients) c.join();
  EXPECT_EQ(answers, 3);
  ASSERT_EQ(workers.size(), 3u);
  ASSERT_EQ(pollers.size(), 1u);

  served.gate->stop();
  for (const auto& [who, threads] : {std::pair{"worker", workers}, {"polling thread", pollers}})
    for (std::uint64_t thread : threads) EXPECT_TRUE(threadEnded(thread, 5s)) << who << " " << thread << " still runs";
  EXPECT_FALSE(answered(served.port)) << "the port still takes connections";
}

TEST(RequestGate, StopClosesConnectionsStillSendingTheirRequest) {
  std::atomic<int> calls{0};
  servedPort served = serve({}, [&](std::string_view, const connectionPorts&) {
    ++calls;
    return kAnswer;
  });
  ASSERT_TRUE(served.gate);
  rawConnection halfway(served.port);
  ASSERT_TRUE(halfway.open());
  ASSERT_TRUE(halfway.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
  ASSERT_TRUE(answered(served.port));  // by now the gate has taken the first connection in too

  served.gate->stop();
  EXPECT_TRUE(halfway.closedUnanswered(5000));
  EXPECT_EQ(calls, 1);
}

TEST(RequestGate, ARequestAWorkerHasBegunIsAnsweredBeforeStopReturns) {
  std::atomic<bool> begun{false}, finished{false};
  servedPort served = serve({}, [&](std::string_view, const connectionPorts&) {
    begun = true;
    std::this_thread::sleep_for(300ms);
    finished = true;
    return kAnswer;
  });
  ASSERT_TRUE(served.gate);
  bool wasAnswered = false;
  std::thread client([&] { wasAnswered = answered(served.port); });
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!begun && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(begun);

  served.gate->stop();
  EXPECT_TRUE(finished) << "stop returned while a worker was still answering";
  client.join();
  EXPECT_TRUE(wasAnswered);
}

// Connections the owner check refuses are closed as they are accepted: nothing of theirs is read or
// answered, and they hold no slot.
TEST(RequestGate, ARefusedConnectionIsClosedAtAcceptBeforeAnythingIsRead) {
  requestLimits limits;
  limits.connections = 2;
  std::atomic<bool> refuse{true};
  std::atomic<int> asked{0}, answers{0};
  servedPort served = serve(
      limits,
      [&](std::string_view, const connectionPorts&) {
        ++answers;
        return kAnswer;
      },
      [&](const std::vector<connectionPorts>& connections) {
        asked += static_cast<int>(connections.size());
        return std::vector<peerCheck>(connections.size(), peerCheck{.thisUser = !refuse, .owner = 1});
      });
  ASSERT_TRUE(served.gate);
  std::vector<std::unique_ptr<rawConnection>> refused;
  for (int i = 0; i < 6; ++i) {
    refused.push_back(std::make_unique<rawConnection>(served.port));
    ASSERT_TRUE(refused.back()->open());
  }
  for (auto& c : refused) EXPECT_TRUE(c->closedUnanswered(5000));
  EXPECT_EQ(asked, 6) << "each connection asked about once, when accepted";
  refuse = false;
  EXPECT_TRUE(answered(served.port)) << "the refused connections took the slots";
  EXPECT_EQ(answers, 1);
}

// One peer at its share of the slots or of the buffer cannot keep another peer's request from being answered.
TEST(RequestGate, APeerHoldsNoMoreThanItsShare) {
  requestLimits limits;
  limits.connections = 8;
  limits.connectionsPerPeer = 4;
  limits.bufferedBytes = 256 << 10;
  limits.bufferedBytesPerPeer = 128 << 10;
  std::atomic<std::uint64_t> peer{1};
  std::atomic<int> admitted{0};
  servedPort served = serve(
      limits, [](std::string_view, const connectionPorts&) { return kAnswer; },
      [&](const std::vector<connectionPorts>& connections) {
        admitted += static_cast<int>(connections.size());
        return std::vector<peerCheck>(connections.size(), peerCheck{.thisUser = true, .owner = peer.load()});
      });
  ASSERT_TRUE(served.gate);
  const auto waitForAdmitted = [&](int count) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (admitted < count && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    return admitted >= count;
  };

  // Peer 1 opens six idle connections: four are kept, the two past its share are closed at once.
  std::vector<std::unique_ptr<rawConnection>> idle;
  for (int i = 0; i < 6; ++i) {
    idle.push_back(std::make_unique<rawConnection>(served.port));
    ASSERT_TRUE(idle.back()->open());
    ASSERT_TRUE(waitForAdmitted(i + 1));
  }
  int closed = 0;
  for (auto& c : idle) closed += c->closedUnanswered(300);
  EXPECT_EQ(closed, 2);
  // Peer 2 is served beside them, and peer 1 is not, while it holds its share.
  peer = 2;
  EXPECT_TRUE(answered(served.port));
  peer = 1;
  EXPECT_FALSE(answered(served.port));
  idle.clear();

  // Peer 1 sends bodies it never finishes, more than the whole buffer: it is held to its share, so
  // peer 2 is still read and answered.
  const std::string head = "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(512 << 10) + "\r\n\r\n";
  std::vector<std::unique_ptr<rawConnection>> filling;
  for (int i = 0; i < 3; ++i) {
    filling.push_back(std::make_unique<rawConnection>(served.port));
    ASSERT_TRUE(filling.back()->send(head + std::string(100 << 10, 'x')));
  }
  std::this_thread::sleep_for(300ms);
  peer = 2;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(answered(served.port));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

}  // namespace
}  // namespace kelvo
