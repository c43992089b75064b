// The request gate as its owner meets it: it serves on threads of its own until stopped, and
// stopping ends those threads and the connections still sending their request.
#include "webui/request_gate.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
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

std::vector<bool> everyoneAdmitted(const std::vector<connectionPorts>& connections) {
  return std::vector<bool>(connections.size(), true);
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

}  // namespace
}  // namespace kelvo
