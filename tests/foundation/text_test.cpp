// Text helpers: UTF-8 decoding, Unicode white space, ASCII letter case.
#include "foundation/text.h"

#include <gtest/gtest.h>

#include <string>

namespace kelvo {
namespace {

// Ties the two helpers together: a text is blank exactly when trimming leaves nothing. A lone
// "\xc2" is the first byte of several white space sequences, but by itself it is kept and so is
// not blank.
TEST(whiteSpace, blankMeansEmptyAfterTrimmingUnicodeWhiteSpace) {
  struct trimCase {
    std::string text;
    std::string trimmed;
  };
  // A \x escape swallows every hex digit that follows it. When adding rows, do not let plain text
  // starting with 0-9 or a-f follow an escape directly; the x in "\x80x y" is fine.
  const trimCase cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"\xc2\x85\xc2\xa0\xe1\x9a\x80", ""},                                  // NEL, no-break space, ogham space
      {"\xe2\x80\x80\xe2\x80\x85\xe2\x80\x8a", ""},                          // U+2000, U+2005, U+200A
      {"\xe2\x80\xa8\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\x9f\xe3\x80\x80", ""},  // U+2028 U+2029 U+202F U+205F U+3000
      {" a ", "a"},
      {"\xe3\x80\x80x y\xc2\xa0", "x y"},
      {"\xe2\x80\x8b", "\xe2\x80\x8b"},  // zero width space is not white space
      {"\xef\xbb\xbf", "\xef\xbb\xbf"},  // nor is the byte order mark
      {" \xff ", "\xff"},                // a byte that is not UTF-8 is kept
      {"\xc2", "\xc2"},
  };
  for (const auto& c : cases) {
    // PrintToString shows the bytes in escaped form; printed raw, most of these texts would be
    // invisible in a failure message.
    SCOPED_TRACE(::testing::PrintToString(c.text));
    EXPECT_EQ(trimSpace(c.text), c.trimmed);
    EXPECT_EQ(isBlank(c.text), c.trimmed.empty());
  }
}

