// What another account may leave in the cache on POSIX (a link, a FIFO, a hard link, a file of its
// own at the cache file's name; a folder of its own or open to all) changes nothing outside the folder.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "foundation/crypto.h"
#include "foundation/host.h"
#include "image_server.h"
#include "recovery/image_download.h"
#include "test_support.h"

namespace kelvo {
namespace {

using testing::generatedImage;
using testing::imageServer;
using testing::readFile;
using testing::sha256Hex;
using testing::tempDir;
using testing::writeFile;

// Serves as both user and group id in the chown calls below. Giving a file to another owner needs
// root, so the rows that use it set needsRoot.
constexpr uid_t kOtherAccount = 65534;

// The server is shared by the rows, so its request count must still be zero after the last one.
// Each row gets a temporary folder of its own, plants one obstacle where the cache folder belongs
// and expects the refusal text that fits it.
TEST(cacheFolderPosix, aLinkedSquattedOrSharedFolderIsRefusedBeforeAnyDownload) {
  const std::string image = generatedImage(1000);
  imageServer server(image);
  struct row {
    const char* what;
    std::function<void(const std::string& folder, const std::string& elsewhere)> plant;
    const char* refusal;
    bool needsRoot;
  };
  const row rows[] = {
      {"a link to a folder elsewhere",
       [](const std::string& folder, const std::string& elsewhere) {
         ASSERT_EQ(::symlink(elsewhere.c_str(), folder.c_str()), 0);
       },
       "it is a link to another place", false},
      {"a folder open to every account",
       [](const std::string& folder, const std::string&) {
         ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
         // A separate chmod is needed because mkdir filters its mode through the umask: with 022,
         // asking mkdir for 0777 would give 0755, which other accounts cannot write to.
         ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
       },
       "other accounts may change what is in it", false},
      {"a folder another account made first",
       [](const std::string& folder, const std::string&) {
         ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
         ASSERT_EQ(::chown(folder.c_str(), kOtherAccount, kOtherAccount), 0);
       },
       "it belongs to another account", true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    // Skips just this row when not run as root, so the remaining rows still count.
    if (r.needsRoot && ::geteuid() != 0) continue;
    tempDir dir;
    const std::string folder = dir.file("user");
    // The link's target exists and is a usable folder, so the refusal must come from the link
    // itself and not from a target that cannot be opened.
    std::filesystem::create_directory(fsPath(dir.file("elsewhere")));
    r.plant(folder, dir.file("elsewhere"));
    auto digest = downloadWithProgress(server.url("/img/kelvo.img"), joinPath(folder, "kelvo.img"), {});
    ASSERT_FALSE(digest);
    EXPECT_EQ(digest.error().text(), "the recovery cache folder " + folder + " cannot be used: " + r.refusal);
    // Refusing after the transfer had begun would give the same error text; the count shows that
    // the folder is judged before the server is contacted.
    EXPECT_EQ(server.requests(), 0);
    EXPECT_TRUE(std::filesystem::is_empty(fsPath(dir.file("elsewhere"))));
  }
}

TEST(cacheFolderPosix, aMissingFolderIsMadeForThisAccountAlone) {
  tempDir dir;
  // Both levels are missing here, "cache" and "user" inside it, so the parent has to be created as
  // well.
  const std::string folder = joinPath(dir.file("cache"), "user");
  ASSERT_TRUE(prepareCacheFolder(folder));
  struct stat st{};
  ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
  // The mask 07777 keeps the set-id and sticky bits too, so the mode must be exactly 0700 with no
  // extra bit set.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, ::geteuid());
}

// Whatever sits at the cache file's name, the download ends in a fresh private file of its own, and
// what was planted leads nowhere that changes.
TEST(cacheFilePosix, whatIsPlantedAtTheNameIsReplacedNeverWrittenThrough) {
  const std::string image = generatedImage(300 * 1024);
  imageServer server(image);
  const std::string victimText = "ORIGINAL CONTENT";
  struct row {
    const char* what;
    std::function<void(const std::string& name, const std::string& victim)> plant;
    bool needsRoot;
  };
  const row rows[] = {
      {"a link to a file elsewhere",
       [](const std::string& name, const std::string& victim) {
         ASSERT_EQ(::symlink(victim.c_str(), name.c_str()), 0);
       },
       false},
      {"a dangling link",
       [](const std::string& name, const std::string& victim) {
         // Opening this link for writing with creation allowed would make the ".missing" file at
         // its target. The check after the download that no such file exists catches that.
         ASSERT_EQ(::symlink((victim + ".missing").c_str(), name.c_str()), 0);
       },
       false},
      {"a FIFO nobody reads",
       [](const std::string& name, const std::string&) { ASSERT_EQ(::mkfifo(name.c_str(), 0666), 0); }, false},
      {"a hard link to a file elsewhere",
       [](const std::string& name, const std::string& victim) { ASSERT_EQ(::link(victim.c_str(), name.c_str()), 0); },
       false},
      {"a file of another account, open to all",
       [](const std::string& name, const std::string&) {
         writeFile(name, "planted");
         ASSERT_EQ(::chmod(name.c_str(), 0666), 0);
         ASSERT_EQ(::chown(name.c_str(), kOtherAccount, kOtherAccount), 0);
       },
       true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    if (r.needsRoot && ::geteuid() != 0) continue;
    tempDir dir;
    const std::string folder = dir.file("user");
    // The folder is prepared properly first, so it passes its own check and the download gets as
    // far as the planted name inside it.
    ASSERT_TRUE(prepareCacheFolder(folder));
    const std::string victim = dir.file("victim");
    writeFile(victim, victimText);
    // With mode 0600 and this account as owner, a hard link to the victim would pass the type,
    // owner and mode checks below. The link count and the contents are what tell it from a fresh
    // file.
    ASSERT_EQ(::chmod(victim.c_str(), 0600), 0);
    const std::string name = joinPath(folder, "kelvo.img");
    r.plant(name, victim);

    // Opening a FIFO for writing normally waits until a reader appears, and none ever does here.
    // The clock starts after planting, so it times the download alone.
    const auto started = std::chrono::steady_clock::now();
    auto digest = downloadWithProgress(server.url("/img/kelvo.img"), name, {}, 5);
    ASSERT_TRUE(digest) << digest.error().text();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));  // a FIFO never blocks it
    EXPECT_EQ(hexLower(*digest), sha256Hex(image));
    // A hard link shares its data with the victim, so writing into the planted name in place would
    // show up here.
    EXPECT_EQ(readFile(victim), victimText);
    EXPECT_FALSE(std::filesystem::exists(fsPath(victim + ".missing")));
    struct stat st{};
    // lstat looks at the name itself; stat would follow a surviving link and report the regular
    // file behind it.
    ASSERT_EQ(::lstat(name.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(st.st_mode & 077, 0u);
    EXPECT_EQ(readFile(name), image);
  }
}

// A link, FIFO or second name at the cache file's name or at its record's is never taken for a download
// to use again, never blocks, and is replaced by a file of the download's own.
TEST(cacheFilePosix, whatIsPlantedAtTheFileOrItsRecordIsNeverUsedAgain) {
  const std::string image = generatedImage(100 * 1024);
  struct row {
    const char* what;
    // Also picks the call under test: record rows go through downloadWithProgress, which consults
    // the record, and file rows through fetchImage, which accepts a cached file by its checksum.
    bool atRecord;  // else at the cache file
    std::function<void(const std::string& name, const std::string& good)> plant;
  };
  const row rows[] = {
      {"the image through a link", false,
       [](const std::string& name, const std::string& good) { ASSERT_EQ(::symlink(good.c_str(), name.c_str()), 0); }},
      {"the image with a second name", false,
       [](const std::string& name, const std::string& good) { ASSERT_EQ(::link(good.c_str(), name.c_str()), 0); }},
      {"a FIFO at the file", false,
       [](const std::string& name, const std::string&) { ASSERT_EQ(::mkfifo(name.c_str(), 0600), 0); }},
      {"a record through a link", true,
       [](const std::string& name, const std::string& good) { ASSERT_EQ(::symlink(good.c_str(), name.c_str()), 0); }},
      {"a record with a second name", true,
       [](const std::string& name, const std::string& good) { ASSERT_EQ(::link(good.c_str(), name.c_str()), 0); }},
      {"a FIFO at the record", true,
       [](const std::string& name, const std::string&) { ASSERT_EQ(::mkfifo(name.c_str(), 0600), 0); }},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    // A new server for each row, since the byte and request counts below are exact and must start
    // at zero.
    imageServer server(image);
    server.setCacheRules({.etag = "\"v1\""});
    tempDir dir;
    const std::string folder = dir.file("user");
    ASSERT_TRUE(prepareCacheFolder(folder));
    const std::string file = joinPath(folder, "kelvo.img");
    const std::string url = server.url("/cache/kelvo.img");
    // Outside the folder, what would pass were it opened through the planted name.
    const std::string good = dir.file(r.atRecord ? "record" : "image");
    // The bait is fully valid: the record has the right address, size, digest and ETag, and the
    // image has the right checksum. Only the way it is reached can be the reason for not using it.
    const std::string goodText =
        r.atRecord ? downloadRecordText({url, static_cast<std::int64_t>(image.size()), sha256Hex(image), "\"v1\"", ""})
                   : image;
    writeFile(good, goodText);
    // A record is worth asking about only if it fits the cache file, so the true image is put
    // there. Were the planted record accepted, the server could answer 304 and send nothing.
    if (r.atRecord) writeFile(file, image);
    r.plant(r.atRecord ? downloadRecordPath(file) : file, good);

    const auto started = std::chrono::steady_clock::now();
    auto digest = r.atRecord ? downloadWithProgress(url, file, {}, 5) : fetchImage(url, file, sha256Hex(image), {}, 5);
    ASSERT_TRUE(digest) << digest.error().text();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));  // a FIFO never blocks it
    EXPECT_EQ(hexLower(*digest), sha256Hex(image));
    // Reuse would serve 0 bytes; the full 102400 show that the image was fetched again.
    EXPECT_EQ(server.bytesServed(), static_cast<std::int64_t>(image.size()));
    ASSERT_EQ(server.cacheRequests().size(), 1u);
    // An empty If-None-Match shows that the planted record's ETag was never sent.
    EXPECT_EQ(server.cacheRequests()[0].ifNoneMatch, "");
    EXPECT_EQ(readFile(good), goodText);
    // The server sends an ETag, so a new record is written beside the image. Both names must now
    // be private regular files with a single link, whichever of them was planted.
    for (const std::string& name : {file, downloadRecordPath(file)}) {
      struct stat st{};
      ASSERT_EQ(::lstat(name.c_str(), &st), 0) << name;
      EXPECT_TRUE(S_ISREG(st.st_mode)) << name;
      EXPECT_EQ(st.st_nlink, 1u) << name;
      EXPECT_EQ(st.st_mode & 077, 0u) << name;
    }
    EXPECT_EQ(readFile(file), image);
  }
}

}  // namespace
}  // namespace kelvo
