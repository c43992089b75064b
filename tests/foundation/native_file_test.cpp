// The native file: its openers, what each does with whatever is planted at its name, transfers and facts.
#include "foundation/native_file.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/host.h"
#include "generated_image.h"
#include "test_support.h"

namespace kelvo {
namespace {

using testing::generatedImage;
using testing::readFile;
using testing::tempDir;
using testing::writeFile;

Status writeText(ioFile& f, std::string_view text) {
  return f.writeAll(std::span<const char>(text.data(), text.size()));
}

TEST(ioFile, deviceIsNeitherCreatedNorTruncated) {
  tempDir dir;
  auto missing = ioFile::openDevice(dir.file("PhysicalDrive7"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text().starts_with("open " + dir.file("PhysicalDrive7") + ": "))
      << missing.error().text();
  EXPECT_FALSE(std::filesystem::exists(fsPath(dir.file("PhysicalDrive7"))));

  writeFile(dir.file("disk"), "123456");
  {
    auto dev = ioFile::openDevice(dir.file("disk"));
    ASSERT_TRUE(dev) << dev.error().text();
    ASSERT_TRUE(writeText(*dev, "AB"));
    ASSERT_TRUE(dev->sync());
    ASSERT_TRUE(dev->close());
  }
  EXPECT_EQ(readFile(dir.file("disk")), "AB3456");
}

TEST(ioFile, createTruncateEmptiesAndReadFullFills) {
  tempDir dir;
  writeFile(dir.file("f"), "old content that is long");
  {
    auto f = ioFile::createTruncate(dir.file("f"));
    ASSERT_TRUE(f) << f.error().text();
    ASSERT_TRUE(writeText(*f, "new"));
  }  // closed by the destructor
  EXPECT_EQ(readFile(dir.file("f")), "new");

  auto r = ioFile::openRead(dir.file("f"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), 3);
  char buf[8];
  auto n = r->readFull(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "new");
  auto end = r->readFull(buf);
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, 0u);

  ioFile moved = std::move(*r);
  EXPECT_FALSE(r->isOpen());
  EXPECT_TRUE(moved.isOpen());
}

// Past the cache where the system allows it (whole 4096-byte blocks), as readAt otherwise: the same bytes
// either way, the last ones of the file included, and what was just written and pushed down.
TEST(ioFile, anUncachedReadReturnsWhatAPlainReadWouldForEveryAlignment) {
  tempDir dir;
  const std::string content = generatedImage(3 * 4096 + 100);
  writeFile(dir.file("disk"), content);
  auto file = ioFile::openDevice(dir.file("disk"));
  ASSERT_TRUE(file) << file.error().text();
  const std::string written(4096, 'B');
  ASSERT_TRUE(file->writeAllAt(4096, std::span<const char>(written.data(), written.size())));
  ASSERT_TRUE(file->sync());
  const std::string now = content.substr(0, 4096) + written + content.substr(2 * 4096);
  struct row {
    std::string name;
    std::int64_t offset;
    std::size_t size;
    std::size_t bufferOffset;  // from the buffer's aligned start
  };
  const std::vector<row> rows = {
      {"whole blocks", 0, 2 * 4096, 0},
      {"whole blocks across the file's end", 2 * 4096, 2 * 4096, 0},
      {"whole blocks past the file's end", 4 * 4096, 4096, 0},
      {"an offset within a block", 100, 4096, 0},
      {"a length of part of a block", 4096, 1000, 0},
      {"a buffer off its alignment", 0, 4096, 1},
  };
  for (const auto& r : rows) {
    alignedBuffer buffer(r.size + 4096);
    const std::span<char> into = buffer.span().subspan(r.bufferOffset, r.size);
    auto n = file->readAtUncached(r.offset, into);
    ASSERT_TRUE(n) << r.name << ": " << n.error().text();
    const auto from = static_cast<std::size_t>(std::min<std::int64_t>(r.offset, static_cast<std::int64_t>(now.size())));
    const std::string want = now.substr(from, r.size);
    EXPECT_EQ(*n, want.size()) << r.name;
    EXPECT_TRUE(std::string(into.data(), *n) == want) << r.name;
  }
}

TEST(alignedBuffer, isAlignedForUnbufferedTransfers) {
  for (std::size_t size : {std::size_t{1}, std::size_t{4096}, std::size_t{4 * 1024 * 1024}}) {
    alignedBuffer buffer(size);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(buffer.data()) % alignedBuffer::kAlignment, 0u) << size;
    EXPECT_EQ(buffer.span().size(), size);
  }
}

// What is planted at a name, and what each opener makes of it: the same cases for every opener. A fresh
// file it makes is private and takes what is written; an image it opens is judged by checkImage on the
// facts of what it holds; one that refuses leaves whatever is there, and the file a link leads to, as they
// were.
TEST(ioFile, everyOpenerAnswersWhatIsPlantedAtItsName) {
  enum class outcome { opens, refused, notTried };
  using enum outcome;
  struct plantRow {
    const char* what;
    std::function<void(const std::string& name, const std::string& victim)> plant;
    outcome openRead, openImage, openDevice, createFresh;
    const char* imageVerdict;  // openImage: "" when the image passes checkImage, else the refusal's end
    bool needsRoot = false;
  };
  const std::vector<plantRow> rows = {
      {"nothing", [](const std::string&, const std::string&) {}, refused, refused, refused, opens, ""},
      {"a file of this account", [](const std::string& name, const std::string&) { writeFile(name, "planted"); }, opens,
       opens, opens, refused, ""},
      {"a second name of a file elsewhere",
       [](const std::string& name, const std::string& victim) {
         std::filesystem::create_hard_link(fsPath(victim), fsPath(name));
       },
       opens, opens, opens, refused, "the file has more than one name"},
#ifndef _WIN32
      // A FIFO nobody writes would hold a plain open for reading until someone does: not tried.
      {"a link to a file elsewhere",
       [](const std::string& name, const std::string& victim) {
         std::filesystem::create_symlink(fsPath(victim), fsPath(name));
       },
       opens, refused, refused, refused, ""},
      {"a dangling link",
       [](const std::string& name, const std::string& victim) {
         std::filesystem::create_symlink(fsPath(victim + ".missing"), fsPath(name));
       },
       refused, refused, refused, refused, ""},
      {"a FIFO nobody writes",
       [](const std::string& name, const std::string&) { ASSERT_EQ(::mkfifo(name.c_str(), 0600), 0); }, notTried, opens,
       refused, refused, "not a regular file"},
      {"a file of another account, open to all",
       [](const std::string& name, const std::string&) {
         writeFile(name, "planted");
         ASSERT_EQ(::chmod(name.c_str(), 0666), 0);
         ASSERT_EQ(::chown(name.c_str(), 65534, 65534), 0);
       },
       opens, opens, opens, refused, "the file belongs to another account", true},
#endif
  };
  const std::string victimText = "the victim's own bytes";
  for (const auto& r : rows) {
#ifndef _WIN32
    if (r.needsRoot && ::geteuid() != 0) continue;
#endif
    const std::pair<const char*, outcome> openers[] = {{"openRead", r.openRead},
                                                       {"openImage", r.openImage},
                                                       {"openDevice", r.openDevice},
                                                       {"createFresh", r.createFresh}};
    for (const auto& [opener, want] : openers) {
      if (want == notTried) continue;
      SCOPED_TRACE(std::string(r.what) + ", " + opener);
      tempDir dir;
      const std::string folder = dir.file("cache");
      std::filesystem::create_directory(fsPath(folder));
      const std::string victim = dir.file("victim");
      writeFile(victim, victimText);
      const std::string name = joinPath(folder, "kelvo.img");
      r.plant(name, victim);
      std::error_code ec;
      const bool wasThere = std::filesystem::exists(std::filesystem::symlink_status(fsPath(name), ec));
      const bool plantedFile = std::filesystem::is_regular_file(std::filesystem::symlink_status(fsPath(name), ec));
      const std::string plantedBytes = plantedFile ? readFile(name) : std::string();

      const std::string op = opener;
      Result<ioFile> file = op == "openRead"     ? ioFile::openRead(name)
                            : op == "openImage"  ? ioFile::openImage(name)
                            : op == "openDevice" ? ioFile::openDevice(name)
                                                 : ioFile::createFresh(name);
      if (want == refused) {
        ASSERT_FALSE(file) << "opened";
        EXPECT_TRUE(file.error().text().starts_with((op == "createFresh" ? "create " : "open ") + name + ": "))
            << file.error().text();
        EXPECT_EQ(std::filesystem::exists(std::filesystem::symlink_status(fsPath(name), ec)), wasThere);
        if (plantedFile) {
          EXPECT_EQ(readFile(name), plantedBytes);
        }
      } else {
        ASSERT_TRUE(file) << file.error().text();
        EXPECT_TRUE(file->isOpen());
        if (op == "createFresh") {
          ASSERT_TRUE(writeText(*file, "fresh"));
          ASSERT_TRUE(file->close());
          EXPECT_EQ(readFile(name), "fresh");
#ifndef _WIN32
          struct stat st{};
          ASSERT_EQ(::lstat(name.c_str(), &st), 0);
          EXPECT_TRUE(S_ISREG(st.st_mode));
          EXPECT_EQ(st.st_mode & 077, 0u);
#endif
        } else if (op == "openImage") {
          auto facts = file->readImageFacts();
          ASSERT_TRUE(facts) << facts.error().text();
          auto cache = finalFolderPath(folder);
          ASSERT_TRUE(cache) << cache.error().text();
          imageRules rules{*cache, std::nullopt};
#ifndef _WIN32
          rules.user = static_cast<std::uint32_t>(::geteuid());
#endif
          auto verdict = checkImage(*facts, rules);
          if (std::string_view(r.imageVerdict).empty()) {
            EXPECT_TRUE(verdict) << verdict.error().text();
          } else {
            ASSERT_FALSE(verdict);
            EXPECT_TRUE(verdict.error().text().ends_with(r.imageVerdict)) << verdict.error().text();
          }
        }
      }
      file = ioFile{};
      EXPECT_EQ(readFile(victim), victimText);
      EXPECT_FALSE(std::filesystem::exists(fsPath(victim + ".missing")));
    }
  }
}

#ifndef _WIN32
TEST(ioFile, linuxWritesOnlyRegularFiles) {
  tempDir dir;
  // A character device, a link and a folder are refused, so no real device is ever written.
  auto dev = ioFile::openDevice("/dev/null");
  ASSERT_FALSE(dev);
  EXPECT_EQ(dev.error().text(), "open /dev/null: not a file-backed disk");

  writeFile(dir.file("disk"), "data");
  std::filesystem::create_symlink(dir.file("disk"), dir.file("link"));
  EXPECT_FALSE(ioFile::openDevice(dir.file("link")));

  std::filesystem::create_directory(dir.file("folder"));
  EXPECT_FALSE(ioFile::openDevice(dir.file("folder")));
  EXPECT_EQ(readFile(dir.file("disk")), "data");
}

// The facts the writer judges an image by come from the open descriptor, not from the name: a link in
// the folders above leads the name elsewhere, and the kernel says where.
TEST(ioFile, anImagesFactsAndItsFoldersOwnPathComeFromTheSystem) {
  tempDir dir;
  std::filesystem::create_directory(fsPath(dir.file("cache")));
  writeFile(dir.file("cache/kelvo.img"), "image");
  std::filesystem::create_directory_symlink(fsPath(dir.file("cache")), fsPath(dir.file("via")));

  auto folder = finalFolderPath(dir.file("cache"));
  ASSERT_TRUE(folder) << folder.error().text();
  EXPECT_EQ(*folder, dir.file("cache"));
  auto linked = finalFolderPath(dir.file("via"));
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().text(),
            "the folder " + dir.file("via") + " is reached through a link (it leads to " + dir.file("cache") + ")");

