// The system tray shell: a notification-area icon with a tooltip and a pop-up menu of entries.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "foundation/error.h"

namespace kelvo {

// One menu entry. Every method may be called from any thread.
class trayEntry {
 public:
  virtual ~trayEntry() = default;
  virtual void disable() = 0;
  // The entry keeps its enabled or disabled state.
  virtual void setTitle(const std::string& title) = 0;
  // Called on the shell's own thread each time the user chooses the entry; it must not block.
  // It returns whether the click was taken (false: the tray was busy and dropped it).
  virtual void onClick(std::function<bool()> handler) = 0;
};

// The small mark drawn over the logo's lower right corner that tells the tray's state.
enum class iconBadge { none, pause, question, arrow, cross };

// What a notification tells: an outcome the user waited for, one that stopped short, or a failure.
enum class notifyKind { info, warning, error };

class trayShell {
 public:
  virtual ~trayShell() = default;

  // Creates the icon, then calls onReady once on a thread of its own while the message loop runs
  // on the calling thread. After quit() the icon is removed, onExit is called and run returns.
  // An error means the shell could not be set up at all (no window or menu); onReady is then not called.
  virtual Status run(std::function<void()> onReady, std::function<void()> onExit) = 0;

  // ICO container bytes (one or more images).
  virtual void setIcon(std::span<const std::uint8_t> ico) = 0;
  virtual void setTooltip(const std::string& text) = 0;
  // The tray's state: the logo of setIcon with `badge` (drawn to stand out on the taskbar's light or
  // dark colour) and `tooltip`, changed together; `name` says the state in the log and the terminal.
  // Only what differs from the state shown is redrawn.
  virtual void showState(const std::string& name, iconBadge badge, const std::string& tooltip) = 0;
  // Called on the shell's own thread each time the menu opens; it must not block.
  virtual void onMenuOpened(std::function<void()> handler) = 0;
  // Entries are numbered 1, 2, ... in the order they are added; separators are not counted.
  virtual trayEntry& addEntry(const std::string& title, const std::string& tooltip) = 0;
  virtual void addSeparator() = 0;
  // Asks the loop to end; only the first request acts.
  virtual void quit() = 0;
  // A notification from the icon (a balloon on Windows). Texts too long for the notification area
  // are cut short with an ellipsis. Without an icon shown (yet, or any more) it is dropped.
  virtual void notify(const std::string& title, const std::string& text, notifyKind kind) = 0;
  // While a step runs that a restart would spoil: logoff and shutdown are held up, `reason` shown to the
  // user, until allowShutdown. Windows: ShutdownBlockReasonCreate and FALSE to WM_QUERYENDSESSION.
  virtual void blockShutdown(const std::string& reason) = 0;
  virtual void allowShutdown() = 0;
};

// The platform's shell: the Win32 notification icon on Windows, a terminal stand-in elsewhere.
std::unique_ptr<trayShell> makeTrayShell();

}  // namespace kelvo
