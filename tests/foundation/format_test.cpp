// Tests for formatText and quoteText.
#include <gtest/gtest.h>

#include "foundation/format.h"

namespace kelvo {
namespace {

TEST(FormatText, Placeholders) {
  EXPECT_EQ(formatText("service %s failed: %v (%s)", "stop", Error("exit status 5"), "denied"),
            "service stop failed: exit status 5 (denied)");
  EXPECT_EQ(formatText("Set-Disk -Number %d -IsOffline $false", 3), "Set-Disk -Number 3 -IsOffline $false");
  EXPECT_EQ(formatText("enrolled=%v, pending=%v", true, false), "enrolled=true, pending=false");
  EXPECT_EQ(formatText("AgentID=%q", "a\"b\n"), "AgentID=\"a\\\"b\\n\"");
  EXPECT_EQ(formatText("open target disk: %w", Error("Access is denied.")), "open target disk: Access is denied.");
  EXPECT_EQ(formatText("100%% done"), "100% done");
  EXPECT_EQ(formatText("job-%d", std::int64_t{1700000000123456789}), "job-1700000000123456789");
  EXPECT_EQ(formatText("%d", std::uint64_t{18446744073709551615u}), "18446744073709551615");
  EXPECT_EQ(formatText("%s and %s", "one"), "one and %!s(MISSING)");
  EXPECT_EQ(formatText("%d", "x"), "%!d(x)");
}

TEST(QuoteText, EscapesLikeGo) {
  struct row {
    std::string in, out;
  } rows[] = {
      {"", "\"\""},
      {"17", "\"17\""},
      {"tab\there", "\"tab\\there\""},
      {"back\\slash", "\"back\\\\slash\""},
      {std::string("nul\0x", 5), "\"nul\\x00x\""},
      {"\x7f", "\"\\x7f\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},            // printable UTF-8 kept
      {"\xff", "\"\\xff\""},                         // invalid UTF-8 byte
      {"\xe2\x80\xa8", "\"\\u2028\""},               // line separator
      {"\xc2\x85", "\"\\u0085\""},                   // C1 control
      {"\xf0\x9f\x99\x82", "\"\xf0\x9f\x99\x82\""},  // 4-byte sequence
      {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},       // encoded surrogate is invalid
  };
  for (const auto& r : rows) EXPECT_EQ(quoteText(r.in), r.out) << r.in;
}

}  // namespace
}  // namespace kelvo
