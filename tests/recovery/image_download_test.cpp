// The cache's file names and folders, files made fresh, the download's bounds, and the checksum of a cached file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/crypto.h"
#include "foundation/host.h"
#include "image_server.h"
#include "recovery/image_download.h"
#include "recovery/job_runner.h"
#include "test_support.h"

namespace kelvo {
namespace {

using testing::generatedImage;
using testing::imageServer;
using testing::readFile;
using testing::sha256Hex;
using testing::tempDir;
using testing::upper;
using testing::writeFile;

TEST(cacheFileName, isTheLastElementOfThePathAsANameWindowsAccepts) {
  struct row {
    const char* url;
    const char* want;
  };
  for (auto [url, want] :
       {// Names that were valid stay as they were.
        row{"https://h/recovery/kelvo.img", "kelvo.img"}, row{"https://h/recovery/kelvo.img/", "kelvo.img"},
        row{"https://h/recovery/kelvo.img//\\", "kelvo.img"}, row{"https://h/dir\\kelvo.img", "kelvo.img"},
        row{"https://h", "h"}, row{"kelvo.img", "kelvo.img"},
        row{"https://h/Kelvo Recovery 2.1.img", "Kelvo Recovery 2.1.img"},
        row{"https://h/kelvo%3Fv=2.img", "kelvo%3Fv=2.img"}, row{"https://h/CONSOLE.img", "CONSOLE.img"},
        row{"https://h/COM10.img", "COM10.img"}, row{"https://h/nul-image.img", "nul-image.img"},
        // A signed address: query and fragment go, even when they hold a "/".
        row{"https://h/recovery/kelvo.img?v=2&t=x", "kelvo.img"},
        row{"https://h/recovery/kelvo.img?sig=ab/cd&exp=1#part/2", "kelvo.img"},
        row{"https://h/recovery/kelvo.img#top", "kelvo.img"}, row{"https://h/recovery/?sig=x/y.img", "recovery"},
        // Characters Windows forbids in a name.
        row{"https://h/a<b>c:d\"e|f*g.img", "a_b_c_d_e_f_g.img"}, row{"https://h/tab\there.img", "tab_here.img"},
        // Reserved device names, with or without an extension, in any letter case.
        row{"https://h/NUL", "_NUL"}, row{"https://h/con.img", "_con.img"}, row{"https://h/Aux.tar.gz", "_Aux.tar.gz"},
        row{"https://h/COM1.img", "_COM1.img"}, row{"https://h/lpt9", "_lpt9"}, row{"https://h/PRN.", "_PRN."},
        // Nothing usable: a name of our own, never the cache folder itself.
        row{"https://h/", "h"}, row{"", "recovery-image"}, row{"https://h/.", "recovery-image"},
        row{"https://h/..", "recovery-image"}, row{"?x=1", "recovery-image"}}) {
    EXPECT_EQ(cacheFileName(url), want) << url;
  }
}

TEST(recoveryCacheDir, isUnderProgramDataWithNoDefault) {
  {
    testing::scopedEnv pd("ProgramData", "");
    EXPECT_EQ(recoveryCacheDir(), joinPath("KelvoBackup", "recovery-cache"));
  }
  tempDir dir;
  testing::scopedEnv pd("ProgramData", dir.path());
  EXPECT_EQ(recoveryCacheDir(), joinPath(joinPath(dir.path(), "KelvoBackup"), "recovery-cache"));
  // Each account downloads into a folder of its own, named after the account.
  const std::string name = userCacheFolderName();
  ASSERT_FALSE(name.empty());
  EXPECT_EQ(name.find_first_of("/\\:"), std::string::npos) << name;
  EXPECT_EQ(userRecoveryCacheDir(), joinPath(recoveryCacheDir(), name));
  EXPECT_EQ(productRunnerSettings().cacheDir, userRecoveryCacheDir());
  EXPECT_EQ(productRunnerSettings().stallSeconds, 60);
}

// The names in a folder, sorted.
std::vector<std::string> namesIn(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(fsPath(folder), ec))
    names.push_back(pathText(entry.path().filename()));
  std::ranges::sort(names);
  return names;
}

TEST(judgeCacheFolder, onlyARealFolderOfThisAccountThatNoOtherMayWrite) {
  struct row {
    const char* what;
    cacheFolderFacts facts;
    const char* refusal;  // empty: used
  };
  const cacheFolderFacts own{.Exists = true, .IsDirectory = true, .OwnedByUser = true};
  const row rows[] = {
      {"own private folder", own, ""},
      {"missing", {}, "it does not exist"},
      {"link to a folder of this account", {true, true, true, true, false}, "it is a link to another place"},
      {"link to another's folder", {true, true, true, false, false}, "it is a link to another place"},
      {"a file", {true, false, false, true, false}, "it is not a folder"},
      {"squatted by another account", {true, false, true, false, false}, "it belongs to another account"},
      {"own but open to others", {true, false, true, true, true}, "other accounts may change what is in it"},
  };
  for (const auto& r : rows) {
    auto judged = judgeCacheFolder("C", r.facts);
    if (*r.refusal == 0) {
      EXPECT_TRUE(judged) << r.what << ": " << judged.error().text();
    } else {
      ASSERT_FALSE(judged) << r.what;
      EXPECT_EQ(judged.error().text(), std::string("the recovery cache folder C cannot be used: ") + r.refusal)
          << r.what;
    }
  }
}

TEST(prepareCacheFolder, makesAMissingFolderPrivateAndRefusesAFileAtItsName) {
  tempDir dir;
  const std::string folder = joinPath(dir.file("cache"), "user");
  ASSERT_TRUE(prepareCacheFolder(folder));  // the parent is made too
  auto facts = readCacheFolderFacts(folder);
  ASSERT_TRUE(facts);
  EXPECT_EQ(*facts, (cacheFolderFacts{.Exists = true, .IsDirectory = true, .OwnedByUser = true}));
  EXPECT_TRUE(prepareCacheFolder(folder));  // checked again, used again

  writeFile(dir.file("plain"), "x");
  auto refused = prepareCacheFolder(dir.file("plain"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "the recovery cache folder " + dir.file("plain") + " cannot be used: it is not a folder");
}

TEST(freshFile, neverOpensANameThatIsTaken) {
  tempDir dir;
  writeFile(dir.file("taken"), "earlier");
  auto taken = freshFile::create(dir.file("taken"));
  ASSERT_FALSE(taken);
  EXPECT_TRUE(taken.error().text().starts_with("create " + dir.file("taken") + ": ")) << taken.error().text();
  EXPECT_EQ(readFile(dir.file("taken")), "earlier");

  auto made = freshFile::create(dir.file("new"));
  ASSERT_TRUE(made) << made.error().text();
  const std::string text = "fresh";
  ASSERT_TRUE(made->writeAll(text));
  ASSERT_TRUE(made->close());
  EXPECT_EQ(readFile(dir.file("new")), "fresh");
}

// A download that ends early leaves nothing that looks like an image, and an earlier one stays as it was;
// one too large for its disk stops before (declared) or as soon as (undeclared) it passes the disk's size.
TEST(downloadWithProgress, anUnfinishedOrOversizedDownloadLeavesNoFileBehind) {
  const std::string image = generatedImage(200 * 1024);
  imageServer server(image);
  const std::int64_t size = static_cast<std::int64_t>(image.size());
  struct row {
    const char* path;
    std::int64_t diskSize;  // 0: no disk given
    bool cancel;
    std::string message;
  };
  const row rows[] = {
      {"/missing/kelvo.img", 0, false, "download failed: 404 Not Found"},
      {"/img/kelvo.img", size - 1, false,
       "the recovery image (" + std::to_string(size) + " bytes) does not fit on disk 4 (" + std::to_string(size - 1) +
           " bytes)"},
      {"/endless/kelvo.img", 3 * size, false,
       "the recovery image (more than " + std::to_string(3 * size) + " bytes) does not fit on disk 4 (" +
           std::to_string(3 * size) + " bytes)"},
      {"/chunked/kelvo.img", size - 1, false,
       "the recovery image (more than " + std::to_string(size - 1) + " bytes) does not fit on disk 4 (" +
           std::to_string(size - 1) + " bytes)"},
      {"/endless/kelvo.img", 0, true, "cancelled"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.path);
    tempDir dir;
    writeFile(dir.file("kelvo.img"), "earlier download");
    cancelToken cancel;
    pieceWatch watch;
    watch.cancel = cancel;
    if (r.diskSize > 0) watch.disk = recoveryDisk{4, "USB disk", r.diskSize, "RAW"};
    std::int64_t most = 0;
    watch.bytes = [&](std::int64_t done, std::optional<std::int64_t>) {
      most = std::max(most, done);
      if (r.cancel && done > 2 * size) cancel.request();
    };
    auto digest = downloadWithProgress(server.url(r.path), dir.file("kelvo.img"), {}, 5, watch);
    ASSERT_FALSE(digest);
    EXPECT_EQ(digest.error().text(), r.message);
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"kelvo.img"});
    EXPECT_EQ(readFile(dir.file("kelvo.img")), "earlier download");
    if (r.diskSize > 0) {
      EXPECT_LE(most, r.diskSize);
    }
  }
  // What fits is taken whole, in place of the earlier file.
  tempDir dir;
  writeFile(dir.file("kelvo.img"), "earlier download");
  pieceWatch fits;
  fits.disk = recoveryDisk{4, "USB disk", size, "RAW"};
  auto digest = downloadWithProgress(server.url("/chunked/kelvo.img"), dir.file("kelvo.img"), {}, 5, fits);
  ASSERT_TRUE(digest) << digest.error().text();
  EXPECT_EQ(hexLower(*digest), sha256Hex(image));
  EXPECT_EQ(readFile(dir.file("kelvo.img")), image);
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"kelvo.img"});
}

