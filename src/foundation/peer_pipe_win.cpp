// The peer connection, Windows body: a named pipe of a random name; GetNamedPipeClient/ServerProcessId name the peer.
#include <windows.h>
#include <tlhelp32.h>

#include <array>
#include <expected>

#include "foundation/account_win.h"
#include "foundation/crypto.h"
#include "foundation/format.h"
#include "foundation/peer_pipe.h"
#include "foundation/scoped_handle_win.h"
#include "foundation/wide_text.h"

namespace kelvo {

namespace {

std::string pipePrefix(std::string_view kind) { return "\\\\.\\pipe\\kelvo-" + std::string(kind) + "-"; }

Error winError(std::string_view what, DWORD code) { return errorf("%s: %s", what, systemErrorText(code)); }

// One overlapped operation, waited for to its end: the handle is overlapped so that the wait for the
// client can be given up.
// The bytes moved, or the system error code.
std::expected<DWORD, DWORD> waitForOperation(HANDLE pipe, OVERLAPPED& ov, BOOL started) {
  if (!started) {
    const DWORD err = GetLastError();
    if (err != ERROR_IO_PENDING) return std::unexpected(err);
  }
  DWORD n = 0;
  if (!GetOverlappedResult(pipe, &ov, &n, TRUE)) return std::unexpected(GetLastError());
  return n;
}

class pipeConnection final : public peerConnection {
 public:
  pipeConnection(fileHandle pipe, std::size_t limit)
      : pipe_(std::move(pipe)), event_(CreateEventW(nullptr, TRUE, FALSE, nullptr)), limit_(limit) {}

  Status send(std::string_view line) override {
    std::string data(line);
    data += '\n';
    std::size_t done = 0;
    while (done < data.size()) {
      OVERLAPPED ov = fresh();
      auto n = waitForOperation(
          pipe_.get(), ov,
          WriteFile(pipe_.get(), data.data() + done, static_cast<DWORD>(data.size() - done), nullptr, &ov));
      if (!n) return fail(winError("send", n.error()));
      done += *n;
    }
    return {};
  }

  Result<std::optional<std::string>> receive() override {
    for (;;) {
      auto line = takeLine(buffer_, limit_);
      if (!line || *line) return line;
      char piece[4096];
      OVERLAPPED ov = fresh();
      auto n = waitForOperation(pipe_.get(), ov, ReadFile(pipe_.get(), piece, sizeof piece, nullptr, &ov));
      if (!n) {
        if (n.error() == ERROR_BROKEN_PIPE || n.error() == ERROR_PIPE_NOT_CONNECTED)
          return std::optional<std::string>();
        return fail(winError("receive", n.error()));
      }
      buffer_.append(piece, *n);
    }
  }

 private:
  OVERLAPPED fresh() {
    ResetEvent(event_.get());
    OVERLAPPED ov{};
    ov.hEvent = event_.get();
    return ov;
  }

  fileHandle pipe_;
  kernelHandle event_;
  std::size_t limit_;
  std::string buffer_;
};

class pipeListener final : public peerListener {
 public:
  pipeListener(std::string name, fileHandle pipe, std::size_t limit)
      : name_(std::move(name)), pipe_(std::move(pipe)), limit_(limit) {}

  const std::string& name() const override { return name_; }

