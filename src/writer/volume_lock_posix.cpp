// The volume system of the Linux build: its file-backed disks carry no mounted volumes.
#include "writer/volume_lock.h"

#include <thread>

namespace kelvo {

namespace {

class noVolumes final : public volumeSystem {
 public:
  Result<std::vector<std::string>> volumes() override { return std::vector<std::string>{}; }
  Result<std::vector<std::int64_t>> disksOf(const std::string&) override { return std::vector<std::int64_t>{}; }
  std::vector<std::string> mountPoints(const std::string&) override { return {}; }
  Result<handle> open(const std::string& volume) override { return fail("no volume " + volume); }
  Status lock(handle) override { return {}; }
  Status dismount(handle) override { return {}; }
  void close(handle) override {}
  void sleep(std::chrono::milliseconds d) override { std::this_thread::sleep_for(d); }
};

}  // namespace

std::shared_ptr<volumeSystem> systemVolumes() { return std::make_shared<noVolumes>(); }

}  // namespace kelvo
