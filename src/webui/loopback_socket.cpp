// The platform-independent part of the loopback sockets: which TCP table row is the client's end,
// and the test seam for the owner check.
#include "webui/loopback_socket.h"

#include <chrono>
#include <mutex>
#include <thread>

namespace kelvo {

namespace {

constexpr std::uint32_t kLoopback = 0x7F000001;  // 127.0.0.1

std::mutex sourceMu;
std::function<std::vector<tcpOwnerRow>()> tableOverride;
std::function<bool(std::uint64_t)> verdictOverride;

}  // namespace

// Defined by the platform body: the system's TCP rows for the client ends of `connections` (the
// whole table where the system gives only that), and whether an owner is this user.
std::vector<tcpOwnerRow> systemTcpRows(const std::vector<connectionPorts>& connections);
bool ownerIsCurrentUser(std::uint64_t owner);

std::optional<std::uint64_t> liveOwner(const tcpOwnerRow& row) {
  if (!row.attached || (row.state != tcpState::established && row.state != tcpState::closeWait)) return std::nullopt;
  return row.owner;
}

std::optional<std::uint64_t> clientOwner(const std::vector<tcpOwnerRow>& table, const connectionPorts& ports) {
  std::optional<std::uint64_t> found;
  for (const auto& row : table) {
    // The client's end: its own port is the connection's remote port, and it points at this server.
    if (row.localAddr != kLoopback || row.remoteAddr != kLoopback) continue;
    if (row.localPort != ports.remote || row.remotePort != ports.local) continue;
    // A row whose socket is gone says nothing of who holds the connection now.
    const auto owner = liveOwner(row);
    if (!owner) continue;
    if (found && *found != *owner) return std::nullopt;  // ambiguous: trust neither
    found = owner;
  }
  return found;
}

std::vector<peerCheck> checkPeers(const std::vector<connectionPorts>& connections) {
  std::vector<peerCheck> verdicts(connections.size());
  if (connections.empty()) return verdicts;
  std::function<std::vector<tcpOwnerRow>()> table;
  std::function<bool(std::uint64_t)> verdict;
  {
    std::lock_guard lock(sourceMu);
    table = tableOverride;
    verdict = verdictOverride;
  }
  // A connection just accepted may not have its owner in the system's table yet (Wine fills the table
  // from the host's and finds a new socket's process a moment later): those without one are looked up
  // again a few times, briefly, before they count as unknown.
  std::vector<size_t> pending;
  for (size_t i = 0; i < connections.size(); ++i)
    if (connections[i].local != 0 && connections[i].remote != 0) pending.push_back(i);
  for (int attempt = 0; !pending.empty(); ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20 * attempt));
    std::vector<connectionPorts> asked;
    asked.reserve(pending.size());
    for (size_t i : pending) asked.push_back(connections[i]);
    const std::vector<tcpOwnerRow> rows = table ? table() : systemTcpRows(asked);
    std::vector<size_t> unknown;
    for (size_t i : pending) {
      auto owner = clientOwner(rows, connections[i]);
      if (!owner) {
        unknown.push_back(i);
        continue;
      }
      verdicts[i].owner = *owner;
      verdicts[i].thisUser = verdict ? verdict(*owner) : ownerIsCurrentUser(*owner);
    }
    if (table || attempt == 2) break;  // a test's table does not change by itself
    pending = std::move(unknown);
  }
  return verdicts;
}

void setTcpOwnerSourceForTesting(std::function<std::vector<tcpOwnerRow>()> table,
                                 std::function<bool(std::uint64_t owner)> ownerIsThisUser) {
  std::lock_guard lock(sourceMu);
  tableOverride = std::move(table);
  verdictOverride = std::move(ownerIsThisUser);
}

}  // namespace kelvo
