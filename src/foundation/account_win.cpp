// This process's account SID and the access lists built from it.
#include "foundation/account_win.h"

#include <sddl.h>

#include <cstdint>
#include <vector>

#include "foundation/format.h"
#include "foundation/unique_handle_win.h"
#include "foundation/wide_text.h"

namespace kelvo {

Result<std::wstring> currentUserSid() {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw))
    return fail(errorf("open token: %s", systemErrorText(GetLastError())));
  const kernelHandle token(raw);
  DWORD size = 0;
  // With no buffer this call is expected to fail; it is made only to learn the byte count, so its
  // result is not checked.
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  // 64-bit elements align the TOKEN_USER placed here. The size rounds up plus one spare: 44 bytes
  // give 7 elements, and a size left at 0 still gives one.
  std::vector<std::uint64_t> buffer((size + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t) + 1);
  if (!GetTokenInformation(token.get(), TokenUser, buffer.data(),
                           static_cast<DWORD>(buffer.size() * sizeof(std::uint64_t)), &size))
    return fail(errorf("token user: %s", systemErrorText(GetLastError())));
  LPWSTR text = nullptr;
  // The SID pointer leads into buffer, which must stay alive until the text is made.
  if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text))
    return fail(errorf("user SID: %s", systemErrorText(GetLastError())));
  const localMemory<wchar_t> held(text);
  return std::wstring(text);
}

Result<securityAttributes> securityFromSddl(const std::wstring& sddl) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr))
    return fail(errorf("access list: %s", systemErrorText(GetLastError())));
  securityAttributes out;
  // Copies share the descriptor, so the raw pointer in attributes_ stays valid while one of them
  // lives.
  out.descriptor_ = localMemory<>(descriptor);
  out.attributes_.lpSecurityDescriptor = descriptor;
  return out;
}

Result<securityAttributes> userAndAdministratorsOnly() {
  auto sid = currentUserSid();
  if (!sid) return fail(sid.error());
  return securityFromSddl(L"D:P(A;;GA;;;" + *sid + L")(A;;GA;;;BA)");
}

Result<securityAttributes> ownedByUserWithAdministrators() {
  auto sid = currentUserSid();
  if (!sid) return fail(sid.error());
  // The owner is named outright because an elevated token may by default make the Administrators
  // group the owner, which would not tell whose object it is.
  return securityFromSddl(L"O:" + *sid + L"D:P(A;;GA;;;" + *sid + L")(A;;GA;;;BA)(A;;GA;;;SY)");
}

}  // namespace kelvo
