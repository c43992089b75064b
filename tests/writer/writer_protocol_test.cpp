// The messages between the tray and its writer, and the connection they pass through.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/format.h"
#include "foundation/host.h"
#include "writer/writer_channel.h"
#include "writer/writer_protocol.h"

namespace kelvo {
namespace {

TEST(writerProtocol, everyMessageReadsBackAsWritten) {
  writerMessage progress;
  progress.type = writerMessageType::progress;
  progress.phase = diskStep::readingBack;
  progress.percent = 42;
  progress.bytesDone = 5LL << 30;
  progress.bytesTotal = 12LL << 30;
  writerMessage end;
  end.type = writerMessageType::end;
  end.text = "open target disk: Access is denied.\nsecond line \"quoted\"";
  writerMessage ok;
  ok.type = writerMessageType::end;
  ok.ok = true;
  writerMessage write;
  write.type = writerMessageType::write;
  write.sha256 = std::string(32, 'a') + std::string(32, 'F');
  writerMessage sized = write;
  sized.imageSize = 5LL << 30;
  writerMessage kept;
  kept.type = writerMessageType::checked;
  kept.ok = true;
  writerMessage notKept;
  notKept.type = writerMessageType::checked;
  notKept.text = "checksum mismatch";
  for (auto type : {writerMessageType::ready, writerMessageType::cancel, writerMessageType::check}) {
    writerMessage m;
    m.type = type;
    EXPECT_EQ(encodeWriterMessage(type), encodeWriterMessage(m));
    auto back = parseWriterMessage(encodeWriterMessage(m));
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, m);
  }
  for (const auto& m : {progress, end, ok, write, sized, kept, notKept}) {
    const std::string line = encodeWriterMessage(m);
    EXPECT_EQ(line.find('\n'), std::string::npos) << "one message, one line";
    auto back = parseWriterMessage(line);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, m);
  }
  EXPECT_EQ(
      encodeWriterMessage(progress),
      R"({"type":"progress","phase":"validating","percent":42,"bytes_done":5368709120,"bytes_total":12884901888})");
  EXPECT_EQ(encodeWriterMessage(sized),
            R"({"type":"write","sha256":")" + sized.sha256 + R"(","image_size":5368709120})");
  EXPECT_EQ(encodeWriterMessage(write), R"({"type":"write","sha256":")" + write.sha256 + R"("})");
  EXPECT_EQ(encodeWriterMessage(notKept), R"({"type":"checked","ok":false,"message":"checksum mismatch"})");
}

TEST(writerProtocol, malformedMessagesAreRefused) {
  std::vector<std::string> lines = {
      "", "null", "[]", "{}", R"({"type":"format"})", R"({"type":1})",
      R"({"type":"progress","phase":"writing","percent":10})",
      R"({"type":"progress","phase":"erasing","percent":1,"bytes_done":1,"bytes_total":2})",
      R"({"type":"progress","phase":"writing","percent":101,"bytes_done":1,"bytes_total":2})",
      R"({"type":"progress","phase":"writing","percent":"5","bytes_done":1,"bytes_total":2})",
      R"({"type":"end","ok":"yes","message":""})", R"({"type":"end","ok":false})", "{\"type\":\"ready\"",
      // An answer to a check says whether the image is the job's, and why not.
      R"({"type":"checked"})", R"({"type":"checked","ok":true})", R"({"type":"checked","ok":1,"message":""})",
      // Numbers past their member's range are refused, not wrapped into it.
      R"({"type":"progress","phase":"writing","percent":4294967338,"bytes_done":1,"bytes_total":2})",
      R"({"type":"progress","phase":"writing","percent":5,"bytes_done":18446744073709551615,"bytes_total":2})",
      // A write always names the digest the image must have.
      R"({"type":"write"})", R"({"type":"write","sha256":""})", R"({"type":"write","sha256":42})",
      R"({"type":"write","sha256":"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdeg"})",
      R"({"type":"write","sha256":"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcde"})",
      "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[["};
  // The unpacked size, when given, is a count of bytes.
  for (const char* size : {"-1", R"("5")", "1.5", "null", "18446744073709551615"})
    lines.push_back(R"({"type":"write","sha256":")" + std::string(64, 'a') + R"(","image_size":)" + size + "}");
  for (const std::string& line : lines) {
    auto parsed = parseWriterMessage(line);
    EXPECT_FALSE(parsed) << line;
    if (!parsed) {
      EXPECT_TRUE(parsed.error().text().starts_with("malformed message from the other process: ")) << line;
    }
  }
}

