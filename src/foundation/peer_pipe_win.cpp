// The peer connection, Windows body: a named pipe of a random name, overlapped on both ends;
// GetNamedPipeClient/ServerProcessId name the peer.
#include <windows.h>
#include <tlhelp32.h>

#include <array>
#include <atomic>
#include <mutex>

#include "foundation/account_win.h"
#include "foundation/crypto.h"
#include "foundation/format.h"
#include "foundation/peer_pipe.h"
#include "foundation/unique_handle_win.h"
#include "foundation/wide_text.h"

namespace kelvo {

namespace {

std::string pipePrefix(std::string_view kind) { return "\\\\.\\pipe\\kelvo-" + std::string(kind) + "-"; }

Error winError(std::string_view what, DWORD code) { return errorf("%s: %s", what, systemErrorText(code)); }

// An OVERLAPPED with its own manual-reset event, for one operation at a time.
struct overlappedOp {
  overlappedOp() : event(CreateEventW(nullptr, TRUE, FALSE, nullptr)) { ov.hEvent = event.get(); }
  void reset() {
    HANDLE e = ov.hEvent;
    ov = OVERLAPPED{};
    ov.hEvent = e;
    ResetEvent(e);
  }
  kernelHandle event;
  OVERLAPPED ov{};
};

class pipeConnection final : public peerConnection {
 public:
  pipeConnection(fileHandle pipe, std::size_t limit) : pipe_(std::move(pipe)), limit_(limit) {}
  ~pipeConnection() override {
    // No operation may still point at this object's OVERLAPPEDs when they go.
    CancelIoEx(pipe_.get(), nullptr);
  }

  Status send(std::string_view line) override {
    std::string data(line);
    data += '\n';
    std::lock_guard lock(sendMu_);
    std::size_t done = 0;
    while (done < data.size()) {
      if (closed_) return fail("send: the connection is closed");
      write_.reset();
      DWORD n = 0;
      const DWORD want = static_cast<DWORD>(data.size() - done);
      if (!WriteFile(pipe_.get(), data.data() + done, want, nullptr, &write_.ov)) {
        DWORD err = GetLastError();
        if (err != ERROR_IO_PENDING) return fail(winError("send", err));
      }
      if (!GetOverlappedResult(pipe_.get(), &write_.ov, &n, TRUE)) return fail(winError("send", GetLastError()));
      done += n;
    }
    return {};
  }

  Result<std::optional<std::string>> receive() override {
    for (;;) {
      auto line = takeLine(buffer_, limit_);
      if (!line || *line) return line;
      if (closed_) return std::optional<std::string>();
      char piece[4096];
      read_.reset();
      DWORD n = 0;
      if (!ReadFile(pipe_.get(), piece, sizeof piece, nullptr, &read_.ov)) {
        DWORD err = GetLastError();
        if (err == ERROR_BROKEN_PIPE || err == ERROR_PIPE_NOT_CONNECTED) return std::optional<std::string>();
        if (err != ERROR_IO_PENDING) return fail(winError("receive", err));
      }
      // Waits in short steps, so that shutdown from another thread is seen even when it came first.
      while (WaitForSingleObject(read_.ov.hEvent, 100) == WAIT_TIMEOUT) {
        if (closed_) CancelIoEx(pipe_.get(), &read_.ov);
      }
      if (!GetOverlappedResult(pipe_.get(), &read_.ov, &n, TRUE)) {
        DWORD err = GetLastError();
        if (err == ERROR_BROKEN_PIPE || err == ERROR_OPERATION_ABORTED || err == ERROR_PIPE_NOT_CONNECTED)
          return std::optional<std::string>();
        return fail(winError("receive", err));
      }
      buffer_.append(piece, n);
    }
  }

  void shutdown() override { closed_ = true; }

  std::optional<std::uint32_t> peerUser() const override { return std::nullopt; }

 private:
  fileHandle pipe_;
  std::size_t limit_;
  std::mutex sendMu_;
  overlappedOp write_;
  overlappedOp read_;
  std::string buffer_;
  std::atomic<bool> closed_{false};
};

class pipeListener final : public peerListener {
 public:
  pipeListener(std::string name, fileHandle pipe, std::size_t limit, const awaitedPeer& awaited)
      : name_(std::move(name)),
        pipe_(std::move(pipe)),
        limit_(limit),
        peerName_(awaited.name),
        refuseOthers_(awaited.refuseOthers) {}

  const std::string& name() const override { return name_; }

