// The tray shell on POSIX: a terminal stand-in that prints the menu and title changes and takes an
// entry's number on standard input as a click. End of input quits.
#include "tray/tray_shell.h"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/unique_handle_posix.h"

namespace kelvo {

namespace {

// Keeps the tray's entries and state in memory and shows them as lines on standard output. run()
// lets onReady build the menu on a second thread, prints it, then polls standard input beside a
// wake-up pipe; complete lines go to handleLine, which finds the entry and calls its handler on
// run's thread. quit() can be called from another thread because it sets a flag and writes to the
// pipe. The shell's mutex guards its lists and texts, and each entry's mutex guards its own
// fields. Where both are held, the shell's is taken first.
class terminalShell;

class terminalEntry final : public trayEntry {
 public:
  terminalEntry(terminalShell& shell, int number, std::string title)
      : shell_(shell), number_(number), title_(std::move(title)) {}
  void disable() override;
  void setTitle(const std::string& title) override;
  void onClick(std::function<bool()> handler) override {
    std::lock_guard lock(mu_);
    handler_ = std::move(handler);
  }

  int number() const { return number_; }
  // Returned by value: a reference would be read after the lock is released, while setTitle may be
  // changing the string.
  std::string title() const {
    std::lock_guard lock(mu_);
    return title_;
  }
  bool disabled() const {
    std::lock_guard lock(mu_);
    return disabled_;
  }
  // Hands out a copy so that handleLine calls it with no lock held; a handler may then use this
  // same entry, for instance to set its title, without deadlock.
  std::function<bool()> handler() const {
    std::lock_guard lock(mu_);
    return handler_;
  }

 private:
  terminalShell& shell_;
  const int number_;
  mutable std::mutex mu_;
  std::string title_;
  bool disabled_ = false;
  std::function<bool()> handler_;
};

class terminalShell final : public trayShell {
 public:
  terminalShell() {
    // A constructor has no Status to return, so a failed pipe just leaves wake_ empty and run()
    // reports it.
    if (auto pipe = openPipe()) wake_ = std::move(*pipe);
  }

  Status run(std::function<void()> onReady, std::function<void()> onExit) override;
  void setIcon(std::span<const std::uint8_t> ico) override { print("icon: " + std::to_string(ico.size()) + " bytes"); }
  void setTooltip(const std::string& text) override {
    std::lock_guard lock(mu_);
    tooltip_ = text;
  }
  void showState(const std::string& name, iconBadge, const std::string& tooltip) override {
    bool newName = false;
    bool newTooltip = false;
    {
      // Compared and stored under one lock, so two callers cannot both announce the same change.
      // Printing waits until the lock is released, which keeps slow terminal output from holding
      // up the other methods.
      std::lock_guard lock(mu_);
      newName = name != stateName_;
      newTooltip = tooltip != tooltip_;
      stateName_ = name;
      tooltip_ = tooltip;
    }
    if (newName) print("icon: " + name);
    if (newTooltip) print("tooltip: " + tooltip);
  }
  void onMenuOpened(std::function<void()> handler) override {
    std::lock_guard lock(mu_);
    menuOpened_ = std::move(handler);
  }
  trayEntry& addEntry(const std::string& title, const std::string&) override {
    std::lock_guard lock(mu_);
    // The number is the size before the insertion plus one, so the first entry gets 1. Entries are
    // held by pointer, which keeps the returned reference valid when the vector grows.
    entries_.push_back(std::make_unique<terminalEntry>(*this, static_cast<int>(entries_.size()) + 1, title));
    layout_.push_back(entries_.back().get());
    return *entries_.back();
  }
  void addSeparator() override {
    std::lock_guard lock(mu_);
    layout_.push_back(nullptr);
  }
  void notify(const std::string& title, const std::string& text, notifyKind) override {
    // One line each, whatever the texts hold.
    std::string line = "notify: " + title + ": " + text;
    for (auto& c : line)
      if (c == '\n' || c == '\r') c = ' ';
    print(line);
  }
  void quit() override {
    // The exchange lets one caller through, so the pipe gets a single byte however often quit is
    // called.
    if (quitRequested_.exchange(true)) return;
    char byte = 'q';
    // The byte wakes a poll that is waiting without a timeout; its value is not looked at.
    if (wake_.writing) (void)!::write(wake_.writing.get(), &byte, 1);
  }

  void blockShutdown(const std::string& reason) override { print("shutdown blocked: " + reason); }
  void allowShutdown() override { print("shutdown allowed"); }

  // Title changes are shown once the menu has been shown, one line each.
  void titleChanged(int number, const std::string& title) {
    if (!menuShown_) return;
    // Built piece by piece: GCC 12's release build takes "[" + ... for an overlapping copy (-Wrestrict).
    std::string line = "[";
    line.append(std::to_string(number)).append("] ").append(title);
    print(line);
  }

