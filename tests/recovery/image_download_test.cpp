// The cache's file names and folders, files made fresh, the download's bounds, the checksum of a cached file, and
// a verified download used again or resumed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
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
    std::stop_source cancel;
    pieceWatch watch;
    watch.cancel = cancel.get_token();
    if (r.diskSize > 0) watch.disk = recoveryDisk{4, "USB disk", r.diskSize, "RAW"};
    std::int64_t most = 0;
    watch.bytes = [&](std::int64_t done, std::optional<std::int64_t>) {
      most = std::max(most, done);
      if (r.cancel && done > 2 * size) cancel.request_stop();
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

// A verified download used again (the checksum, or the server's 304), a cut one resumed or started again, and
// the record beside the cache file read as the untrusted input it is.

using rules = imageServer::cacheRules;

constexpr const char* kDate = "Wed, 16 Dec 2026 10:00:00 GMT";

const std::vector<std::string> kFileAndRecord{"kelvo.img", "kelvo.img.download.json"};

std::string damaged(std::string image) {
  image[image.size() / 3] ^= 0x55;
  return image;
}

TEST(fetchImage, aCacheFileWithTheChecksumIsUsedWithoutARequestAndAnyOtherIsFetchedWhole) {
  const std::string image = generatedImage(300 * 1024);
  const std::int64_t size = static_cast<std::int64_t>(image.size());
  struct row {
    const char* what;
    std::optional<std::string> cached;  // nullopt: no cache file
    std::string checksum;
    bool withRecord;  // a record of the cached file, naming the server's ETag
    std::int64_t wantServed;
  };
  const row rows[] = {
      {"the image, checksum in capitals", image, upper(sha256Hex(image)), false, 0},
      {"the image and its record", image, sha256Hex(image), true, 0},
      {"a damaged file of the same size", damaged(image), sha256Hex(image), false, size},
      // A record would have the server say 304: the checksum decides, and the file is fetched whole.
      {"a damaged file with a record of it", damaged(image), sha256Hex(image), true, size},
      {"a shorter file", image.substr(0, image.size() / 2), sha256Hex(image), false, size},
      {"no file", std::nullopt, sha256Hex(image), false, size},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    imageServer server(image);
    server.setCacheRules({.etag = "\"v1\""});
    tempDir dir;
    const std::string file = dir.file("kelvo.img");
    if (r.cached) writeFile(file, *r.cached);
    if (r.withRecord) {
      writeFile(downloadRecordPath(file),
                downloadRecordText({server.url("/cache/kelvo.img"), static_cast<std::int64_t>(r.cached->size()),
                                    sha256Hex(*r.cached), "\"v1\"", ""}));
    }
    std::vector<int> progress;
    std::optional<std::int64_t> lastDone;
    pieceWatch watch;
    watch.bytes = [&](std::int64_t done, std::optional<std::int64_t>) { lastDone = done; };
    auto digest =
        fetchImage(server.url("/cache/kelvo.img"), file, r.checksum, [&](int p) { progress.push_back(p); }, 5, watch);
    ASSERT_TRUE(digest) << digest.error().text();
    EXPECT_EQ(hexLower(*digest), sha256Hex(image));
    EXPECT_EQ(readFile(file), image);
    EXPECT_EQ(server.bytesServed(), r.wantServed);
    EXPECT_EQ(server.cacheRequests().size(), r.wantServed == 0 ? 0u : 1u);
    for (const auto& seen : server.cacheRequests()) EXPECT_EQ(seen.ifNoneMatch, "");
    // Used again or downloaded, the phase ends at 100 % with every byte counted.
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), 100);
    EXPECT_EQ(lastDone, size);
  }
}

TEST(fetchImage, aCachedImageTooLargeForTheDiskIsNotUsed) {
  const std::string image = generatedImage(64 * 1024);
  imageServer server(image);
  tempDir dir;
  writeFile(dir.file("kelvo.img"), image);
  pieceWatch watch;
  watch.disk = recoveryDisk{4, "USB disk", static_cast<std::int64_t>(image.size()) - 1, "RAW"};
  auto digest = fetchImage(server.url("/cache/kelvo.img"), dir.file("kelvo.img"), sha256Hex(image), {}, 5, watch);
  ASSERT_FALSE(digest);
  EXPECT_TRUE(digest.error().text().starts_with("the recovery image (")) << digest.error().text();
  EXPECT_EQ(server.cacheRequests().size(), 1u);
}