  Result<std::unique_ptr<peerConnection>> accept(std::uint32_t peer, const std::function<bool()>& giveUp) override {
    if (!pipe_) return fail("the pipe is already taken");
    const std::string notConnected = formatText("%s did not connect", peerName_);
    overlappedOp op;
    for (;;) {
      op.reset();
      DWORD err = ConnectNamedPipe(pipe_.get(), &op.ov) ? ERROR_SUCCESS : GetLastError();
      if (err == ERROR_IO_PENDING) {
        while (WaitForSingleObject(op.ov.hEvent, 100) == WAIT_TIMEOUT) {
          if (giveUp && giveUp()) {
            CancelIoEx(pipe_.get(), &op.ov);
            DWORD n = 0;
            GetOverlappedResult(pipe_.get(), &op.ov, &n, TRUE);  // the cancel has landed: op may go
            return fail(notConnected);
          }
        }
        DWORD n = 0;
        err = GetOverlappedResult(pipe_.get(), &op.ov, &n, TRUE) ? ERROR_SUCCESS : GetLastError();
      }
      // A client that connected, wrote and closed its end before this wait began (a peer that says one
      // thing and exits can be that quick) leaves the instance closing: what it wrote is still there to
      // read until the instance is disconnected, so the awaited one is heard like one that stayed.
      const bool cameAndWent = err == ERROR_NO_DATA || err == ERROR_BROKEN_PIPE;
      if (err != ERROR_SUCCESS && err != ERROR_PIPE_CONNECTED && !cameAndWent)
        return fail(winError("wait for the connection", err));
      // The pipe's access list lets in any process of this user: the one connected must be the awaited one.
      ULONG client = 0;
      const bool named = GetNamedPipeClientProcessId(pipe_.get(), &client) != 0;
      if (!named && !cameAndWent) return fail(winError("the other end's process", GetLastError()));
      if (named && client == peer) return std::make_unique<pipeConnection>(std::move(pipe_), limit_);
      if (!named && refuseOthers_) {
        pipe_ = fileHandle();
        return fail(winError("wait for the connection", err));
      }
      if (cameAndWent && !refuseOthers_) {
        // Another client came and went: the instance is freed for the next, after a pause so that a
        // client that keeps coming back cannot make this spin.
        DisconnectNamedPipe(pipe_.get());
        if (giveUp && giveUp()) return fail(notConnected);
        Sleep(100);
        continue;
      }
      DisconnectNamedPipe(pipe_.get());
      if (refuseOthers_) {
        pipe_ = fileHandle();
        return fail(wrongPeerText(peerName_, client, peer));
      }
      // Another process of this user came first: it is hung up on, and the instance waits again.
      if (giveUp && giveUp()) return fail(notConnected);
    }
  }

 private:
  std::string name_;
  fileHandle pipe_;
  std::size_t limit_;
  std::string peerName_;
  bool refuseOthers_;
};

}  // namespace

Result<std::unique_ptr<peerListener>> listenForPeer(std::string_view kind, std::size_t lineLimit,
                                                    const awaitedPeer& awaited) {
  std::array<std::uint8_t, 16> random{};
  if (auto ok = randomBytes(random); !ok) return fail(ok.error());
  const std::string name = pipePrefix(kind) + hexLower(random);
  auto security = userAndAdministratorsOnly();
  if (!security) return fail(Error::wrap("pipe: ", security.error()));
  // CreateNamedPipeW fails with INVALID_HANDLE_VALUE, as CreateFileW does.
  fileHandle pipe(CreateNamedPipeW(toWide(name).c_str(),
                                   PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE | FILE_FLAG_OVERLAPPED,
                                   PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
                                   64 * 1024, 64 * 1024, 0, security->get()));
  if (!pipe) return fail(winError("create the pipe", GetLastError()));
  return std::make_unique<pipeListener>(name, std::move(pipe), lineLimit, awaited);
}

Result<std::unique_ptr<peerConnection>> connectToPeer(const std::string& name, std::string_view kind,
                                                      std::size_t lineLimit, std::uint32_t listener,
                                                      std::string_view listenerName) {
  // Only a pipe of this computer of the listener's own kind: never a server's, never another file.
  const std::string prefix = pipePrefix(kind);
  if (!name.starts_with(prefix) || name.find_first_of("/\\", prefix.size()) != std::string::npos)
    return fail(errorf("connect to %s: not a %s pipe of this computer", name, kind));
  const std::wstring wide = toWide(name);
  for (int tries = 0;; ++tries) {
    // Identification only: whoever holds the pipe's other end cannot act with this (elevated) token.
    fileHandle pipe(CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
    if (pipe) {
      // A process of the listener's user could have made a pipe of that name before the listener did.
      ULONG server = 0;
      if (!GetNamedPipeServerProcessId(pipe.get(), &server))
        return fail(winError(formatText("connect to %s: the other end's process", name), GetLastError()));
      if (server != listener)
        return fail(errorf("connect to %s: %s", name, wrongPeerText(listenerName, server, listener)));
      return std::make_unique<pipeConnection>(std::move(pipe), lineLimit);
    }
    const DWORD err = GetLastError();
    if (err != ERROR_PIPE_BUSY || tries >= 10) return fail(winError(formatText("connect to %s", name), err));
    WaitNamedPipeW(wide.c_str(), 500);
  }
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
