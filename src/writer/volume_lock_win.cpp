// The volume system of Windows: volume enumeration, disk extents, lock and dismount controls.
#include "writer/volume_lock.h"

#include <thread>

#include "foundation/format.h"
#include "foundation/unique_handle_win.h"
#include "foundation/wide_text.h"

#include <winioctl.h>  // after windows.h, which it needs

namespace kelvo {

namespace {

// Tells lockDiskVolumes which volumes exist, which disks they lie on and where they are mounted,
// then opens, locks and dismounts them. The queries close their own handles, while open() returns
// a raw one that lock(), dismount() and finally close() take. The class keeps no state, so a lock
// lives in that handle alone. A failed open, lock or dismount carries the Windows code, by which
// lockDiskVolumes chooses its advice.
Error sysError(const char* op, const std::string& what, DWORD code) {
  return Error(formatText("%s %s: %s", op, what, systemErrorText(code)), code);
}

// CreateFile names the volume itself only without the trailing backslash (with it, its root folder).
std::wstring deviceName(const std::string& volume) {
  std::wstring name = toWide(volume);
  // The volume list gives names ending in a backslash. The empty check comes first because back()
  // on an empty string is undefined.
  if (!name.empty() && name.back() == L'\\') name.pop_back();
  return name;
}

class windowsVolumes final : public volumeSystem {
 public:
  Result<std::vector<std::string>> volumes() override {
    std::vector<std::string> out;
    wchar_t name[MAX_PATH + 1];
    const volumeSearch find(FindFirstVolumeW(name, MAX_PATH + 1));
    if (!find) return std::unexpected(sysError("find", "volumes", GetLastError()));
    for (;;) {
      out.push_back(toUtf8(name));
      if (!FindNextVolumeW(find.get(), name, MAX_PATH + 1)) {
        DWORD code = GetLastError();
        // Running out of volumes is the normal end of the walk. Another error drops what was
        // collected, so a partial list never passes for the whole one.
        if (code == ERROR_NO_MORE_FILES) return out;
        return std::unexpected(sysError("find", "volumes", code));
      }
    }
  }

  // A disk number repeats when the volume has several extents on one disk; lockDiskVolumes only
  // searches the list for its disk, so duplicates do not matter there.
  Result<std::vector<std::int64_t>> disksOf(const std::string& volume) override {
    // No access rights are needed to ask where a volume lies.
    const fileHandle h(CreateFileW(deviceName(volume).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                   OPEN_EXISTING, 0, nullptr));
    if (!h) return std::unexpected(sysError("open", volume, GetLastError()));
    // One extent fits the plain structure; a volume spanning more answers ERROR_MORE_DATA with the count.
    std::vector<unsigned char> buffer(sizeof(VOLUME_DISK_EXTENTS));
    DWORD got = 0;
    for (;;) {
      if (DeviceIoControl(h.get(), IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, nullptr, 0, buffer.data(),
                          static_cast<DWORD>(buffer.size()), &got, nullptr))
        break;
      DWORD code = GetLastError();
      // A second ERROR_MORE_DATA, with the buffer already enlarged, is returned as an error
      // instead of growing it again.
      if (code != ERROR_MORE_DATA || buffer.size() > sizeof(VOLUME_DISK_EXTENTS))
        return std::unexpected(sysError("read the extents of", volume, code));
      DWORD count = reinterpret_cast<const VOLUME_DISK_EXTENTS*>(buffer.data())->NumberOfDiskExtents;
      // The plain structure already holds one extent, so a volume with 3 gets room for 4.
      buffer.resize(sizeof(VOLUME_DISK_EXTENTS) + count * sizeof(DISK_EXTENT));
    }
    const auto* extents = reinterpret_cast<const VOLUME_DISK_EXTENTS*>(buffer.data());
    std::vector<std::int64_t> disks;
    disks.reserve(extents->NumberOfDiskExtents);
    for (DWORD i = 0; i < extents->NumberOfDiskExtents; ++i) disks.push_back(extents->Extents[i].DiskNumber);
    return disks;
  }

  std::vector<std::string> mountPoints(const std::string& volume) override {
    std::wstring wide = toWide(volume);
    std::vector<wchar_t> names(MAX_PATH + 1);
    DWORD needed = 0;
    while (!GetVolumePathNamesForVolumeNameW(wide.c_str(), names.data(), static_cast<DWORD>(names.size()), &needed)) {
      // A failure that more room cannot cure gives an empty list, and volumeLabel then falls back
      // to the volume's own name.
      if (GetLastError() != ERROR_MORE_DATA || needed <= names.size()) return {};
      names.resize(needed);
    }
    std::vector<std::string> out;
    // The names lie end to end, each closed by a NUL, and an empty name ends the list; a volume
    // mounted nowhere has just that empty name.
    for (const wchar_t* p = names.data(); *p; p += wcslen(p) + 1) out.push_back(toUtf8(p));
    return out;
  }

  Result<handle> open(const std::string& volume) override {
    fileHandle h(CreateFileW(deviceName(volume).c_str(), GENERIC_READ | GENERIC_WRITE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr));
    if (!h) return std::unexpected(sysError("open", volume, GetLastError()));
    // Handed to the caller's volumeLocks, which gives it back to close() below.
    return h.release();
  }

  Status lock(handle h) override { return control(h, FSCTL_LOCK_VOLUME); }
  Status dismount(handle h) override { return control(h, FSCTL_DISMOUNT_VOLUME); }
  // Owned again here, and closed.
  void close(handle h) override { (void)fileHandle(h).close(); }
  void sleep(std::chrono::milliseconds d) override { std::this_thread::sleep_for(d); }

 private:
  // Only the handle is known here, so the error names no volume; lockDiskVolumes adds the label.
  static Status control(handle h, DWORD code) {
    DWORD got = 0;
    if (DeviceIoControl(h, code, nullptr, 0, nullptr, 0, &got, nullptr)) return {};
    const DWORD error = GetLastError();
    return std::unexpected(Error(systemErrorText(error), error));
  }
};

}  // namespace

std::shared_ptr<volumeSystem> systemVolumes() { return std::make_shared<windowsVolumes>(); }

}  // namespace kelvo
