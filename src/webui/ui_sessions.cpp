// The local web UI's sessions: single-use secrets traded for a cookie and a page token, bounded in time.
#include "webui/ui_sessions.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "foundation/crypto.h"
#include "foundation/text.h"

namespace kelvo {

namespace {

// Turns 32 random bytes into 64 hex digits. An empty string means the random source failed, so
// callers test for it before using the value.
std::string randomHex() {
  std::array<std::uint8_t, 32> bytes{};
  if (!randomBytes(bytes)) return {};
  return hexLower(bytes);
}

}  // namespace

bool equalInConstantTime(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // Differences are gathered with OR, so a set bit stays set: 'a' against 'c' gives 2, and equal
  // pairs after it leave 2.
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// The caller holds mu_. An entry goes at exactly its limit: a secret made 60 seconds ago is
// dropped, one made 59 seconds ago stays.
void uiSessions::forgetExpired(clock::time_point now) {
  std::erase_if(secrets_, [&](const secret& s) { return now - s.made >= kSecretLife; });
  std::erase_if(sessions_, [&](const live& s) { return now - s.lastUsed >= kSessionIdle; });
}

std::string uiSessions::newSecret(std::string_view page, clock::time_point now) {
  std::string value = randomHex();
  // Returning here leaves the page's earlier secret in place, since it is erased only further
  // down.
  if (value.empty()) return value;
  std::lock_guard lock(mu_);
  forgetExpired(now);
  std::erase_if(secrets_, [&](const secret& s) { return s.page == page; });
  secrets_.push_back({value, std::string(page), now});
  return value;
}

std::optional<uiSessions::session> uiSessions::trade(std::string_view offered, clock::time_point now) {
  std::lock_guard lock(mu_);
  forgetExpired(now);
  // Every entry is compared in full, so the time taken tells nothing of how close a guess came.
  auto found = secrets_.end();
  for (auto it = secrets_.begin(); it != secrets_.end(); ++it)
    if (equalInConstantTime(it->value, offered)) found = it;
  if (found == secrets_.end()) return std::nullopt;
  // Found and erased under one lock, so two calls offering the same secret cannot both get a
  // session.
  secrets_.erase(found);
  session made{randomHex(), randomHex()};
  if (made.cookie.empty() || made.token.empty()) return std::nullopt;
  // Expired sessions are already gone, so a live one is dropped only when 16 remain, making room
  // for the one added below.
  if (sessions_.size() >= kMaxSessions)
    sessions_.erase(std::min_element(sessions_.begin(), sessions_.end(),
                                     [](const live& a, const live& b) { return a.lastUsed < b.lastUsed; }));
  sessions_.push_back({made, now});
  return made;
}

std::optional<uiSessions::session> uiSessions::find(const std::vector<std::string>& cookies, clock::time_point now) {
  std::lock_guard lock(mu_);
  forgetExpired(now);
  live* found = nullptr;
  for (auto& s : sessions_)
    for (const auto& cookie : cookies)
      if (equalInConstantTime(s.keys.cookie, cookie)) found = &s;
  if (!found) return std::nullopt;
  found->lastUsed = now;
  // A copy, since the pointer into sessions_ is only good while the lock is held.
  return found->keys;
}

}  // namespace kelvo