  auto image = ioFile::openImage(dir.file("via/kelvo.img"));
  ASSERT_TRUE(image) << image.error().text();
  auto facts = image->readImageFacts();
  ASSERT_TRUE(facts) << facts.error().text();
  EXPECT_EQ(facts->finalPath, dir.file("cache/kelvo.img"));
  EXPECT_TRUE(facts->regular);
  EXPECT_EQ(facts->links, 1u);
  EXPECT_EQ(facts->owner, std::optional<std::uint32_t>(::geteuid()));
  EXPECT_FALSE(facts->othersMayWrite);

  std::filesystem::permissions(fsPath(dir.file("cache/kelvo.img")), std::filesystem::perms::others_write,
                               std::filesystem::perm_options::add);
  std::filesystem::create_hard_link(fsPath(dir.file("cache/kelvo.img")), fsPath(dir.file("second.img")));
  facts = image->readImageFacts();
  ASSERT_TRUE(facts) << facts.error().text();
  EXPECT_EQ(facts->links, 2u);
  EXPECT_TRUE(facts->othersMayWrite);
  // A link as the last element is not followed at all.
  std::filesystem::create_symlink(fsPath(dir.file("cache/kelvo.img")), fsPath(dir.file("cache/link.img")));
  EXPECT_FALSE(ioFile::openImage(dir.file("cache/link.img")));
}
#endif

}  // namespace
}  // namespace kelvo