TEST(downloadWithProgress, aRecordedDownloadIsAskedAboutAndUsedAgainAfterA304WhenItsDigestHolds) {
  const std::string image = generatedImage(256 * 1024);
  const std::string newer = generatedImage(200 * 1024, 777);
  const std::int64_t size = static_cast<std::int64_t>(image.size());
  struct row {
    const char* what;
    rules server;
    std::function<void(const std::string& file, const std::string& record)> change;  // between the two downloads
    std::string wantIfNoneMatch, wantIfModifiedSince;                                // of the second request
    std::int64_t wantServed;                                                         // by the second download
    std::size_t wantRequests;                                                        // by the second download
    std::string wantImage;
  };
  const std::string url = "/cache/kelvo.img";
  const row rows[] = {
      {"ETag", {.etag = "\"v1\""}, {}, "\"v1\"", "", 0, 1, image},
      {"Last-Modified", {.lastModified = kDate}, {}, "", kDate, 0, 1, image},
      {"both", {.etag = "\"v1\"", .lastModified = kDate}, {}, "\"v1\"", kDate, 0, 1, image},
      // The digest is checked before the file is used: a changed file is downloaded again, unconditionally.
      {"file damaged after the record",
       {.etag = "\"v1\""},
       [&](const std::string& file, const std::string&) { writeFile(file, damaged(image)); },
       "\"v1\"",
       "",
       size,
       2,
       image},
      // A record that does not fit the file, or is no record, is not asked about at all.
      {"file of another size",
       {.etag = "\"v1\""},
       [&](const std::string& file, const std::string&) { writeFile(file, image + "x"); },
       "",
       "",
       size,
       1,
       image},
      {"record of another address",
       {.etag = "\"v1\""},
       [&](const std::string&, const std::string& record) {
         writeFile(record, downloadRecordText({"http://elsewhere/kelvo.img", size, sha256Hex(image), "\"v1\"", ""}));
       },
       "",
       "",
       size,
       1,
       image},
      {"record that is not JSON",
       {.etag = "\"v1\""},
       [&](const std::string&, const std::string& record) { writeFile(record, "{\"url\": "); },
       "",
       "",
       size,
       1,
       image},
      // A server that has something new sends it whole; the record follows.
      {"image changed on the server", {.etag = "\"v1\"", .answer304 = false}, {}, "\"v1\"", "", size, 1, image},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    imageServer server(image);
    server.setCacheRules(r.server);
    tempDir dir;
    const std::string file = dir.file("kelvo.img");
    auto first = downloadWithProgress(server.url(url), file, {}, 5);
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_EQ(namesIn(dir.path()), kFileAndRecord);
    auto record = parseDownloadRecord(readFile(downloadRecordPath(file)));
    ASSERT_TRUE(record);
    EXPECT_EQ(*record, (downloadRecord{server.url(url), size, sha256Hex(image), r.server.etag, r.server.lastModified}));
    if (r.change) r.change(file, downloadRecordPath(file));

    const std::int64_t servedBefore = server.bytesServed();
    const std::size_t requestsBefore = server.cacheRequests().size();
    std::vector<int> progress;
    auto second = downloadWithProgress(server.url(url), file, [&](int p) { progress.push_back(p); }, 5);
    ASSERT_TRUE(second) << second.error().text();
    EXPECT_EQ(hexLower(*second), sha256Hex(r.wantImage));
    EXPECT_EQ(readFile(file), r.wantImage);
    EXPECT_EQ(server.bytesServed() - servedBefore, r.wantServed);
    const auto seen = server.cacheRequests();
    ASSERT_EQ(seen.size() - requestsBefore, r.wantRequests);
    EXPECT_EQ(seen[requestsBefore].ifNoneMatch, r.wantIfNoneMatch);
    EXPECT_EQ(seen[requestsBefore].ifModifiedSince, r.wantIfModifiedSince);
    if (r.wantRequests > 1) {
      EXPECT_EQ(seen.back().ifNoneMatch, "");
    }
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), 100);
    EXPECT_EQ(namesIn(dir.path()), kFileAndRecord);
    EXPECT_EQ(parseDownloadRecord(readFile(downloadRecordPath(file))), *record);
  }
  // A server with no validator leaves no record: there would be nothing to ask with.
  imageServer plain(newer);
  tempDir dir;
  ASSERT_TRUE(downloadWithProgress(plain.url(url), dir.file("kelvo.img"), {}, 5));
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"kelvo.img"});
}

