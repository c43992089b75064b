// How what a client sent is framed: complete, still arriving, or refused for a limit.
#include "webui/request_framing.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <string>

namespace kelvo {
namespace {

using state = requestFrame::state;

// Each limit is tried on both sides where it matters: a request line of exactly 8 KiB passes and a
// longer one gets 414, 100 headers pass and 101 get 431, a declared body of 1048576 bytes is
// waited for and 1048577 gets 413.
TEST(FrameRequest, LimitsOnLinesHeadsAndBodies) {
  // The sizes in the table rest on the default limits, so changing a default means changing the
  // cases too.
  const requestLimits limits{};
  const std::string get = "GET /enroll HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n";
  // Left without its blank line so that each case can add its own length headers and end the head
  // itself.
  const std::string head = "POST /recovery/api/start HTTP/1.1\r\nHost: h\r\n";
  std::string hundredHeaders, hundredOneHeaders;
  for (int i = 0; i < 100; ++i) hundredHeaders += "X-" + std::to_string(i) + ": v\r\n";
  hundredOneHeaders = hundredHeaders + "X-last: v\r\n";
  struct {
    const char* name;
    std::string bytes;
    state is;
    // Counted from the first byte through the body, leaving out whatever follows. With one length
    // header that is head.size() + 23: 19 for "Content-Length: 2" and its line end, 2 for the
    // blank line, 2 for "{}".
    size_t length;  // complete: the request's length
    // A refusal need not wait for the whole head: an overlong line without its end, or a
    // Transfer-Encoding header before the blank line, is refused already.
    int status;     // refused
  } cases[] = {
      {"a whole GET", get, state::complete, get.size(), 0},
      {"a GET and the start of another", get + "GET /", state::complete, get.size(), 0},
      {"line ends without CR", "GET / HTTP/1.1\nHost: h\n\n", state::complete, 24, 0},
      {"half a request line", "GET /enr", state::incomplete, 0, 0},
      {"head without its blank line", "GET / HTTP/1.1\r\nHost: h\r\n", state::incomplete, 0, 0},
      {"body still arriving", head + "Content-Length: 10\r\n\r\n{}", state::incomplete, 0, 0},
      {"body complete", head + "Content-Length: 2\r\n\r\n{}", state::complete, head.size() + 23, 0},
      {"no length: no body", head + "\r\n{\"disk_number\":1}", state::complete, head.size() + 2, 0},
      {"same length twice", head + "Content-Length: 2\r\ncontent-length: 2\r\n\r\n{}", state::complete,
       head.size() + 42, 0},
      {"request line of 8 KiB", "GET /" + std::string(8 * 1024 - 14, 'a') + " HTTP/1.1\r\nHost: h\r\n\r\n",
       state::complete, 8 * 1024 + 2 + 9 + 2, 0},
      {"request line past 8 KiB", "GET /" + std::string(8 * 1024, 'a') + " HTTP/1.1\r\n", state::refused, 0, 414},
      {"request line past 8 KiB, no line end yet", std::string(8 * 1024 + 2, 'a'), state::refused, 0, 414},
      {"100 headers", "GET / HTTP/1.1\r\n" + hundredHeaders + "\r\n", state::complete, 16 + hundredHeaders.size() + 2,
       0},
      {"101 headers", "GET / HTTP/1.1\r\n" + hundredOneHeaders + "\r\n", state::refused, 0, 431},
      {"head past 64 KiB", "GET / HTTP/1.1\r\nX: " + std::string(64 * 1024, 'h') + "\r\n\r\n", state::refused, 0, 431},
      {"head past 64 KiB, no line end yet", "GET / HTTP/1.1\r\nX: " + std::string(64 * 1024, 'h'), state::refused, 0,
       431},
      {"body past 1 MiB", head + "Content-Length: 1048577\r\n\r\n", state::refused, 0, 413},
      {"body of exactly 1 MiB declared", head + "Content-Length: 1048576\r\n\r\n", state::incomplete, 0, 0},
      {"chunked", head + "Transfer-Encoding: chunked\r\n\r\n", state::refused, 0, 411},
      {"any transfer coding", head + "transfer-encoding : gzip\r\n", state::refused, 0, 411},
      {"negative length", head + "Content-Length: -1\r\n\r\n", state::refused, 0, 400},
      {"length with junk", head + "Content-Length: 2x\r\n\r\n", state::refused, 0, 400},
      {"empty length", head + "Content-Length:\r\n\r\n", state::refused, 0, 400},
      {"two lengths", head + "Content-Length: 2\r\nContent-Length: 3\r\n\r\n{}", state::refused, 0, 400},
      {"a length past any memory", head + "Content-Length: 99999999999999999999999\r\n\r\n", state::refused, 0, 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    requestFrame f = frameRequest(c.bytes, limits);
    EXPECT_EQ(f.is, c.is);
    // The zeros in the other rows only fill the column; length is compared for complete requests
    // alone, and status for refused ones.
    if (c.is == state::complete) {
      EXPECT_EQ(f.length, c.length);
    }
    if (c.is == state::refused) {
      EXPECT_EQ(f.status, c.status);
    }
  }
}

TEST(FrameRequest, AskingToContinueIsNoticedOnceTheHeadIsIn) {
  // Five body bytes are declared and none sent, as from a client that waits for the interim 100
  // answer before sending its body.
  const std::string head = "POST /x HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n";
  requestFrame f = frameRequest(head, requestLimits{});
  EXPECT_EQ(f.is, state::incomplete);
  // The head's length includes the blank line and is known while the body is still missing.
  EXPECT_EQ(f.headLength, head.size());
  EXPECT_TRUE(f.expectsContinue);
  // Without the blank line the head is not over, so the same header does not count yet.
  EXPECT_FALSE(frameRequest("POST /x HTTP/1.1\r\nExpect: 100-continue\r\n", requestLimits{}).expectsContinue);
}

TEST(RefusalAnswer, IsACompleteClosingAnswer) {
  // The body gains a line feed, so the 7 characters of "too big" give a Content-Length of 8. The
  // extra headers go in as they are and must bring their own line end.
  EXPECT_EQ(refusalAnswer(431, "too big", "X-Frame-Options: DENY\r\n"),
            "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Content-Length: 8\r\nConnection: close\r\nX-Frame-Options: DENY\r\n\r\ntoo big\n");
}

// The refusals' status lines read as those of the answers the HTTP library writes.
TEST(RefusalAnswer, StatusTextsAreTheStandardOnes) {
  // 408 and 503 are checked here too, though no framing case above ends in them.
  for (int status : {400, 408, 411, 413, 414, 431, 503}) {
    SCOPED_TRACE(status);
    EXPECT_EQ(refusalStatusText(status), httplib::status_message(status));
  }
}

}  // namespace
}  // namespace kelvo
