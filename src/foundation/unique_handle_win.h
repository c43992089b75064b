// An owned Windows handle, closed when its owner goes; one traits struct per kind of handle (Windows bodies only).
#pragma once

#include <windows.h>

#include <utility>

namespace kelvo {

// Handles of kernel objects that their Create*/Open* functions return as NULL on failure: processes
// and threads (CreateProcessW, OpenProcess, ShellExecuteExW), events and mutexes (CreateEventW,
// OpenEventW, CreateMutexW), access tokens (OpenProcessToken), pipe ends (CreatePipe).
struct kernelObjectTraits {
  using handle = HANDLE;
  static handle invalid() { return nullptr; }
  static bool isValid(handle h) { return h != nullptr; }
  static bool close(handle h) { return CloseHandle(h) != FALSE; }
};

// File handles: CreateFileW returns INVALID_HANDLE_VALUE on failure, never NULL; NULL is no file either.
struct fileHandleTraits : kernelObjectTraits {
  static handle invalid() { return INVALID_HANDLE_VALUE; }
  static bool isValid(handle h) { return h != INVALID_HANDLE_VALUE && h != nullptr; }
};

template <class traits>
class scopedHandle {
 public:
  using handle = typename traits::handle;

  scopedHandle() : h_(traits::invalid()) {}
  // Takes ownership of `h`, which may be the failure value of the call that made it.
  explicit scopedHandle(handle h) : h_(h) {}
  ~scopedHandle() { reset(); }
  scopedHandle(scopedHandle&& o) noexcept : h_(o.release()) {}
  scopedHandle& operator=(scopedHandle&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  scopedHandle(const scopedHandle&) = delete;
  scopedHandle& operator=(const scopedHandle&) = delete;

  handle get() const { return h_; }
  explicit operator bool() const { return traits::isValid(h_); }

  // Hands the handle over; this owner no longer closes it.
  handle release() { return std::exchange(h_, traits::invalid()); }

  // Closes the handle held (if any) and owns `h` from now on.
  void reset(handle h = traits::invalid()) {
    if (traits::isValid(h_)) traits::close(h_);
    h_ = h;
  }

  // Closes now, reporting whether the close succeeded (a file's deferred write error shows up here);
  // GetLastError tells why it did not. Closing an owner that holds nothing fails.
  bool close() {
    const handle h = release();
    if (!traits::isValid(h)) {
      SetLastError(ERROR_INVALID_HANDLE);
      return false;
    }
    return traits::close(h);
  }

 private:
  handle h_;
};

using kernelHandle = scopedHandle<kernelObjectTraits>;
using fileHandle = scopedHandle<fileHandleTraits>;

}  // namespace kelvo
