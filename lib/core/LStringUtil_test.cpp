/*
 * Exercises the string helpers together with the CSV item reader, the command-line splitter and
 * the random password generators. Most checks pair a literal input with its exact result,
 * including cut output, absent matches and size 0. The CSV tests carry one position variable from
 * call to call, so the order of those calls matters. Where a check depends on what was or was not
 * written, the buffer is first filled with '#' or still holds an earlier result.
 */
#include "lib/core/LStringUtil.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "lib/core/LCSVReader.h"
#include "lib/core/LCommandLineArgumentStringExpander.h"
#include "lib/core/LRandomPassword.h"

namespace {

TEST(LStringUtil, CaseInsensitiveSearch) {
  const char* hay = "Hello World";
  EXPECT_EQ(tstristr(hay, "WORLD"), hay + 6);
  EXPECT_EQ(tstristr(hay, "o w"), hay + 4);
  // The last start tried is 5, which leaves exactly six characters, so the search ends without
  // reading past the text.
  EXPECT_EQ(tstristr(hay, "worlds"), nullptr);
  EXPECT_EQ(tstristr("ab", "abc"), nullptr);  // needle longer than the haystack
  char mutableHay[] = "xxABC";
  EXPECT_EQ(tstristr(mutableHay, "abc"), mutableHay + 2);
  const wchar_t* wide = L"Grüße AbC";
  EXPECT_EQ(tstristr(wide, L"aBc"), wide + 6);
  EXPECT_EQ(tstristr(wide, L"xyz"), nullptr);
}

TEST(LStringUtil, SuffixAndNumberParsing) {
  EXPECT_EQ(tstrcmpend("file.txt", ".txt"), 0);
  EXPECT_NE(tstrcmpend("file.txt", ".TXT"), 0);
  EXPECT_EQ(tstrcmpend("a", "abc"), -1);

  size_t value = 0;
  EXPECT_TRUE(ttosize_t(" 42x", value));
  EXPECT_EQ(value, 42u);
  EXPECT_FALSE(ttosize_t("x42", value));

  struct HexCase {
    const char* text;
    uint32_t value;
  };
  // A prefix is not understood: "0x10" stops at 'x' with 0. Nine digits keep the low eight.
  for (const HexCase& c : {HexCase{"1fZ", 31}, HexCase{"0x10", 0}, HexCase{"", 0}, HexCase{"FFFFFFFF", 0xFFFFFFFF},
                           HexCase{"123456789", 0x23456789}, HexCase{"-1", 0}}) {
    EXPECT_EQ(atoh(c.text), c.value) << c.text;
  }
  EXPECT_EQ(wtoh(L"aB9"), 0xAB9u);
}

TEST(LStringUtil, NumberPrinting) {
  char buffer[32];
  EXPECT_STREQ(ltoa(4294967297L, buffer, 10), "1");  // only the low 32 bits
  EXPECT_STREQ(itoa(-1, buffer, 16), "ffffffff");
  EXPECT_STREQ(ltoa(8, buffer, 8), "10");
  EXPECT_STREQ(ltoa(-7, buffer, 2), "-7");  // any other radix prints decimal
  EXPECT_STREQ(_i64toa(4294967297LL, buffer, 10), "4294967297");
  EXPECT_STREQ(_i64toa(-1, buffer, 16), "ffffffffffffffff");
  EXPECT_STREQ(_ui64toa(18446744073709551615ULL, buffer, 10), "18446744073709551615");
  EXPECT_STREQ(_ui64toa(64, buffer, 8), "100");

  char text[] = "MiXeD 1";
  EXPECT_STREQ(strlwr(text), "mixed 1");
  EXPECT_STREQ(strupr(text), "MIXED 1");
}

TEST(LStringUtil, FindTextField) {
  char out[8];
  EXPECT_TRUE(LStringFindTextField("a <b>val</b> c", "<b>", "</b>", out, sizeof out));
  EXPECT_STREQ(out, "val");
  EXPECT_TRUE(LStringFindTextField("key=value", "key=", ";", out, sizeof out));
  EXPECT_STREQ(out, "value");  // no end marker: up to the end of the text
  EXPECT_TRUE(LStringFindTextField("k=0123456789", "k=", nullptr, out, sizeof out));
  EXPECT_STREQ(out, "0123456");  // cut at the output size
  // out still holds "0123456" from the call above, so the next check shows that a failed search
  // empties it.
  EXPECT_FALSE(LStringFindTextField("nothing", "<b>", "</b>", out, sizeof out));
  EXPECT_STREQ(out, "");
}

TEST(LStringUtil, RemoveHTTPItem) {
  struct Case {
    const char* name;
    const char* query;
    const char* expected;
  };
  const Case cases[] = {
      {"b", "a=1&b=2&c=3", "a=1&c=3"}, {"a", "a=1&b=2", "&b=2"},  {"c", "a=1&b=2&c=3", "a=1&b=2"},
      {"x", "a=1&b=2", "a=1&b=2"},     {"b", "ab=1&b=2", "ab=1"},  // a longer name ending in "b" is left alone
      {"b", "ab=1", "ab=1"},
  };
  for (const Case& c : cases) {
    char query[64];
    std::strcpy(query, c.query);
    LRemoveHTTPItem(c.name, query);
    EXPECT_STREQ(query, c.expected) << c.name << " in " << c.query;
  }
}

TEST(LStringUtil, MenuAmpersands) {
  char out[32];
  LStringRemoveAmpersand(out, "Save &As && Exit", sizeof out);
  EXPECT_STREQ(out, "Save As & Exit");
  LStringRemoveAmpersandAllLocalization(out, "&&&Open&", sizeof out);
  EXPECT_STREQ(out, "&Open");
  LStringRemoveAmpersand(out, "&abcdef", 4);
  EXPECT_STREQ(out, "abc");
  LStringRemoveJPStyleAmpersand(out, "File(&F)", sizeof out);
  EXPECT_STREQ(out, "File");
  // "(x)" has no '&' after the bracket, and the '&' in "D&E" has no bracket before it, so both
  // stay.
  LStringRemoveJPStyleAmpersand(out, "A(&B)C (x) D&E", sizeof out);
  EXPECT_STREQ(out, "AC (x) D&E");
  out[0] = '#';
  LStringRemoveAmpersand(out, "abc", 0);
  EXPECT_EQ(out[0], '#');
}

TEST(GetCSVListItem, ReadsItemsWithQuotesAndSpaces) {
  const char* line = "  a b ,\"x, y\",z";
  size_t position = 0;
  char out[16];
  ASSERT_TRUE(GetCSVListItem(line, position, out, sizeof out));
  EXPECT_STREQ(out, "a b");
  // The position lands behind the comma: two spaces, "a b", one space and the comma make 7. The
  // spaces around the unquoted item are not part of the result.
  EXPECT_EQ(position, 7u);
  ASSERT_TRUE(GetCSVListItem(line, position, out, sizeof out));
  EXPECT_STREQ(out, "x, y");
  ASSERT_TRUE(GetCSVListItem(line, position, out, sizeof out));
  EXPECT_STREQ(out, "z");
  const size_t end = position;
  EXPECT_FALSE(GetCSVListItem(line, position, out, sizeof out));
  EXPECT_EQ(position, end);
}

TEST(GetCSVListItem, EdgeCases) {
  char out[4];
  size_t position = 0;
  EXPECT_FALSE(GetCSVListItem(",x", position, out, sizeof out));  // an empty item
  // False does not mean the end of the line here: the position still moved past the comma, so
  // reading can go on.
  EXPECT_EQ(position, 1u);
  position = 0;
  EXPECT_TRUE(GetCSVListItem("\" q \"\r\nnext", position, out, sizeof out));
  EXPECT_STREQ(out, " q ");  // quoted spaces are kept; the line break ends the item
  // The quoted item is five characters long, so the position stops at the line break and does not
  // pass it.
  EXPECT_EQ(position, 5u);
  position = 0;
  EXPECT_TRUE(GetCSVListItem("abcdef,g", position, out, sizeof out));
  EXPECT_STREQ(out, "abc");  // cut at the output size, the rest of the item still consumed
  EXPECT_EQ(position, 7u);
}

std::vector<std::string> Arguments(const char* line) {
  std::vector<std::string> all;
  LCommandLineArgumentStringExpander expander(line);
  // IsAtEnd drives the loop; a false NextArgument only means that this step gave no argument. Each
  // result is copied into a std::string before the next step.
  while (!expander.IsAtEnd()) {
    if (expander.NextArgument()) all.emplace_back(expander.GetArgument());
  }
  return all;
}

TEST(LCommandLineArgumentStringExpander, SplitsQuotesAndEscapedSpaces) {
  const char* line = "tool -a \"b c\" d\\ e";
  EXPECT_EQ(Arguments(line), (std::vector<std::string>{"tool", "-a", "b c", "d e"}));
  // The count leaves out the first word: four strings above, 3 here.
  EXPECT_EQ(LCommandLineArgumentStringExpander(nullptr).GetArgumentCount(line), 3u);
  // A backslash is an escape before a space but stays as text before 'y'. The closing quote ends
  // its argument, so r starts a new one.
  EXPECT_EQ(Arguments("\t x\\y  \"q\"r"), (std::vector<std::string>{"x\\y", "q", "r"}));
  // Empty quotes add nothing, so b alone is counted.
  EXPECT_EQ(LCommandLineArgumentStringExpander(nullptr).GetArgumentCount("tool \"\" b "), 1u);
  EXPECT_EQ(LCommandLineArgumentStringExpander(nullptr).GetArgumentCount("tool"), 0u);
  EXPECT_EQ(LCommandLineArgumentStringExpander(nullptr).GetArgumentCount(""), 0u);
}

TEST(LRandomPassword, AlphabetsAndTermination) {
  struct Case {
    void (*generate)(char*, size_t);
    std::string alphabet;
  };
  const std::string lower = "abcdefghijklmnopqrstuvwxyz";
  const std::string digits = "0123456789";
  const Case cases[] = {
      {LStringGenerateRandomPassword, lower},
      {LStringGenerateRandomPasswordAlphaNumCI, digits + lower},
      {LStringGenerateRandomPasswordAlphaNumCS, digits + lower + "ABCDEFGHIJKLMNOPQRSTUVWXYZ"},
  };
  for (const Case& c : cases) {
    // The size passed below counts characters without the terminator, so the buffer needs one byte
    // more.
    char out[2001];
    // The fill makes a zero at out[2000] proof that the generator wrote it. Asserting that first
    // keeps the string constructor below inside the array.
    std::memset(out, '#', sizeof out);
    c.generate(out, 2000);
    ASSERT_EQ(out[2000], '\0');
    const std::string password(out);
    ASSERT_EQ(password.size(), 2000u);
    // Together with the count of distinct letters below, this shows that the output uses exactly
    // the given alphabet.
    EXPECT_EQ(password.find_first_not_of(c.alphabet), std::string::npos);
    // 2000 draws reach every letter of the alphabet.
    EXPECT_EQ(std::set<char>(password.begin(), password.end()).size(), c.alphabet.size());
  }
}

}  // namespace
