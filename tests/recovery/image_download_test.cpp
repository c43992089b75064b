// The cache's file names and folder, and the checksum of a cached file.
#include <gtest/gtest.h>

#include <cctype>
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
  EXPECT_EQ(productRunnerSettings().cacheDir, recoveryCacheDir());
  EXPECT_EQ(productRunnerSettings().stallSeconds, 60);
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
