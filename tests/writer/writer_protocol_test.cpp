// The messages between the tray and its writer, and the connection they pass through.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>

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
  for (auto type : {writerMessageType::ready, writerMessageType::write, writerMessageType::cancel}) {
    writerMessage m;
    m.type = type;
    EXPECT_EQ(encodeWriterMessage(type), encodeWriterMessage(m));
    auto back = parseWriterMessage(encodeWriterMessage(m));
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, m);
  }
  for (const auto& m : {progress, end, ok}) {
    const std::string line = encodeWriterMessage(m);
    EXPECT_EQ(line.find('\n'), std::string::npos) << "one message, one line";
    auto back = parseWriterMessage(line);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, m);
  }
  EXPECT_EQ(
      encodeWriterMessage(progress),
      R"({"type":"progress","phase":"validating","percent":42,"bytes_done":5368709120,"bytes_total":12884901888})");
}

TEST(writerProtocol, malformedMessagesAreRefused) {
  for (const char* line :
       {"", "null", "[]", "{}", R"({"type":"format"})", R"({"type":1})",
        R"({"type":"progress","phase":"writing","percent":10})",
        R"({"type":"progress","phase":"erasing","percent":1,"bytes_done":1,"bytes_total":2})",
        R"({"type":"progress","phase":"writing","percent":101,"bytes_done":1,"bytes_total":2})",
        R"({"type":"progress","phase":"writing","percent":"5","bytes_done":1,"bytes_total":2})",
        R"({"type":"end","ok":"yes","message":""})", R"({"type":"end","ok":false})", "{\"type\":\"ready\"",
        "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[["}) {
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
    auto connected = connectToTray((*listener)->name());
    ASSERT_TRUE(connected) << connected.error().text();
    writerEnd = std::move(*connected);
  });
  auto trayEnd = (*listener)->accept([] { return false; });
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
    auto refused = connectToTray(name);
    ASSERT_FALSE(refused) << name;
    EXPECT_EQ(refused.error().text(), std::string("connect to ") + name + ": not a writer pipe of this computer");
  }
#endif
}

}  // namespace
}  // namespace kelvo
