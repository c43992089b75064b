// The local web UI's sessions: the single-use secrets of the addresses the tray opens, and the sessions
// they are traded for (a cookie and a token the page sends in a header), each bounded in time.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo {

// Lifetimes are measured on a monotonic clock, given by the caller, so that tests can move time.
class uiSessions {
 public:
  using clock = std::chrono::steady_clock;
  // An address's secret is worth something this long after it was made: the browser trades it at once,
  // and it can be read from the opener's command line by every account of the computer.
  static constexpr std::chrono::seconds kSecretLife{60};
  // A session ends after this long without a request. The recovery page asks for a job's state every
  // second while one runs, so only a page left alone (or closed) runs out.
  static constexpr std::chrono::minutes kSessionIdle{30};
  // The sessions kept at most; the one idle the longest goes first.
  static constexpr std::size_t kMaxSessions = 16;

  struct session {
    std::string cookie;  // the value of the HttpOnly cookie
    std::string token;   // written into the page, sent back in the session header
  };

  // A fresh secret for an address of `page`. It replaces an unspent secret for the same page: one
  // secret per page is outstanding at a time. Empty when the random source failed.
  std::string newSecret(std::string_view page, clock::time_point now);

  // A new session for a secret that is outstanding and younger than kSecretLife; nothing otherwise.
  // A known secret is spent either way.
  std::optional<session> trade(std::string_view secret, clock::time_point now);

  // The session whose cookie is one of `cookies`, if it has not been idle for kSessionIdle; using it
  // starts its idle time again.
  std::optional<session> find(const std::vector<std::string>& cookies, clock::time_point now);

 private:
  struct secret {
    std::string value;
    std::string page;
    clock::time_point made;
  };
  struct live {
    session keys;
    clock::time_point lastUsed;
  };
  void forgetExpired(clock::time_point now);

  std::mutex mu_;
  std::vector<secret> secrets_;
  std::vector<live> sessions_;
};

// Whether two strings are equal, in a time that does not depend on where they differ.
bool equalInConstantTime(std::string_view a, std::string_view b);

}  // namespace kelvo