// A bad sequence yields U+FFFD with length 1, however many bytes it seemed to announce, so a
// caller can step one byte on and find the next good sequence. The valid flag is what tells this
// from a real U+FFFD in the text.
TEST(utf8, eachSequenceDecodesToItsCodePointOrOneInvalidByte) {
  struct decodeCase {
    const char* name;
    std::string text;
    char32_t value;
    size_t length;
    bool valid;
  };
  // The good rows are plain bit arithmetic: C3 A9 is (3 << 6) | 0x29 = 0xE9. The refused ones
  // would also compute to something: C0 AF to 0x2F, a slash in too many bytes, ED A0 80 to the
  // surrogate 0xD800, and F4 90 80 80 to 0x110000, one past the last code point.
  const decodeCase cases[] = {
      {"an ASCII letter", "a", U'a', 1, true},
      {"a two-byte sequence", "\xc3\xa9", 0xE9, 2, true},
      {"a three-byte sequence", "\xe2\x82\xac", 0x20AC, 3, true},
      {"a four-byte sequence", "\xf0\x9f\x98\x80", 0x1F600, 4, true},
      {"a stray continuation byte", "\x80", 0xFFFD, 1, false},
      {"an overlong slash", "\xc0\xaf", 0xFFFD, 1, false},
      {"a surrogate", "\xed\xa0\x80", 0xFFFD, 1, false},
      {"a code point past U+10FFFF", "\xf4\x90\x80\x80", 0xFFFD, 1, false},
      {"a sequence cut short", "\xe2\x82", 0xFFFD, 1, false},
      {"a lead byte followed by ASCII", "\xc3(", 0xFFFD, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const codePoint got = decodeUtf8At(c.text, 0);
    EXPECT_EQ(got.value, c.value);
    EXPECT_EQ(got.length, c.length);
    EXPECT_EQ(got.valid, c.valid);
  }
}

TEST(utf8, anyCodePointWalksEverySequenceInOrder) {
  std::u32string seen;
  // The callback returns false so that the walk goes on to the end. The seven bytes split as 1 + 2
  // + 1 + 3, and the lone FF shows up as U+FFFD in its place without disturbing the euro sign
  // after it.
  const bool found = anyCodePoint("a\xc3\xa9\xff\xe2\x82\xac", [&](const codePoint& c) {
    seen += c.value;
    return false;
  });
  EXPECT_FALSE(found);
  EXPECT_EQ(seen, (std::u32string{U'a', 0xE9, 0xFFFD, 0x20AC}));
  // The match is the last code point, so the walk has to carry on past two false answers before it
  // returns true.
  EXPECT_TRUE(anyCodePoint("ab\xe2\x82\xac", [](const codePoint& c) { return c.value == 0x20AC; }));
}

TEST(trailing, onlyTheRunAtTheEndGoes) {
  struct trailingCase {
    std::string text;
    std::string trimmed;
  };
  for (const auto& c : {trailingCase{"https://h/api///", "https://h/api"}, trailingCase{"/a/b", "/a/b"},
                        trailingCase{"///", ""}, trailingCase{"", ""}}) {
    EXPECT_EQ(trimTrailing(c.text, '/'), c.trimmed) << c.text;
  }
}

TEST(asciiCase, onlyAsciiLettersChangeCase) {
  struct lowerCase {
    const char* name;
    std::string text;
    std::string lower;
  };
  // The signs @ [ ` { sit directly beside the letter ranges in ASCII, so a range check that is off
  // by one shows up here.
  const lowerCase cases[] = {
      {"letters of both cases", "Content-TYPE", "content-type"},
      {"digits and signs stay", "A1-Z9_@[`{", "a1-z9_@[`{"},
      {"UTF-8 letters stay", "\xc3\x89T\xc3\x89", "\xc3\x89t\xc3\x89"},  // ÉTÉ: only the T changes
      {"empty text", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(toAsciiLower(c.text), c.lower);
  }
  struct letterCase {
    char c, lower, upper;
  };
  // '\xc3' is negative where char is signed. It has to come back unchanged from both functions, or
  // UTF-8 text would be damaged byte by byte.
  for (const auto& c :
       {letterCase{'q', 'q', 'Q'}, letterCase{'Q', 'q', 'Q'}, letterCase{'a', 'a', 'A'}, letterCase{'Z', 'z', 'Z'},
        letterCase{'@', '@', '@'}, letterCase{'{', '{', '{'}, letterCase{'\xc3', '\xc3', '\xc3'}}) {
    EXPECT_EQ(asciiLower(c.c), c.lower) << c.c;
    EXPECT_EQ(asciiUpper(c.c), c.upper) << c.c;
  }
}

// Letter cases differ by 0x20, but so do @ and `, [ and {, and the last bytes of É (89) and é
// (A9). Folding that bit without first checking for a letter would make these pairs equal.
TEST(asciiCase, comparisonsIgnoreOnlyAsciiLetterCase) {
  struct compareCase {
    const char* name;
    std::string text, other;
    // An empty other text is a prefix of, and contained in, any text, yet equals only an empty
    // one.
    bool equal, startsWith, contains;
  };
  const compareCase cases[] = {
      {"same letters in other cases", "Agent_ID", "aGENT_id", true, true, true},
      {"a longer text starting with the other", "STATE : 4 RUNNING", "state", false, true, true},
      {"the other inside the text", "STATE : 4 Running", "RUNNING", false, false, true},
      {"the other longer than the text", "run", "running", false, false, false},
      {"@ and ` are not letters", "@", "`", false, false, false},
      {"[ is not the upper case of {", "[", "{", false, false, false},
      {"UTF-8 letters are compared as they are", "\xc3\x89", "\xc3\xa9", false, false, false},
      {"empty other", "abc", "", false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(equalsIgnoringAsciiCase(c.text, c.other), c.equal);
    EXPECT_EQ(startsWithIgnoringAsciiCase(c.text, c.other), c.startsWith);
    EXPECT_EQ(containsIgnoringAsciiCase(c.text, c.other), c.contains);
  }
}

}  // namespace
}  // namespace kelvo
