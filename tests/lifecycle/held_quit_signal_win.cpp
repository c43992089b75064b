// A quit signal made from outside the trays on Windows: a "Global\" event with no access list at all.
#include <windows.h>

#include "foundation/unique_handle_win.h"
#include "foundation/wide_text.h"
#include "held_quit_signal.h"

namespace kelvo::testing {

struct heldQuitSignal::state {
  kernelHandle event;
  SECURITY_DESCRIPTOR descriptor{};
};

heldQuitSignal::heldQuitSignal(const std::string& name) : state_(std::make_unique<state>()) {
  InitializeSecurityDescriptor(&state_->descriptor, SECURITY_DESCRIPTOR_REVISION);
  SetSecurityDescriptorDacl(&state_->descriptor, TRUE, nullptr, FALSE);  // everyone, everything
  SECURITY_ATTRIBUTES attributes{sizeof attributes, &state_->descriptor, FALSE};
  state_->event.reset(CreateEventW(&attributes, TRUE, TRUE, toWide("Global\\" + name).c_str()));
}

heldQuitSignal::~heldQuitSignal() = default;
bool heldQuitSignal::made() const { return static_cast<bool>(state_->event); }
void heldQuitSignal::clear() { ResetEvent(state_->event.get()); }
void heldQuitSignal::set() { SetEvent(state_->event.get()); }

}  // namespace kelvo::testing
