// The tray-writer connection, Windows body: a named pipe of a random name, overlapped on both ends.
#include <windows.h>
#include <sddl.h>

#include <array>
#include <atomic>
#include <mutex>
#include <vector>

#include "foundation/crypto.h"
#include "foundation/format.h"
#include "foundation/scoped_handle_win.h"
#include "foundation/wide_text.h"
#include "writer/writer_channel.h"

namespace kelvo {

namespace {

constexpr const char* kPipePrefix = "\\\\.\\pipe\\kelvo-writer-";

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

class pipeChannel final : public writerChannel {
 public:
  explicit pipeChannel(fileHandle pipe) : pipe_(std::move(pipe)) {}
  ~pipeChannel() override {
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
      auto line = takeWriterLine(buffer_);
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
  std::mutex sendMu_;
  overlappedOp write_;
  overlappedOp read_;
  std::string buffer_;
  std::atomic<bool> closed_{false};
};

// The string SID of this process's user, for the pipe's access list.
Result<std::wstring> currentUserSid() {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return fail(winError("open token", GetLastError()));
  const kernelHandle token(raw);
  DWORD size = 0;
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::vector<std::uint64_t> buffer((size + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t) + 1);
  if (!GetTokenInformation(token.get(), TokenUser, buffer.data(), static_cast<DWORD>(buffer.size() * 8), &size))
    return fail(winError("token user", GetLastError()));
  LPWSTR text = nullptr;
  if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text))
    return fail(winError("user SID", GetLastError()));
  std::wstring sid(text);
  LocalFree(text);
  return sid;
}

class pipeListener final : public writerListener {
 public:
  pipeListener(std::string name, fileHandle pipe) : name_(std::move(name)), pipe_(std::move(pipe)) {}

  const std::string& name() const override { return name_; }

  Result<std::unique_ptr<writerChannel>> accept(const std::function<bool()>& giveUp, std::uint32_t writer) override {
    if (!pipe_) return fail("the writer's pipe is already taken");
    overlappedOp op;
    if (!ConnectNamedPipe(pipe_.get(), &op.ov)) {
      DWORD err = GetLastError();
      if (err == ERROR_IO_PENDING) {
        while (WaitForSingleObject(op.ov.hEvent, 100) == WAIT_TIMEOUT) {
          if (giveUp && giveUp()) {
            CancelIoEx(pipe_.get(), &op.ov);
            DWORD n = 0;
            GetOverlappedResult(pipe_.get(), &op.ov, &n, TRUE);  // the cancel has landed: op may go
            return fail("the disk writer did not connect");
          }
        }
        DWORD n = 0;
        if (!GetOverlappedResult(pipe_.get(), &op.ov, &n, TRUE))
          return fail(winError("wait for the writer", GetLastError()));
      } else if (err != ERROR_PIPE_CONNECTED) {
        return fail(winError("wait for the writer", err));
      }
    }
    // The pipe's access list lets in any process of this user: the one connected must be the writer.
    ULONG client = 0;
    if (!GetNamedPipeClientProcessId(pipe_.get(), &client))
      return fail(winError("the writer's process", GetLastError()));
    if (client != writer) {
      DisconnectNamedPipe(pipe_.get());
      pipe_ = fileHandle();
      return fail(wrongPeerText("the disk writer", client, writer));
    }
    return std::make_unique<pipeChannel>(std::move(pipe_));
  }

 private:
  std::string name_;
  fileHandle pipe_;
};

}  // namespace

Result<std::unique_ptr<writerListener>> listenForWriter() {
  std::array<std::uint8_t, 16> random{};
  if (auto ok = randomBytes(random); !ok) return std::unexpected(ok.error());
  const std::string name = kPipePrefix + hexLower(random);

  // The writer may run as another account (an administrator typed their password over the user's
  // shoulder): the user and the Administrators group, nobody else; "P" keeps inherited entries out.
  auto sid = currentUserSid();
  if (!sid) return std::unexpected(sid.error());
  const std::wstring sddl = L"D:P(A;;GA;;;" + *sid + L")(A;;GA;;;BA)";
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr))
    return fail(winError("pipe access list", GetLastError()));
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
  // CreateNamedPipeW fails with INVALID_HANDLE_VALUE, as CreateFileW does.
  fileHandle pipe(CreateNamedPipeW(toWide(name).c_str(),
                                   PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE | FILE_FLAG_OVERLAPPED,
                                   PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
                                   64 * 1024, 64 * 1024, 0, &attributes));
  const DWORD err = GetLastError();
  LocalFree(descriptor);
  if (!pipe) return fail(winError("create the writer's pipe", err));
  return std::make_unique<pipeListener>(name, std::move(pipe));
}

Result<std::unique_ptr<writerChannel>> connectToTray(const std::string& name, std::uint32_t tray) {
  // Only a pipe of this computer of the tray's own kind: never a server's, never another file.
  const std::size_t prefix = std::string_view(kPipePrefix).size();
  if (!name.starts_with(kPipePrefix) || name.find_first_of("/\\", prefix) != std::string::npos)
    return fail(errorf("connect to %s: not a writer pipe of this computer", name));
  const std::wstring wide = toWide(name);
  for (int tries = 0;; ++tries) {
    // Identification only: whoever holds the pipe's other end cannot act with this (elevated) token.
    fileHandle pipe(CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
    if (pipe) {
      // A process of the tray's user could have made a pipe of that name before the tray did.
      ULONG server = 0;
      if (!GetNamedPipeServerProcessId(pipe.get(), &server))
        return fail(winError(formatText("connect to %s: the tray's process", name), GetLastError()));
      if (server != tray) return fail(errorf("connect to %s: %s", name, wrongPeerText("the tray", server, tray)));
      return std::make_unique<pipeChannel>(std::move(pipe));
    }
    const DWORD err = GetLastError();
    if (err != ERROR_PIPE_BUSY || tries >= 10) return fail(winError(formatText("connect to %s", name), err));
    WaitNamedPipeW(wide.c_str(), 500);
  }
}

}  // namespace kelvo