TEST(downloadWithProgress, aCutDownloadResumesFromItsLastByteOrStartsAgain) {
  const std::string image = generatedImage(512 * 1024);
  const std::string newer = generatedImage(512 * 1024, 4242);
  const std::size_t half = image.size() / 2;
  const std::int64_t size = static_cast<std::int64_t>(image.size());
  const std::string range = "bytes=" + std::to_string(half) + "-";
  struct row {
    const char* what;
    rules server;
    std::vector<std::string> wantRanges;  // the Range of each request
    std::string wantIfRange;              // of the second request
    bool resumed;                         // served at most 1.02 times the size; else half again as much
    std::string wantImage;
  };
  const row rows[] = {
      {"ETag", {.etag = "\"v1\"", .cutAfter = half}, {"", range}, "\"v1\"", true, image},
      {"Last-Modified only", {.lastModified = kDate, .cutAfter = half}, {"", range}, kDate, true, image},
      // A weak ETag cannot go into an If-Range; the date can.
      {"weak ETag and Last-Modified",
       {.etag = "W/\"v1\"", .lastModified = kDate, .cutAfter = half},
       {"", range},
       kDate,
       true,
       image},
      // Nothing tells whether the rest belongs to the same image: the whole image is asked for.
      {"no validator", {.cutAfter = half}, {"", ""}, "", false, image},
      {"Range ignored",
       {.etag = "\"v1\"", .honourRange = false, .cutAfter = half},
       {"", range},
       "\"v1\"",
       false,
       image},
      {"Range refused (416)",
       {.etag = "\"v1\"", .refuseRange = true, .cutAfter = half},
       {"", range, ""},
       "\"v1\"",
       false,
       image},
      {"206 from another byte",
       {.etag = "\"v1\"", .rangeSkew = -4096, .cutAfter = half},
       {"", range, ""},
       "\"v1\"",
       false,
       image},
      // The server sees the If-Range no longer holds and sends the new image whole.
      {"image changed, ETag with it",
       {.etag = "\"v1\"", .cutAfter = half, .nextImage = newer, .nextEtag = "\"v2\""},
       {"", range},
       "\"v1\"",
       false,
       newer},
      // A server that answers the range of the new image: its ETag gives it away.
      {"image changed, If-Range ignored",
       {.etag = "\"v1\"", .cutAfter = half, .nextImage = newer, .nextEtag = "\"v2\"", .ignoreIfRange = true},
       {"", range, ""},
       "\"v1\"",
       false,
       newer},
      // Cut twice: the second resume starts where the first one stopped.
      {"cut twice",
       {.etag = "\"v1\"", .cutAfter = half / 2, .cuts = 2},
       {"", "bytes=" + std::to_string(half / 2) + "-", range},
       "\"v1\"",
       true,
       image},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    imageServer server(image);
    server.setCacheRules(r.server);
    tempDir dir;
    std::int64_t most = 0;
    pieceWatch watch;
    watch.bytes = [&](std::int64_t done, std::optional<std::int64_t>) { most = std::max(most, done); };
    auto digest = downloadWithProgress(server.url("/cache/kelvo.img"), dir.file("kelvo.img"), {}, 5, watch);
    ASSERT_TRUE(digest) << digest.error().text();
    EXPECT_EQ(hexLower(*digest), sha256Hex(r.wantImage));
    EXPECT_EQ(readFile(dir.file("kelvo.img")), r.wantImage);
    EXPECT_LE(most, size);
    const auto seen = server.cacheRequests();
    std::vector<std::string> ranges;
    ranges.reserve(seen.size());
    for (const auto& s : seen) ranges.push_back(s.range);
    EXPECT_EQ(ranges, r.wantRanges);
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen[1].ifRange, seen[1].range.empty() ? "" : r.wantIfRange);
    if (r.resumed) {
      EXPECT_LE(static_cast<double>(server.bytesServed()), 1.02 * static_cast<double>(size));
    } else {
      EXPECT_GE(server.bytesServed(), size + static_cast<std::int64_t>(half));
    }
    const bool recorded = !r.server.etag.empty() || !r.server.lastModified.empty();
    EXPECT_EQ(namesIn(dir.path()), recorded ? kFileAndRecord : std::vector<std::string>{"kelvo.img"});
  }
}

// However it ends early, a download leaves neither a part nor a record that could pass for a whole one,
// and an earlier download with its record stays as it was.
TEST(downloadWithProgress, anInterruptedDownloadLeavesNoPartAndNoRecord) {
  const std::string image = generatedImage(256 * 1024);
  const std::string earlier = generatedImage(1000, 9);
  for (bool withEarlier : {false, true}) {
    SCOPED_TRACE(withEarlier ? "an earlier download" : "an empty cache");
    imageServer server(image);
    // Cut every time, and never answered from the byte asked for.
    server.setCacheRules({.etag = "\"v1\"", .honourRange = false, .cutAfter = 1000, .cuts = 100});
    tempDir dir;
    const std::string file = dir.file("kelvo.img");
    const std::string earlierRecord = downloadRecordText({"http://h/x", 1000, sha256Hex(earlier), "\"v0\"", ""});
    if (withEarlier) {
      writeFile(file, earlier);
      writeFile(downloadRecordPath(file), earlierRecord);
    }
    auto digest = downloadWithProgress(server.url("/cache/kelvo.img"), file, {}, 30);
    ASSERT_FALSE(digest);
    // The client's own text for a reply cut short, after the retries.
    EXPECT_TRUE(digest.error().text().starts_with("Get \"")) << digest.error().text();
    EXPECT_EQ(server.cacheRequests().size(), 1u + kResumeRetries);
    if (withEarlier) {
      EXPECT_EQ(namesIn(dir.path()), kFileAndRecord);
      EXPECT_EQ(readFile(file), earlier);
      EXPECT_EQ(readFile(downloadRecordPath(file)), earlierRecord);
    } else {
      EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{});
    }
  }
}

