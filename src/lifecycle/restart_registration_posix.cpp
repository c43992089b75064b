// Registration for restart, POSIX body: no Restart Manager here, nothing to register with.
#include "lifecycle/restart_registration.h"

namespace kelvo {

Status registerForRestart(const std::string&) { return {}; }

}  // namespace kelvo
