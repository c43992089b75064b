// Test doubles for the tray: a shell that records what it is given, a clock the test drives.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"
#include "tray/tray_shell.h"
#include "tray/tray_tasks.h"

namespace kelvo::testing {

// A thread-safe list of what happened, in order.
class eventLog {
 public:
  void add(std::string event) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(event));
  }
  std::vector<std::string> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  size_t count(const std::string& event) const {
    std::lock_guard lock(mu_);
    return static_cast<size_t>(std::count(events_.begin(), events_.end(), event));
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> events_;
};

class fakeEntry final : public trayEntry {
 public:
  fakeEntry(std::string title, std::string tooltip) : title_(std::move(title)), tooltip_(std::move(tooltip)) {}
  void disable() override {
    std::lock_guard lock(mu_);
    disabled_ = true;
  }
  void setTitle(const std::string& title) override {
    std::lock_guard lock(mu_);
    title_ = title;
    ++titleSets_;
  }
  int titleSets() const {
    std::lock_guard lock(mu_);
    return titleSets_;
  }
  void onClick(std::function<bool()> handler) override {
    std::lock_guard lock(mu_);
    handler_ = std::move(handler);
  }
  std::string title() const {
    std::lock_guard lock(mu_);
    return title_;
  }
  std::string tooltip() const { return tooltip_; }
  bool disabled() const {
    std::lock_guard lock(mu_);
    return disabled_;
  }
  bool clickable() const {
    std::lock_guard lock(mu_);
    return static_cast<bool>(handler_);
  }
  // What the shell does on a click; false when no handler or the click was dropped.
  bool click() const {
    std::function<bool()> h;
    {
      std::lock_guard lock(mu_);
      h = handler_;
    }
    return h ? h() : false;
  }

 private:
  mutable std::mutex mu_;
  std::string title_;
  int titleSets_ = 0;
  const std::string tooltip_;
  bool disabled_ = false;
  std::function<bool()> handler_;
};

class fakeShell final : public trayShell {
 public:
  Status run(std::function<void()> onReady, std::function<void()> onExit) override {
    onReady();
    onExit();
    return {};
  }
  void setIcon(std::span<const std::uint8_t> ico) override {
    std::lock_guard lock(mu_);
    icon_.assign(ico.begin(), ico.end());
    iconSet_ = true;
  }
  void setTooltip(const std::string& text) override {
    std::lock_guard lock(mu_);
    tooltip_ = text;
  }
  struct shownState {
    std::string name;
    iconBadge badge;
    std::string tooltip;
    bool operator==(const shownState&) const = default;
  };
  void showState(const std::string& name, iconBadge badge, const std::string& tooltip) override {
    std::lock_guard lock(mu_);
    states_.push_back({name, badge, tooltip});
  }
  // Every state handed over, in order.
  std::vector<shownState> states() const {
    std::lock_guard lock(mu_);
    return states_;
  }
  void onMenuOpened(std::function<void()> handler) override {
    std::lock_guard lock(mu_);
    menuOpened_ = std::move(handler);
  }
  // What the shell does when the user opens the menu.
  void openMenu() {
    std::function<void()> h;
    {
      std::lock_guard lock(mu_);
      h = menuOpened_;
    }
    if (h) h();
  }
  trayEntry& addEntry(const std::string& title, const std::string& tooltip) override {
    std::lock_guard lock(mu_);
    entries_.push_back(std::make_unique<fakeEntry>(title, tooltip));
    layout_.push_back(static_cast<int>(entries_.size()));
    return *entries_.back();
  }
  void addSeparator() override {
    std::lock_guard lock(mu_);
    layout_.push_back(0);
  }
  void quit() override { ++quits_; }
  void notify(const std::string& title, const std::string& text, notifyKind kind) override {
    std::lock_guard lock(mu_);
    notices_.push_back({title, text, kind});
  }
  struct notice {
    std::string title, text;
    notifyKind kind;
    bool operator==(const notice&) const = default;
  };
  std::vector<notice> notices() const {
    std::lock_guard lock(mu_);
    return notices_;
  }
  void blockShutdown(const std::string& reason) override {
    std::lock_guard lock(mu_);
    shutdownBlock_ = reason;
  }
  void allowShutdown() override {
    std::lock_guard lock(mu_);
    shutdownBlock_.reset();
  }
  std::optional<std::string> shutdownBlock() {
    std::lock_guard lock(mu_);
    return shutdownBlock_;
  }

  // Entry by its menu number (1-based).
  fakeEntry& entry(int number) {
    std::lock_guard lock(mu_);
    return *entries_.at(static_cast<size_t>(number - 1));
  }
  size_t entryCount() const {
    std::lock_guard lock(mu_);
    return entries_.size();
  }
  // Entry numbers in menu order, 0 for a separator.
  std::vector<int> layout() const {
    std::lock_guard lock(mu_);
    return layout_;
  }
  std::string tooltip() const {
    std::lock_guard lock(mu_);
    return tooltip_;
  }
  bool iconSet() const {
    std::lock_guard lock(mu_);
    return iconSet_;
  }
  std::vector<std::uint8_t> icon() const {
    std::lock_guard lock(mu_);
    return icon_;
  }
  int quits() const { return quits_; }

 private:
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<fakeEntry>> entries_;
  std::vector<int> layout_;
  std::string tooltip_;
  std::vector<std::uint8_t> icon_;
  bool iconSet_ = false;
  std::atomic<int> quits_{0};
  std::vector<notice> notices_;
  std::vector<shownState> states_;
  std::function<void()> menuOpened_;
  std::optional<std::string> shutdownBlock_;
};

// A clock the test drives. pause() records its length and returns at once, or waits while the test
// holds pauses; sleepUntil() (the refresher's ticks) waits until the clock is stopped, so no tick comes.
class testClock final : public trayClock {
 public:
  explicit testClock(eventLog* log = nullptr) : log_(log) {}

  time_point now() override {
    std::lock_guard lock(mu_);
    return now_;
  }
  bool sleepUntil(time_point) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return stopped_; });
    return false;
  }
  bool pause(std::chrono::milliseconds d) override {
    std::unique_lock lock(mu_);
    pauses_.push_back(d);
    ++pausing_;
    if (log_) log_->add("pause " + std::to_string(d.count()) + "ms");
    cv_.notify_all();
    cv_.wait(lock, [&] { return !hold_ || stopped_; });
    --pausing_;
    // Cut short only when still held at stop: a pause that was not held always completes, so a
    // task that pauses is sure to have acted by the time the test joins it.
    return !hold_;
  }
  void stop() override {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
    }
    cv_.notify_all();
  }

  void holdPauses(bool hold) {
    {
      std::lock_guard lock(mu_);
      hold_ = hold;
    }
    cv_.notify_all();
  }
  bool pausing() {
    std::lock_guard lock(mu_);
    return pausing_ > 0;
  }
  std::vector<std::chrono::milliseconds> pauses() {
    std::lock_guard lock(mu_);
    return pauses_;
  }

 private:
  eventLog* log_;
  std::mutex mu_;
  std::condition_variable cv_;
  time_point now_{};
  bool stopped_ = false;
  bool hold_ = false;
  int pausing_ = 0;
  std::vector<std::chrono::milliseconds> pauses_;
};

}  // namespace kelvo::testing
