// Saving a file in one step on Windows: new file beside it, FlushFileBuffers, MoveFileExW/ReplaceFileW.
#include "foundation/file_replace.h"

#include <windows.h>

#include <aclapi.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <optional>
#include <vector>

#include "foundation/unique_handle_win.h"
#include "foundation/wide_text.h"

namespace kelvo {

namespace {

std::atomic<bool> gRefuseReplace{false};
std::atomic<unsigned> gTempCounter{0};

// ReplaceFileW refuses relative names under Wine (ERROR_DIRECTORY); a full path suits both.
std::wstring fullPath(const std::wstring& path) {
  DWORD n = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (n == 0) return path;
  std::wstring out(n, L'\0');
  n = GetFullPathNameW(path.c_str(), n, out.data(), nullptr);
  if (n == 0 || n >= out.size()) return path;
  out.resize(n);
  return out;
}

Error osError(const char* op, const std::string& path, DWORD code) {
  return Error(std::string(op) + " " + path + ": " + systemErrorText(code));
}

// Writes everything; 0 or the failure's code.
DWORD writeAll(HANDLE h, std::string_view content) {
  while (!content.empty()) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(content.size(), std::numeric_limits<DWORD>::max()));
    DWORD written = 0;
    if (!WriteFile(h, content.data(), chunk, &written, nullptr)) return GetLastError();
    content.remove_prefix(written);
  }
  return 0;
}

// A file's access rules: its DACL and whether it is shielded from the folder's inheritable entries.
struct accessRules {
  std::vector<BYTE> dacl;  // empty for a null DACL (no rules at all)
  bool isProtected = false;
  bool operator==(const accessRules&) const = default;
};

std::optional<accessRules> accessRulesOf(const std::wstring& path) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                            &descriptor) != ERROR_SUCCESS)
    return std::nullopt;
  const localMemory<> held(descriptor);
  accessRules rules;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (GetSecurityDescriptorControl(descriptor, &control, &revision))
    rules.isProtected = (control & SE_DACL_PROTECTED) != 0;
  if (dacl) {
    const auto* bytes = reinterpret_cast<const BYTE*>(dacl);
    rules.dacl.assign(bytes, bytes + dacl->AclSize);
  }
  return rules;
}

bool sameAccessRules(const std::wstring& a, const std::wstring& b) {
  auto rulesA = accessRulesOf(a);
  auto rulesB = accessRulesOf(b);
  return rulesA && rulesB && *rulesA == *rulesB;
}

}  // namespace

Status replaceFileContent(const std::string& path, std::string_view content) {
  const std::wstring target = fullPath(toWide(path));
  removeLeftoverTempFiles(path);
  std::string temp;
  std::wstring wideTemp;
  fileHandle file;
  // Process id and counter make the name unique among running savers; a leftover of a killed
  // process that had the same id is skipped.
  for (int attempt = 0; attempt < 100 && !file; ++attempt) {
    temp = tempFileName(path, gTempCounter++);
    wideTemp = fullPath(toWide(temp));
    file.reset(CreateFileW(wideTemp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) {
      DWORD err = GetLastError();
      if (err != ERROR_FILE_EXISTS && err != ERROR_ALREADY_EXISTS) return fail(osError("create", temp, err));
    }
  }
  if (!file) return fail(osError("create", temp, ERROR_FILE_EXISTS));
  auto abandon = [&](Error e) {
    DeleteFileW(wideTemp.c_str());
    return fail(std::move(e));
  };

  if (DWORD err = writeAll(file.get(), content)) return abandon(osError("write", temp, err));
  if (!FlushFileBuffers(file.get())) return abandon(osError("flush", temp, GetLastError()));
  if (auto closed = file.close(); !closed) return abandon(osError("close", temp, closed.error().code()));
  if (gRefuseReplace) return abandon(Error("replace " + path + ": refused for testing"));

  // MoveFileExW puts the new file in place in one step. It keeps the new file's own access rules,
  // so it serves only where those equal the old file's (the usual case: both inherited from the
  // folder) or where there is no old file. A file with rules of its own goes through ReplaceFileW,
  // which carries them over; without REPLACEFILE_IGNORE_MERGE_ERRORS it fails rather than drop them,
  // and the in-place rewrite then keeps them. (ReplaceFileW is not used for every save because
  // Wine's moves the old file away first, leaving a moment with no agent.conf at all.)
  BOOL ok;
  if (GetFileAttributesW(target.c_str()) == INVALID_FILE_ATTRIBUTES || sameAccessRules(target, wideTemp)) {
    ok = MoveFileExW(wideTemp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
  } else {
    ok = ReplaceFileW(target.c_str(), wideTemp.c_str(), nullptr, 0, nullptr, nullptr);
  }
  if (!ok) return abandon(osError("replace", path, GetLastError()));
  return {};
}

Status writeFileInPlace(const std::string& path, std::string_view content) {
  const std::wstring target = toWide(path);
  fileHandle file(CreateFileW(target.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return fail(osError("open", path, GetLastError()));
  if (DWORD err = writeAll(file.get(), content)) return fail(osError("write", path, err));
  if (auto closed = file.close(); !closed) return fail(osError("close", path, closed.error().code()));
  return {};
}

void refuseReplaceForTesting(bool refuse) { gRefuseReplace = refuse; }

}  // namespace kelvo
