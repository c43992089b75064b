// The disk writer as the tests run it: the product's writer with its disk a file, PowerShell the
// stand-in in FAKE_TOOL_DIR and no volumes. Only test builds have this program.
//   KELVO_TEST_DISK            the file standing in for the disk (required)
//   KELVO_TEST_PIECE_DELAY_MS  a pause before each piece is written, so a test can act mid-write
//   KELVO_TEST_DIE_AT_WRITE    the writer process dies (exit status 7) at that write (from 1)
//   KELVO_TEST_DIE_AT_START    the writer process exits with status 5 before doing anything
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "foundation/host.h"
#include "writer/disk_list.h"
#include "writer/raw_disk.h"
#include "writer/writer_process.h"

namespace kelvo {
namespace {

int envNumber(const char* name) {
  std::string v = getEnv(name);
  return v.empty() ? 0 : std::atoi(v.c_str());
}

class testDisk final : public rawDisk {
 public:
  explicit testDisk(std::unique_ptr<rawDisk> inner) : inner_(std::move(inner)) {}
  std::uint32_t sectorSize() const override { return inner_->sectorSize(); }
  std::int64_t length() const override { return inner_->length(); }
  Status writeAt(std::int64_t offset, std::span<const char> data) override {
    if (int ms = envNumber("KELVO_TEST_PIECE_DELAY_MS"); ms > 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    if (++writes_ == envNumber("KELVO_TEST_DIE_AT_WRITE")) std::_Exit(7);
    return inner_->writeAt(offset, data);
  }
  Status flush() override { return inner_->flush(); }
  Result<std::size_t> readAt(std::int64_t offset, std::span<char> buffer) override {
    return inner_->readAt(offset, buffer);
  }
  Status close() override { return inner_->close(); }

 private:
  std::unique_ptr<rawDisk> inner_;
  int writes_ = 0;
};

}  // namespace
}  // namespace kelvo

int main(int argc, char** argv) {
  using namespace kelvo;
  if (envNumber("KELVO_TEST_DIE_AT_START")) return 5;
  std::vector<std::string> args(argv + 1, argv + argc);
  writerSettings settings = writerProcessSettings();
  // The tests keep their cache in a folder of their own, named the way the tray finds it.
  settings.cacheDir = recoveryCacheDir();
#ifdef _WIN32
  settings.powerShell = joinPath(getEnv("FAKE_TOOL_DIR"), "powershell.exe");
#else
  settings.powerShell = joinPath(getEnv("FAKE_TOOL_DIR"), "powershell");
#endif
  settings.listDisks = [ps = settings.powerShell] { return listUsbDisks(ps); };
  settings.openDisk = [](std::int64_t) -> Result<std::unique_ptr<rawDisk>> {
    auto disk = openFileDisk(getEnv("KELVO_TEST_DISK"));
    if (!disk) return std::unexpected(disk.error());
    return std::make_unique<testDisk>(std::move(*disk));
  };
  settings.lockVolumes = [](std::int64_t) { return Result<volumeLocks>(volumeLocks{}); };
  int code = runDiskWriter(args, settings);
  std::_Exit(code);
}
