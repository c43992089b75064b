// A quit signal made from outside the trays on POSIX: the file in the data folder.
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "foundation/host.h"
#include "held_quit_signal.h"

namespace kelvo::testing {

struct heldQuitSignal::state {
  std::string path;
};

heldQuitSignal::heldQuitSignal(const std::string& name)
    : state_(std::make_unique<state>(state{joinPath(dataDirectory(), name)})) {
  std::error_code ec;
  std::filesystem::create_directories(dataDirectory(), ec);
  set();
}

heldQuitSignal::~heldQuitSignal() { clear(); }
bool heldQuitSignal::made() const { return ::access(state_->path.c_str(), F_OK) == 0; }
void heldQuitSignal::clear() { ::unlink(state_->path.c_str()); }
void heldQuitSignal::set() { std::ofstream(state_->path).put('1'); }

}  // namespace kelvo::testing