TEST(writerChannel, linesPassBothWaysAndAnOverlongLineEndsTheConnection) {
  auto listener = listenForWriter();
  ASSERT_TRUE(listener) << listener.error().text();
  std::unique_ptr<writerChannel> writerEnd;
  std::thread writer([&] {
    auto connected = connectToTray((*listener)->name(), processID());
    ASSERT_TRUE(connected) << connected.error().text();
    writerEnd = std::move(*connected);
  });
  auto trayEnd = (*listener)->accept([] { return false; }, processID());
  writer.join();
  ASSERT_TRUE(trayEnd) << trayEnd.error().text();
  ASSERT_NE(writerEnd, nullptr);
  ASSERT_TRUE(writerEnd->send("first"));
  ASSERT_TRUE(writerEnd->send("second"));
  ASSERT_TRUE((*trayEnd)->send("back"));
  EXPECT_EQ((*trayEnd)->receive().value(), std::optional<std::string>("first"));
  EXPECT_EQ((*trayEnd)->receive().value(), std::optional<std::string>("second"));
  EXPECT_EQ(writerEnd->receive().value(), std::optional<std::string>("back"));
  std::thread flood([&] { (void)writerEnd->send(std::string(kWriterLineLimit + 10, 'x')); });
  EXPECT_FALSE((*trayEnd)->receive()) << "a line past the limit is refused, not gathered without end";
  trayEnd->reset();
  flood.join();
  writerEnd.reset();
#ifdef _WIN32
  // The writer connects to a pipe of this computer of the tray's kind, and to nothing else.
  for (const char* name : {"\\\\server\\pipe\\kelvo-writer-00", "\\\\.\\pipe\\other", "C:\\Windows\\win.ini",
                           "\\\\.\\pipe\\kelvo-writer-00\\..\\x"}) {
    auto refused = connectToTray(name, processID());
    ASSERT_FALSE(refused) << name;
    EXPECT_EQ(refused.error().text(), std::string("connect to ") + name + ": not a writer pipe of this computer");
  }
#endif
}

// A writer that refuses at once may connect, say why and exit before the tray begins to wait: its words
// are still heard, then the end of the connection.
TEST(writerChannel, aWriterThatSpeaksAndGoesBeforeTheTrayWaitsIsStillHeard) {
  auto listener = listenForWriter();
  ASSERT_TRUE(listener) << listener.error().text();
  {
    auto writerEnd = connectToTray((*listener)->name(), processID());
    ASSERT_TRUE(writerEnd) << writerEnd.error().text();
    ASSERT_TRUE((*writerEnd)->send("refused"));
  }
  auto trayEnd = (*listener)->accept([] { return false; }, processID());
  ASSERT_TRUE(trayEnd) << trayEnd.error().text();
  EXPECT_EQ((*trayEnd)->receive().value(), std::optional<std::string>("refused"));
  EXPECT_EQ((*trayEnd)->receive().value(), std::optional<std::string>());
}

// The writer reaches only a listener of the writer's kind that the tray made: another kind's listener,
// a relative name or a file that is not the listener's own socket are refused before connecting.
TEST(writerChannel, theWriterConnectsToNothingButAWriterListener) {
  auto config = listenForPeer("config", kWriterLineLimit);
  ASSERT_TRUE(config) << config.error().text();
  for (const std::string& name :
       {(*config)->name(), std::string("kelvo-writer-00/socket"), std::string("/kelvo-writer-00/other")}) {
    auto refused = connectToTray(name, processID());
    ASSERT_FALSE(refused) << name;
    EXPECT_TRUE(refused.error().text().starts_with("connect to " + name + ": not a writer ")) << refused.error().text();
  }
}

// Each end knows the process it must find at the other: the tray the writer it started, the writer
// the tray named on its command line. Here this process is both ends, so any other id is an impostor.
TEST(writerChannel, eachEndRefusesAProcessOtherThanTheOneItExpects) {
  const std::uint32_t self = processID();
  const std::uint32_t other = self + 1;
  {
    auto listener = listenForWriter();
    ASSERT_TRUE(listener) << listener.error().text();
    std::unique_ptr<writerChannel> impostor;
    std::thread first([&] {
      auto connected = connectToTray((*listener)->name(), self);
      if (connected) impostor = std::move(*connected);
    });
    auto refused = (*listener)->accept([] { return false; }, other);
    first.join();
    ASSERT_FALSE(refused) << "the tray took a connection from a process it did not start";
    EXPECT_EQ(refused.error().text(), formatText("the other end is process %d, not the disk writer (process %d)",
                                                 std::int64_t{self}, std::int64_t{other}));
  }
  {
    auto listener = listenForWriter();
    ASSERT_TRUE(listener) << listener.error().text();
    std::unique_ptr<writerChannel> trayEnd;
    std::thread tray([&] {
      auto accepted = (*listener)->accept([] { return false; }, self);
      if (accepted) trayEnd = std::move(*accepted);
    });
    auto refused = connectToTray((*listener)->name(), other);
    ASSERT_FALSE(refused) << "the writer talked to a listener its tray does not hold";
    EXPECT_EQ(refused.error().text(),
              formatText("connect to %s: the other end is process %d, not the tray (process %d)", (*listener)->name(),
                         std::int64_t{self}, std::int64_t{other}));
    tray.join();
  }
}

}  // namespace
}  // namespace kelvo
