// The tray's side of the privileged step: a writer as the job runner sees it, and the client that starts
// a writer process, waits for the image, passes progress on and hears the outcome.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "foundation/error.h"
#include "foundation/self_launch.h"
#include "writer/disk_vocabulary.h"
#include "writer/writer_channel.h"

namespace kelvo {

// The privileged step of one job as the runner sees it: started with the job, before the download, so
// that whatever it needs (the administrator's approval) is asked for while the user is at the page.
class diskWriter {
 public:
  virtual ~diskWriter() = default;
  // The image is complete in the cache and `expectedHex` is the SHA-256 of what was downloaded (after the
  // job's checksum, when it has one, was found equal): write it, provided the image still has that
  // digest. Returns once the writer has ended, with its outcome. A writer that has ended already gives
  // its outcome whatever the digest. `imageSize`: the size the image unpacks to when the job knows it,
  // passed on as a claim for the writer to check.
  virtual Status write(const std::string& expectedHex, std::optional<std::int64_t> imageSize,
                       const diskProgressFunc& progress) = 0;
  Status write(const std::string& expectedHex, const diskProgressFunc& progress) {
    return write(expectedHex, std::nullopt, progress);
  }
  // Asks the writer to stop between pieces; write then returns the writer's text for it.
  virtual void cancel() = 0;
  // The tray quits: write returns at once and the connection closes, without a cancel. The writer, built to
  // outlive its tray, finishes the disk on its own. A writer of this process does nothing.
  virtual void letGo() {}
  // A file is kept at the image's name and the job has a checksum: the writer checks it as well, while the
  // tray does, on the handle it writes from once the order comes, so that the write needs no second look
  // at it. Returns at once; a writer not ready yet is asked when it is. A writer that cannot, does not.
  virtual void checkKeptImage() {}
  // Returns once the writer's check of the kept file is over (its answer came, it ended, or it was never
  // asked), or at once on a cancel. A writer holds the file only when it has the job's checksum: one the
  // tray found unusable can then be replaced by a download.
  virtual void awaitKeptImageCheck(const std::stop_token& cancel) { (void)cancel; }
  // Whether the writer has ended already, before any write (it refused what it was given, or died):
  // write then returns that outcome at once.
  virtual bool ended() { return false; }
  // Whether the writer has said that its checks passed (and its approval was given): a check of the kept
  // image asked for before then waits for it, and one still waiting is called off by awaitKeptImageCheck.
  virtual bool ready() { return true; }
};

// The disks with a writer process running, and who is told: with a short reason naming the disks when
// the first writer starts or the set of disks changes, and with an empty text once the last writer has
// ended. The tray holds up logoff and shutdown meanwhile, since a restart mid-write leaves a useless stick.
class writerActivity {
 public:
  writerActivity() = default;
  writerActivity(const writerActivity&) = delete;
  writerActivity& operator=(const writerActivity&) = delete;

  // Replaces any earlier observer; called under the activity's lock, so it must not call back.
  void observe(std::function<void(const std::string& reason)> observer);
  void started(std::int64_t disk) { change(disk, true); }
  void ended(std::int64_t disk) { change(disk, false); }

 private:
  void change(std::int64_t disk, bool started);
  std::string reason() const;

  std::mutex mu_;
  std::multiset<std::int64_t> disks_;
  std::function<void(const std::string&)> observer_;
};

// What a start tells its job, and heeds, while the administrator's approval is asked for.
struct writerStartWatch {
  // Called just before the approval prompt opens: the job then says that it waits for the user.
  std::function<void()> awaitingApproval;
  // A cancel while the prompt is open ends the start at once, and the writer, should the user approve
  // after all, finds no one to connect to and writes nothing.
  std::stop_token cancel;
  // Told when the writer process starts and ends; none: nobody is.
  writerActivity* activity = nullptr;
};
// Starts the writer for the disk as listed when the job started, the cache file and the job's checksum.
using writerStarter =
    std::function<Result<std::unique_ptr<diskWriter>>(const recoveryDisk& disk, const std::string& imagePath,
                                                      const std::string& checksum, const writerStartWatch& watch)>;

// How the tray starts its writer. Members left empty take the product's own.
struct writerLaunchSettings {
  std::string program;             // empty: this executable
  std::function<bool()> elevated;  // empty: processElevated
  programLauncher launch;          // empty: launchProgram
};

// Starts writer processes (writer/writer_process.h): with the verb "runas" when this process is not
// elevated, without when it is. The launch runs on a thread of its own, since the prompt holds it until
// the user answers; the start waits for it or for the job's cancel, whichever comes first. A launch given
// up on keeps its thread until the prompt is answered: the starter owns those threads, and the last copy of
// it to go joins them. Each end of the connection checks the other's process id: a process of the same user
// that connects first fails the job, and nothing is written.
writerStarter childWriterStarter(writerLaunchSettings launch = {});

// The tray's side of a writer process already started for `disk`: it waits for the writer on `listener`,
// then holds the conversation (ready, the kept image's check, the order, progress, the end). The product's
// starter makes one per writer; tests hold the conversation over a scripted connection.
std::unique_ptr<diskWriter> writerClient(std::int64_t disk, std::unique_ptr<writerListener> listener,
                                         std::unique_ptr<launchedProcess> process, writerActivity* activity);

}  // namespace kelvo
