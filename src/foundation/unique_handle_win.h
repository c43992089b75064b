// Owned Windows handles (uniqueHandle), one traits struct per kind, and LocalFree'd memory (Windows bodies only).
#pragma once

#include <windows.h>

#include <memory>

#include "foundation/error.h"
#include "foundation/unique_handle.h"
#include "foundation/wide_text.h"

namespace kelvo {

// A failed close's text and code, from GetLastError.
inline Error lastCloseError() {
  const DWORD code = GetLastError();
  return Error(systemErrorText(code), code);
}

// Handles of kernel objects that their Create*/Open* functions return as NULL on failure: processes
// and threads (CreateProcessW, OpenProcess, ShellExecuteExW), events and mutexes (CreateEventW,
// OpenEventW, CreateMutexW), access tokens (OpenProcessToken), pipe ends (CreatePipe).
struct kernelObjectTraits {
  using handle = HANDLE;
  static handle invalid() { return nullptr; }
  static bool isValid(handle h) { return h != nullptr; }
  static bool close(handle h) { return CloseHandle(h) != FALSE; }
  static Error closeError() { return lastCloseError(); }
};

// File handles: CreateFileW returns INVALID_HANDLE_VALUE on failure, never NULL; NULL is no file either.
struct fileHandleTraits : kernelObjectTraits {
  static handle invalid() { return INVALID_HANDLE_VALUE; }
  static bool isValid(handle h) { return h != INVALID_HANDLE_VALUE && h != nullptr; }
};

// Registry keys (RegOpenKeyExW, RegCreateKeyExW), which leave NULL when they fail. RegCloseKey returns
// its error rather than setting the last error: it is set here, for closeError.
struct registryKeyTraits {
  using handle = HKEY;
  static handle invalid() { return nullptr; }
  static bool isValid(handle h) { return h != nullptr; }
  static bool close(handle h) {
    const LSTATUS rc = RegCloseKey(h);
    if (rc != ERROR_SUCCESS) SetLastError(static_cast<DWORD>(rc));
    return rc == ERROR_SUCCESS;
  }
  static Error closeError() { return lastCloseError(); }
};

// Volume searches. FindFirstVolumeW returns INVALID_HANDLE_VALUE when it finds no volume (GetLastError
// says why), and the search handle it gives is closed with FindVolumeClose, not CloseHandle.
struct volumeSearchTraits {
  using handle = HANDLE;
  static handle invalid() { return INVALID_HANDLE_VALUE; }
  static bool isValid(handle h) { return h != INVALID_HANDLE_VALUE; }
  static bool close(handle h) { return FindVolumeClose(h) != FALSE; }
  static Error closeError() { return lastCloseError(); }
};

// GDI objects of one type (HBITMAP, HBRUSH, ...), NULL when their Create* failed; DeleteObject sets no
// last error.
template <class object>
struct gdiObjectTraits {
  using handle = object;
  static handle invalid() { return nullptr; }
  static bool isValid(handle h) { return h != nullptr; }
  static bool close(handle h) { return DeleteObject(h) != FALSE; }
  static Error closeError() { return Error("the GDI object could not be deleted"); }
};

// Icons made by CreateIconIndirect, CreateIconFromResourceEx or CopyIcon (never the shared ones LoadIcon gives).
struct iconTraits {
  using handle = HICON;
  static handle invalid() { return nullptr; }
  static bool isValid(handle h) { return h != nullptr; }
  static bool close(handle h) { return DestroyIcon(h) != FALSE; }
  static Error closeError() { return lastCloseError(); }
};

using kernelHandle = uniqueHandle<kernelObjectTraits>;
using fileHandle = uniqueHandle<fileHandleTraits>;
using registryKey = uniqueHandle<registryKeyTraits>;
using volumeSearch = uniqueHandle<volumeSearchTraits>;
using bitmapHandle = uniqueHandle<gdiObjectTraits<HBITMAP>>;
using iconHandle = uniqueHandle<iconTraits>;

// Memory the system allocated for the caller to LocalFree: security descriptors, access lists, SID
// texts, CommandLineToArgvW's array.
struct localFreeDeleter {
  void operator()(void* p) const { LocalFree(p); }
};
template <class T = void>
using localMemory = std::unique_ptr<T, localFreeDeleter>;

}  // namespace kelvo
