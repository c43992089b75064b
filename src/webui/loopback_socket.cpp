// The platform-independent part of the loopback sockets: which TCP table row is the client's end,
// and the test seam for the owner check.
#include "webui/loopback_socket.h"

#include <mutex>

namespace kelvo {

namespace {

constexpr std::uint32_t kLoopback = 0x7F000001;  // 127.0.0.1

std::mutex sourceMu;
std::function<std::vector<tcpOwnerRow>()> tableOverride;
std::function<bool(std::uint64_t)> verdictOverride;

}  // namespace

// Defined by the platform body: the system's TCP table, and whether an owner is this user.
std::vector<tcpOwnerRow> systemTcpTable();
bool ownerIsCurrentUser(std::uint64_t owner);

std::optional<std::uint64_t> clientOwner(const std::vector<tcpOwnerRow>& table, const connectionPorts& ports) {
  std::optional<std::uint64_t> found;
  for (const auto& row : table) {
    // The client's end: its own port is the connection's remote port, and it points at this server.
    if (row.localAddr != kLoopback || row.remoteAddr != kLoopback) continue;
    if (row.localPort != ports.remote || row.remotePort != ports.local) continue;
    if (found && *found != row.owner) return std::nullopt;  // ambiguous: trust neither
    found = row.owner;
  }
  return found;
}

std::vector<bool> peersAreThisUser(const std::vector<connectionPorts>& connections) {
  std::vector<bool> verdicts(connections.size(), false);
  if (connections.empty()) return verdicts;
  std::function<std::vector<tcpOwnerRow>()> table;
  std::function<bool(std::uint64_t)> verdict;
  {
    std::lock_guard lock(sourceMu);
    table = tableOverride;
    verdict = verdictOverride;
  }
  const std::vector<tcpOwnerRow> rows = table ? table() : systemTcpTable();
  for (size_t i = 0; i < connections.size(); ++i) {
    const connectionPorts& ports = connections[i];
    if (ports.local == 0 || ports.remote == 0) continue;
    auto owner = clientOwner(rows, ports);
    if (owner) verdicts[i] = verdict ? verdict(*owner) : ownerIsCurrentUser(*owner);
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
