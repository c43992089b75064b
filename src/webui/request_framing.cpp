// Framing the first request of what a client has sent so far within fixed limits, and the answer
// that refuses one breaking them.
#include "webui/request_framing.h"

#include <algorithm>
#include <charconv>
#include <optional>

#include "foundation/text.h"

namespace kelvo {

namespace {

// The result is a view into the caller's text, so it lives only as long as that text. '\r' is
// stripped at the back only.
std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Both lengths stay 0 in a refused frame, even when the head had been read in full.
requestFrame refused(int status, std::string reason) {
  requestFrame f;
  f.is = requestFrame::state::refused;
  f.status = status;
  f.reason = std::move(reason);
  return f;
}

}  // namespace

// Keeps nothing between calls: each call scans `buffered` again from its first byte, so the caller
// passes everything received so far, not just the new bytes.
requestFrame frameRequest(std::string_view buffered, const requestLimits& limits) {
  // The request line's limit counts its text, without the line end.
  size_t lineEnd = buffered.find('\n');
  if (lineEnd == std::string_view::npos) {
    // The extra byte leaves room for a '\r' whose '\n' is still to come. With a limit of 8192,
    // 8193 bytes without '\n' keep waiting and 8194 are refused.
    if (buffered.size() > limits.requestLine + 1) return refused(414, "request line too long");
    return {};
  }
  if (lineEnd - (lineEnd > 0 && buffered[lineEnd - 1] == '\r' ? 1 : 0) > limits.requestLine)
    return refused(414, "request line too long");

  requestFrame f;
  std::optional<size_t> contentLength;
  size_t count = 0;
  size_t pos = lineEnd + 1;
  for (;;) {
    size_t end = buffered.find('\n', pos);
    if (end == std::string_view::npos) {
      if (buffered.size() > limits.headBytes) return refused(431, "request header fields too large");
      return {};
    }
    // `end + 1` counts the head up to and including this '\n', so a head that arrives in one piece
    // meets the same limit as one that trickles in.
    if (end + 1 > limits.headBytes) return refused(431, "request header fields too large");
    std::string_view line = buffered.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    pos = end + 1;
    if (line.empty()) break;
    if (++count > limits.headerCount) return refused(431, "too many request header fields");
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;  // the parser behind refuses it
    std::string_view name = trimmed(line.substr(0, colon));
    std::string_view value = trimmed(line.substr(colon + 1));
    // A body whose end is not declared up front would have to be read whole before any check.
    if (equalsIgnoringAsciiCase(name, "transfer-encoding")) return refused(411, "length required");
    if (equalsIgnoringAsciiCase(name, "expect") && equalsIgnoringAsciiCase(value, "100-continue"))
      f.expectsContinue = true;
    if (equalsIgnoringAsciiCase(name, "content-length")) {
      size_t n = 0;
      auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      // from_chars stops at the first character that is not a digit, so the end pointer must be
      // checked too: "12x" parses as 12 but leaves "x". A sign or an overflowing number sets `ec`.
      if (value.empty() || ec != std::errc() || ptr != value.data() + value.size())
        return refused(400, "invalid content length");
      // Repeated fields pass only when they agree, as two different lengths would leave the end of
      // the body ambiguous.
      if (contentLength && *contentLength != n) return refused(400, "invalid content length");
      contentLength = n;
    }
  }
  f.headLength = pos;
  // A request that declares no length has no body.
  const size_t body = contentLength.value_or(0);
  // Judged from the declared length alone, before the body has arrived.
  if (body > limits.body) return refused(413, "request body too large");
  // With a 40-byte head and a declared length of 10, 45 bytes give an incomplete frame with
  // headLength 40, and 50 or more give length 50. Bytes beyond that are not part of this request.
  if (buffered.size() >= f.headLength + body) {
    f.is = requestFrame::state::complete;
    f.length = f.headLength + body;
  }
  return f;
}

std::string_view refusalStatusText(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 408: return "Request Timeout";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 431: return "Request Header Fields Too Large";
    case 503: return "Service Unavailable";
    default: return "Internal Server Error";
  }
}

std::string refusalAnswer(int status, std::string_view reason, std::string_view headers) {
  // The newline is added before the size is taken, so Content-Length covers it.
  std::string body = std::string(reason) + "\n";
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(refusalStatusText(status)) + "\r\n";
  out += "Content-Type: text/plain; charset=utf-8\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "Connection: close\r\n";
  out += headers;
  // This empty line ends the head, which works only if `headers` is empty or ends in "\r\n".
  out += "\r\n";
  out += body;
  return out;
}

}  // namespace kelvo
