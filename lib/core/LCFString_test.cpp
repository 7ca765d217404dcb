#include "lib/core/LCFString.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

// Owns one reference for the length of a test.
struct Owned {
  CFStringRef ref;
  ~Owned() {
    if (ref != nullptr) CFRelease(ref);
  }
};

std::string Narrow(CFStringRef s) {
  LStringLongTemplate<char> out("stale");
  LCFString(s).GetString(out);
  EXPECT_EQ(out.GetLength(), std::strlen(out.GetString()));
  return out.GetString();
}

TEST(LCFString, ReadsNarrowAndWideTextAndCutsOnCharacterBoundaries) {
  const char* text = "h\xC3\xA9llo \xF0\x9F\x98\x80!";  // héllo 😀!
  Owned s{LMacNSStringFromString(text)};
  ASSERT_NE(s.ref, nullptr);
  EXPECT_EQ(Narrow(s.ref), text);

  LStringLongTemplate<wchar_t> wide;
  LCFString(s.ref).GetString(wide);
  EXPECT_EQ(std::wstring(wide.GetString()), L"h\u00E9llo \U0001F600!");

  char small[9];  // "héllo " is 7 bytes; the emoji would need 4 more
  LCFString(s.ref).GetString(small, sizeof small);
  EXPECT_STREQ(small, "h\xC3\xA9llo ");
  wchar_t wideSmall[4];
  LCFString(s.ref).GetString(wideSmall, 4);
  EXPECT_EQ(std::wstring(wideSmall), L"h\u00E9l");

  EXPECT_EQ(Narrow(nullptr), "");
  char out[4] = "abc";
  LCFString().GetString(out, sizeof out);
  EXPECT_STREQ(out, "");
  wchar_t wout[4] = L"abc";
  LCFString().GetString(wout, 4);
  EXPECT_EQ(wout[0], L'\0');
}

TEST(LUTF8FromCFString, ReadsWholeTextAndTellsNullFromUnreadable) {
  // Far past any stack buffer, with characters of two, three and four UTF-8 bytes, so that a
  // buffer sized by UTF-16 units alone would be too small.
  std::string longText;
  for (int i = 0; i < 3000; ++i) longText += "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"non-ASCII", "h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"long", longText},
  };
  for (const auto& c : cases) {
    Owned s{LMacNSStringFromString(c.text.c_str())};
    ASSERT_NE(s.ref, nullptr) << c.what;
    const std::optional<std::string> text = LUTF8FromCFString(s.ref);
    ASSERT_TRUE(text.has_value()) << c.what;
    EXPECT_EQ(*text, c.text) << c.what;
    EXPECT_EQ(Narrow(s.ref), c.text) << c.what;
  }

  EXPECT_EQ(LUTF8FromCFString(nullptr), std::optional<std::string>(""));
  // A value of another type in a string's place has no text, which is not the empty text.
  const int number = 7;
  CFNumberRef notText = CFNumberCreate(nullptr, kCFNumberIntType, &number);
  ASSERT_NE(notText, nullptr);
  EXPECT_EQ(LUTF8FromCFString(reinterpret_cast<CFStringRef>(notText)), std::nullopt);
  CFRelease(notText);
}

TEST(LMacNSStringFromString, FallsBackForInvalidUTF8) {
  struct Case {
    const char* what;
    const char* in;
    std::string expected;
  };
  const Case cases[] = {
      {"null", nullptr, ""},
      {"valid", "plain \xE2\x82\xAC", "plain \xE2\x82\xAC"},
      {"cut-off character", "caf\xC3", "caf"},
      {"read as Mac OS Roman", "\xE9t\xE9", "\xC3\x88t\xC3\x88"},   // ÈtÈ
      {"only high bytes", "\xA5\xA5", "\xE2\x80\xA2\xE2\x80\xA2"},  // ••
  };
  for (const Case& c : cases) {
    Owned s{LMacNSStringFromString(c.in)};
    ASSERT_NE(s.ref, nullptr) << c.what;
    EXPECT_EQ(Narrow(s.ref), c.expected) << c.what;
  }
  // Longer than a path buffer and cut inside a character: the fallback copy holds 259 bytes.
  const std::string longText = std::string(300, 'a') + "\xC3";
  Owned s{LMacNSStringFromString(longText.c_str())};
  EXPECT_EQ(Narrow(s.ref), std::string(259, 'a'));
}

}  // namespace
