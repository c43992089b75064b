// Stand-ins for the runner's disk side: a disk that records and misbehaves on request, a table of volumes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/format.h"
#include "writer/raw_disk.h"
#include "writer/volume_lock.h"

namespace kelvo::testing {

// One ordered list of what the disk side did, shared by the doubles below.
struct eventLog {
  std::mutex mu;
  std::vector<std::string> events;
  std::function<void(const std::string&)> onEvent;  // called with each event as it happens
  void add(const std::string& e) {
    {
      std::lock_guard lock(mu);
      events.push_back(e);
    }
    if (onEvent) onEvent(e);
  }
  std::vector<std::string> all() {
    std::lock_guard lock(mu);
    return events;
  }
};

// Wraps a real (file-backed) disk: logs "device open", "device write", "device clear layout", "device
// refresh layout", "device close", and can fail its nth write, fail as a disk that went away does, or
// hand back altered data when read.
class recordingDisk final : public rawDisk {
 public:
  struct faults {
    int failWrite = 0;         // the write with this number (from 1) fails
    bool corruptRead = false;  // the first byte of every read comes back flipped
    // A system failure with this code (Windows' number) and text, once `afterBytes` bytes were written
    // (every later write, flush and layout call fails too), or once as many were read back.
    std::uint32_t code = 0;
    const char* codeText = "";
    std::int64_t writeFailsAfter = -1;
    std::int64_t readFailsAfter = -1;
  };
  recordingDisk(std::unique_ptr<rawDisk> inner, eventLog& log, faults f) : inner_(std::move(inner)), log_(log), f_(f) {
    log_.add("device open");
  }
  ~recordingDisk() override { (void)close(); }

  std::function<void()> afterFlush;  // called after each flush that succeeds
  // Called with each write's offset and bytes, and before each flush, in the order they come.
  std::function<void(std::int64_t, std::span<const char>)> onWrite;
  std::function<void()> onFlush;
  std::function<void(std::int64_t, std::size_t)> onRead;  // each read's offset and size, as asked

  std::uint32_t sectorSize() const override { return inner_->sectorSize(); }
  std::int64_t length() const override { return inner_->length(); }
  Status writeAt(std::int64_t offset, std::span<const char> data) override {
    log_.add("device write");
    if (onWrite) onWrite(offset, data);
    if (++writes_ == f_.failWrite) return std::unexpected(Error("write disk: The device is not ready."));
    if (gone("write")) return std::unexpected(codeError("write"));
    auto written = inner_->writeAt(offset, data);
    if (written) bytesWritten_ += static_cast<std::int64_t>(data.size());
    return written;
  }
  Status flush() override {
    if (onFlush) onFlush();
    if (gone("write")) return std::unexpected(codeError("sync"));
    auto flushed = inner_->flush();
    if (flushed && afterFlush) afterFlush();
    return flushed;
  }
  Result<std::size_t> readAt(std::int64_t offset, std::span<char> buffer) override {
    if (onRead) onRead(offset, buffer.size());
    if (gone("read")) return std::unexpected(codeError("read"));
    auto n = inner_->readAt(offset, buffer);
    if (n && *n > 0 && f_.corruptRead) buffer[0] = static_cast<char>(buffer[0] ^ 0x01);
    if (n) bytesRead_ += static_cast<std::int64_t>(*n);
    return n;
  }
  Status clearLayout() override {
    log_.add("device clear layout");
    if (gone("write")) return std::unexpected(codeError("clear the partition table of"));
    return inner_->clearLayout();
  }
  Status refreshLayout() override {
    log_.add("device refresh layout");
    if (gone("write")) return std::unexpected(codeError("re-read the partition table of"));
    return inner_->refreshLayout();
  }
  Status close() override {
    if (closed_) return {};
    closed_ = true;
    log_.add("device close");
    return inner_->close();
  }

 private:
  // Whether the disk has stopped answering for that kind of call.
  bool gone(std::string_view kind) const {
    if (f_.writeFailsAfter >= 0 && bytesWritten_ >= f_.writeFailsAfter) return true;
    return kind == "read" && f_.readFailsAfter >= 0 && bytesRead_ >= f_.readFailsAfter;
  }
  Error codeError(const std::string& op) const { return Error(op + " disk: " + std::string(f_.codeText), f_.code); }

  std::unique_ptr<rawDisk> inner_;
  eventLog& log_;
  faults f_;
  int writes_ = 0;
  std::int64_t bytesWritten_ = 0;
  std::int64_t bytesRead_ = 0;
  bool closed_ = false;
};

// Volumes from a table: which disks each lies on, where it is mounted, how often its lock is refused.
class tableVolumes final : public volumeSystem {
 public:
  struct volume {
    std::string name;
    std::vector<std::int64_t> disks;
    std::vector<std::string> mountPoints;
    int lockRefusals = 0;  // this many lock attempts fail before one succeeds
    bool extentsFail = false;
    // A refusal's Windows code and text (access denied unless set); a code for opening fails the open.
    std::uint32_t refusalCode = 5;
    std::string refusalText = "Access is denied.";
    std::uint32_t openCode = 0;
    std::string openText = "";
    bool dismountOpens = false;  // a dismount by force makes the next lock succeed
  };
  tableVolumes(std::vector<volume> table, eventLog& log) : table_(std::move(table)), log_(log) {}

  Result<std::vector<std::string>> volumes() override {
    std::vector<std::string> out;
    for (const auto& v : table_) out.push_back(v.name);
    return out;
  }
  Result<std::vector<std::int64_t>> disksOf(const std::string& name) override {
    const auto& v = find(name);
    if (v.extentsFail) return std::unexpected(Error("Incorrect function."));
    return v.disks;
  }
  std::vector<std::string> mountPoints(const std::string& name) override { return find(name).mountPoints; }
  Result<handle> open(const std::string& name) override {
    log_.add("open " + name);
    if (const auto& v = find(name); v.openCode != 0) return std::unexpected(Error(v.openText, v.openCode));
    handles_.push_back(name);
    return handleOf(handles_.size());
  }
  Status lock(handle h) override {
    const std::string& name = handles_.at(rowOf(h) - 1);
    const volume& v = find(name);
    auto& refusals = refused_[name];
    if (refusals < v.lockRefusals && !(v.dismountOpens && dismounted_.contains(name))) {
      ++refusals;
      log_.add("lock refused " + name);
      return std::unexpected(Error(v.refusalText, v.refusalCode));
    }
    log_.add("lock " + name);
    return {};
  }
  Status dismount(handle h) override {
    const std::string& name = handles_.at(rowOf(h) - 1);
    dismounted_.insert(name);
    log_.add("dismount " + name);
    return {};
  }
  void close(handle h) override { log_.add("release " + handles_.at(rowOf(h) - 1)); }
  void sleep(std::chrono::milliseconds d) override {
    log_.add(formatText("sleep %d", static_cast<std::int64_t>(d.count())));
  }

 private:
  // The double's handles are its rows, numbered from 1, whatever type the system's handles have (a
  // pointer on Windows, a number elsewhere): the C cast is the one that converts both ways for each.
  static handle handleOf(std::size_t row) { return (handle)row; }
  static std::size_t rowOf(handle h) { return (std::size_t)h; }

  const volume& find(const std::string& name) const {
    for (const auto& v : table_)
      if (v.name == name) return v;
    static const volume none;
    return none;
  }
  std::vector<volume> table_;
  eventLog& log_;
  std::vector<std::string> handles_;
  std::map<std::string, int> refused_;
  std::set<std::string> dismounted_;
};

}  // namespace kelvo::testing