  // Under the stream's own lock, which every writer to standard output takes (the awake thread's
  // lines too): a line is never cut by another's.
  void print(const std::string& line) {
    flockfile(stdout);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    funlockfile(stdout);
  }

 private:
  void printMenu();
  void handleLine(std::string_view line);
  terminalEntry* entry(int number) {
    std::lock_guard lock(mu_);
    if (number < 1 || number > static_cast<int>(entries_.size())) return nullptr;
    return entries_[static_cast<size_t>(number - 1)].get();
  }

  std::mutex mu_;
  std::string tooltip_;
  std::string stateName_;
  std::function<void()> menuOpened_;
  // Owns the entries in number order: number n is at index n - 1. layout_ only borrows them.
  std::vector<std::unique_ptr<terminalEntry>> entries_;
  std::vector<terminalEntry*> layout_;  // nullptr marks a separator
  std::atomic<bool> menuShown_{false};
  std::atomic<bool> quitRequested_{false};
  pipeEnds wake_;
};

void terminalEntry::disable() {
  std::lock_guard lock(mu_);
  disabled_ = true;
}

void terminalEntry::setTitle(const std::string& title) {
  {
    std::lock_guard lock(mu_);
    if (title == title_) return;
    title_ = title;
  }
  // Called after the entry's lock is released, so a slow terminal does not block readers of the
  // title.
  shell_.titleChanged(number_, title);
}

void terminalShell::printMenu() {
  std::string text;
  {
    std::lock_guard lock(mu_);
    text = tooltip_ + "\n";
    for (const terminalEntry* e : layout_) {
      if (!e) {
        text += "    ----\n";
        continue;
      }
      std::string number = std::to_string(e->number());
      // Right-aligns numbers to three columns: "7" gets two spaces and "11" one. The size test
      // keeps the unsigned subtraction from wrapping for longer numbers.
      text += std::string(number.size() < 3 ? 3 - number.size() : 0, ' ') + number + ". " + e->title() +
              (e->disabled() ? "  (disabled)" : "") + "\n";
    }
  }
  text += "Type an entry number and Enter to click it; end of input quits.";
  print(text);
  menuShown_ = true;
}

void terminalShell::handleLine(std::string_view line) {
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
  if (line.empty()) return;
  if (line == "m" || line == "menu") {
    std::function<void()> opened;
    {
      std::lock_guard lock(mu_);
      opened = menuOpened_;
    }
    // Runs before printing, so whatever the handler changes is in the menu shown, and outside mu_,
    // so it may call the shell.
    if (opened) opened();
    printMenu();
    return;
  }
  int number = 0;
  auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), number);
  // The whole line must be the number: "7x" parses as 7 but stops early and is refused, as is a
  // value too large for int. "0" and "-1" parse, and entry() turns them away.
  terminalEntry* e = (ec == std::errc() && end == line.data() + line.size()) ? entry(number) : nullptr;
  if (!e) {
    print("no entry " + std::string(line) + " (m shows the menu)");
    return;
  }
  if (e->disabled()) {
    print("entry " + std::to_string(number) + " is disabled");
    return;
  }
  auto handler = e->handler();
  if (handler && !handler()) print("busy: click on " + std::to_string(number) + " dropped");
}

Status terminalShell::run(std::function<void()> onReady, std::function<void()> onExit) {
  if (!wake_.reading) return fail("terminal tray: cannot create its wake-up pipe");

  // onReady runs on a task of its own and builds the menu; input is read only once it is done, so
  // numbers typed early are not taken for missing entries.
  std::thread readyTask([&] {
    onReady();
    printMenu();
  });
  readyTask.join();

  std::string buffer;
  while (!quitRequested_) {
    pollfd fds[2] = {{wake_.reading.get(), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Checked before the input, so a quit wins over lines typed at the same moment.
    if (fds[0].revents) break;  // quit requested
    if (!fds[1].revents) continue;
    char chunk[512];
    ssize_t got = ::read(STDIN_FILENO, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      // A last line without a newline still counts: with "3\n4" and then end of input, 3 is
      // handled in the loop below and 4 here.
      if (!buffer.empty()) handleLine(buffer);
      break;  // end of input quits
    }
    buffer.append(chunk, static_cast<size_t>(got));
    // One read may bring several lines or part of one; the unfinished rest stays in buffer for the
    // next read.
    for (size_t nl; (nl = buffer.find('\n')) != std::string::npos;) {
      std::string line = buffer.substr(0, nl);
      buffer.erase(0, nl + 1);
      handleLine(line);
      if (quitRequested_) break;
    }
  }
  // Also set when input ended or poll failed, so a later quit() returns at once.
  quitRequested_ = true;
  print("tray: icon removed");
  if (onExit) onExit();
  return {};
}

}  // namespace

std::unique_ptr<trayShell> makeTrayShell() { return std::make_unique<terminalShell>(); }

}  // namespace kelvo