TEST(downloadWithProgress, aCancelStopsTheWaitBetweenRetries) {
  const std::string image = generatedImage(64 * 1024);
  imageServer server(image);
  server.setCacheRules({.etag = "\"v1\"", .honourRange = false, .cutAfter = 1000, .cuts = 100});
  tempDir dir;
  std::stop_source cancel;
  std::thread asker([&] {
    // Once the first reply has been cut, the download is between attempts or in one.
    while (server.cacheRequests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    cancel.request_stop();
  });
  const auto started = std::chrono::steady_clock::now();
  auto digest = downloadWithProgress(server.url("/cache/kelvo.img"), dir.file("kelvo.img"), {}, 30,
                                     {.cancel = cancel.get_token()});
  const auto took = std::chrono::steady_clock::now() - started;
  asker.join();
  ASSERT_FALSE(digest);
  EXPECT_EQ(digest.error().text(), "cancelled");
  // The retries' waits alone would take 250 + 500 + 1000 + 2000 ms.
  EXPECT_LT(took, std::chrono::milliseconds(3000));
  EXPECT_LT(server.cacheRequests().size(), 1u + kResumeRetries);
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{});
}

TEST(parseDownloadRecord, takesOnlyAWellFormedRecordWithAValidatorFitForAHeader) {
  const downloadRecord good{"https://h/kelvo.img", 1234, std::string(64, 'a'), "\"v1\"", kDate};
  EXPECT_EQ(parseDownloadRecord(downloadRecordText(good)), good);
  const std::string digest(64, 'a');
  struct row {
    const char* what;
    std::string text;
  };
  const row refused[] = {
      {"empty", ""},
      {"not JSON", "{\"url\": \"x\""},
      {"an array", "[1]"},
      {"no url", R"({"size": 1, "sha256": ")" + digest + R"(", "etag": "\"v\"", "last_modified": ""})"},
      {"size as text",
       R"({"url": "u", "size": "1", "sha256": ")" + digest + R"(", "etag": "\"v\"", "last_modified": ""})"},
      {"negative size",
       R"({"url": "u", "size": -1, "sha256": ")" + digest + R"(", "etag": "\"v\"", "last_modified": ""})"},
      {"fractional size",
       R"({"url": "u", "size": 1.5, "sha256": ")" + digest + R"(", "etag": "\"v\"", "last_modified": ""})"},
      {"size beyond 64 bits", R"({"url": "u", "size": 18446744073709551615, "sha256": ")" + digest +
                                  R"(", "etag": "\"v\"", "last_modified": ""})"},
      {"short digest", R"({"url": "u", "size": 1, "sha256": "abc", "etag": "\"v\"", "last_modified": ""})"},
      {"digest not hexadecimal", R"({"url": "u", "size": 1, "sha256": ")" + std::string(63, 'a') +
                                     R"(g", "etag": "\"v\"", "last_modified": ""})"},
      {"no validator", R"({"url": "u", "size": 1, "sha256": ")" + digest + R"(", "etag": "", "last_modified": ""})"},
      {"ETag missing", R"({"url": "u", "size": 1, "sha256": ")" + digest + R"(", "last_modified": "d"})"},
      {"ETag with a line break",
       R"({"url": "u", "size": 1, "sha256": ")" + digest + R"(", "etag": "\"v\"\r\nX-Evil: 1", "last_modified": ""})"},
      {"date with a NUL",
       R"({"url": "u", "size": 1, "sha256": ")" + digest + R"(", "etag": "", "last_modified": "d\u0000"})"},
      {"ETag too long", R"({"url": "u", "size": 1, "sha256": ")" + digest + R"(", "etag": ")" + std::string(600, 'e') +
                            R"(", "last_modified": ""})"},
      {"nested too deep", std::string(100, '[') + std::string(100, ']')},
      {"far too long", R"({"url": ")" + std::string(20000, 'u') + R"(", "size": 1, "sha256": ")" + digest +
                           R"(", "etag": "\"v\"", "last_modified": ""})"},
  };
  for (const auto& r : refused) EXPECT_EQ(parseDownloadRecord(r.text), std::nullopt) << r.what;
}

}  // namespace
}  // namespace kelvo