  Result<std::unique_ptr<peerConnection>> accept(std::uint32_t peer, const std::function<bool()>& giveUp) override {
    if (!pipe_) return fail("the pipe is already taken");
    const kernelHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    for (;;) {
      OVERLAPPED ov{};
      ov.hEvent = event.get();
      ResetEvent(event.get());
      DWORD err = ConnectNamedPipe(pipe_.get(), &ov) ? ERROR_SUCCESS : GetLastError();
      if (err == ERROR_IO_PENDING) {
        while (WaitForSingleObject(event.get(), 100) == WAIT_TIMEOUT) {
          if (giveUp && giveUp()) {
            CancelIoEx(pipe_.get(), &ov);
            DWORD n = 0;
            GetOverlappedResult(pipe_.get(), &ov, &n, TRUE);  // the cancel has landed: ov may go
            return fail("the process that was started did not connect");
          }
        }
        DWORD n = 0;
        err = GetOverlappedResult(pipe_.get(), &ov, &n, TRUE) ? ERROR_SUCCESS : GetLastError();
      }
      if (err == ERROR_NO_DATA || err == ERROR_BROKEN_PIPE) {
        // A client came and went (one hung up on just now): the instance is freed for the next, after a
        // pause so that a client that keeps coming back cannot make this spin.
        DisconnectNamedPipe(pipe_.get());
        if (giveUp && giveUp()) return fail("the process that was started did not connect");
        Sleep(100);
        continue;
      }
      if (err != ERROR_SUCCESS && err != ERROR_PIPE_CONNECTED) return fail(winError("wait for the connection", err));
      ULONG client = 0;
      if (GetNamedPipeClientProcessId(pipe_.get(), &client) && client == peer)
        return std::make_unique<pipeConnection>(std::move(pipe_), limit_);
      // Another process of this user came first: it is hung up on, and the instance waits again.
      DisconnectNamedPipe(pipe_.get());
      if (giveUp && giveUp()) return fail("the process that was started did not connect");
    }
  }

 private:
  std::string name_;
  fileHandle pipe_;
  std::size_t limit_;
};

}  // namespace

Result<std::unique_ptr<peerListener>> listenForPeer(std::string_view kind, std::size_t lineLimit) {
  std::array<std::uint8_t, 16> random{};
  if (auto ok = randomBytes(random); !ok) return std::unexpected(ok.error());
  const std::string name = pipePrefix(kind) + hexLower(random);
  auto security = userAndAdministratorsOnly();
  if (!security) return fail(Error::wrap("pipe: ", security.error()));
  // CreateNamedPipeW fails with INVALID_HANDLE_VALUE, as CreateFileW does.
  fileHandle pipe(CreateNamedPipeW(toWide(name).c_str(),
                                   PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE | FILE_FLAG_OVERLAPPED,
                                   PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
                                   64 * 1024, 64 * 1024, 0, security->get()));
  if (!pipe) return fail(winError("create the pipe", GetLastError()));
  return std::make_unique<pipeListener>(name, std::move(pipe), lineLimit);
}

Result<std::unique_ptr<peerConnection>> connectToParent(const std::string& name, std::string_view kind,
                                                        std::size_t lineLimit) {
  // Only a pipe of this computer of the listener's own kind: never a server's, never another file.
  const std::string prefix = pipePrefix(kind);
  if (!name.starts_with(prefix) || name.find_first_of("/\\", prefix.size()) != std::string::npos)
    return fail(errorf("connect to %s: not a connection of this program", name));
  const std::wstring wide = toWide(name);
  fileHandle pipe;
  for (int tries = 0;; ++tries) {
    // Identification only: whoever holds the pipe's other end cannot act with this (elevated) token.
    pipe.reset(CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
    if (pipe) break;
    const DWORD err = GetLastError();
    if (err != ERROR_PIPE_BUSY || tries >= 10) return fail(winError(formatText("connect to %s", name), err));
    WaitNamedPipeW(wide.c_str(), 500);
  }
  ULONG server = 0;
  if (!GetNamedPipeServerProcessId(pipe.get(), &server) || server != parentProcessID())
    return fail(errorf("connect to %s: the process listening there did not start this one", name));
  return std::make_unique<pipeConnection>(std::move(pipe), lineLimit);
}

std::optional<std::uint32_t> parentProcessID() {
  // CreateToolhelp32Snapshot fails with INVALID_HANDLE_VALUE, as CreateFileW does.
  const fileHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) return std::nullopt;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  const DWORD self = GetCurrentProcessId();
  for (BOOL more = Process32FirstW(snapshot.get(), &entry); more; more = Process32NextW(snapshot.get(), &entry))
    if (entry.th32ProcessID == self) return entry.th32ParentProcessID;
  return std::nullopt;
}

}  // namespace kelvo