TEST(verifyFileChecksum, comparesWithoutRegardToCase) {
  tempDir dir;
  writeFile(dir.file("f"), "abc");
  const std::string digest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  EXPECT_TRUE(verifyFileChecksum(dir.file("f"), digest));
  EXPECT_TRUE(verifyFileChecksum(dir.file("f"), upper(digest)));
  auto mismatch = verifyFileChecksum(dir.file("f"), " " + digest);  // no trimming
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().text(), "checksum mismatch");
  auto missing = verifyFileChecksum(dir.file("none"), digest);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text().starts_with("open " + dir.file("none") + ": "));
}

TEST(downloadWithProgress, progressTruncatesAndTheDigestIsTakenOnTheWay) {
  tempDir dir;
  const std::string image = generatedImage(100);
  imageServer server(image);
  server.setPieces({29, 28, 43});
  std::vector<int> progress;
  auto digest = downloadWithProgress(server.url("/paced/kelvo.img"), dir.file("paced.img"), [&](int p) {
    progress.push_back(p);
    server.pieceSeen();
  });
  ASSERT_TRUE(digest);
  EXPECT_EQ(hexLower(*digest), sha256Hex(image));
  EXPECT_EQ(progress, (std::vector<int>{28, 56, 100}));
  EXPECT_EQ(readFile(dir.file("paced.img")), image);
}

}  // namespace
}  // namespace kelvo
