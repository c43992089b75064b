// The system's own handles that platform-neutral headers name: an open file's, a window's.
#pragma once

namespace kelvo {

// The tree's only platform test in a header: the type must be real in the headers the platform bodies
// share, so that no body keeps a handle as a number and casts it back (as LLVM's file_t).
#if defined(_WIN32)
using nativeFile = void*;  // a HANDLE
#else
using nativeFile = int;  // a file descriptor
#endif

// A window (an HWND on Windows); POSIX builds have none, and pass nullptr.
using nativeWindow = void*;

}  // namespace kelvo
