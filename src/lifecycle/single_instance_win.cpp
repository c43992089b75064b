// One tray per user on Windows: a named mutex in the session's own namespace ("Local\").
#include "lifecycle/single_instance.h"

#include <windows.h>

#include "foundation/account_win.h"
#include "foundation/unique_handle_win.h"
#include "foundation/wide_text.h"

namespace kelvo {

struct singleInstance::handle {
  kernelHandle mutex;  // the last handle closed removes the name
};

singleInstance::singleInstance(const std::string& name) : handle_(std::make_unique<handle>()) {
  // Open to the user, Administrators and SYSTEM: the same user's elevated start finds it taken, whatever
  // account that start runs as, instead of making a second one.
  auto security = ownedByUserWithAdministrators();
  handle_->mutex.reset(CreateMutexW(security ? security->get() : nullptr, FALSE, toWide("Local\\" + name).c_str()));
  if (handle_->mutex && GetLastError() == ERROR_ALREADY_EXISTS) first_ = false;
  // ACCESS_DENIED also means the name exists, held by a process we may not open.
  if (!handle_->mutex && GetLastError() == ERROR_ACCESS_DENIED) first_ = false;
}

singleInstance::~singleInstance() = default;

}  // namespace kelvo
