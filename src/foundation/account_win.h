// This process's account as Windows names it, and access lists for the objects it shares with its own elevated starts.
#pragma once

#include <windows.h>

#include <memory>
#include <string>

#include "foundation/error.h"

namespace kelvo {

// The string SID of this process's user (the token's TokenUser).
Result<std::wstring> currentUserSid();

// Security attributes built from SDDL text; the descriptor is freed with the object.
class securityAttributes {
 public:
  SECURITY_ATTRIBUTES* get() { return &attributes_; }

 private:
  friend Result<securityAttributes> securityFromSddl(const std::wstring& sddl);
  std::shared_ptr<void> descriptor_;
  SECURITY_ATTRIBUTES attributes_{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
};
Result<securityAttributes> securityFromSddl(const std::wstring& sddl);

// Full access for this process's user and the Administrators group alone ("D:P": no inherited entries):
// a pipe that another account's elevated start (an administrator who typed their password over the
// user's shoulder) may reach.
Result<securityAttributes> userAndAdministratorsOnly();

// Owned by this process's user, full access for the user, the Administrators group and SYSTEM: the
// session's named objects of the tray, whose owner tells another start whose tray holds them.
Result<securityAttributes> ownedByUserWithAdministrators();

}  // namespace kelvo
