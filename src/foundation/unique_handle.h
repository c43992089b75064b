// One owner for every kind of system handle: closed when its owner goes, or now with the close's outcome.
#pragma once

#include <utility>

#include "foundation/error.h"

namespace kelvo {

// A traits struct says what one kind of handle is:
//   using handle = ...;          the system's type
//   static handle invalid();     what an empty owner holds
//   static bool isValid(handle); false for every value the system uses for "no handle"
//   static bool close(handle);   the system's close: true when it succeeded
//   static Error closeError();   right after a failed close: the system's text and code for why
// The traits of the platform's handles are in unique_handle_posix.h and unique_handle_win.h.
template <class traits>
class uniqueHandle {
 public:
  using handle = typename traits::handle;

  uniqueHandle() : h_(traits::invalid()) {}
  // Takes ownership of `h`, which may be the failure value of the call that made it.
  explicit uniqueHandle(handle h) : h_(h) {}
  ~uniqueHandle() { reset(); }
  uniqueHandle(uniqueHandle&& o) noexcept : h_(o.release()) {}
  uniqueHandle& operator=(uniqueHandle&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  uniqueHandle(const uniqueHandle&) = delete;
  uniqueHandle& operator=(const uniqueHandle&) = delete;

  handle get() const { return h_; }
  explicit operator bool() const { return traits::isValid(h_); }

  // Hands the handle over; this owner no longer closes it.
  handle release() { return std::exchange(h_, traits::invalid()); }

  // Closes the handle held (if any, its failure ignored) and owns `h` from now on.
  void reset(handle h = traits::invalid()) {
    const handle old = std::exchange(h_, h);
    if (traits::isValid(old)) (void)traits::close(old);
  }

  // Closes now and says whether the close succeeded (a file's deferred write error shows up here): the
  // system's text and code when it did not. Closing an owner that holds nothing fails.
  Status close() {
    const handle h = release();
    if (!traits::isValid(h)) return fail("close: no handle is held");
    if (traits::close(h)) return {};
    return fail(traits::closeError());
  }

 private:
  handle h_;
};

}  // namespace kelvo
