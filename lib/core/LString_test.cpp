/*
 * Pins down how the string, fixed-buffer writer and string-list templates grow, copy and
 * terminate, mostly through exact capacities. Each test builds its own objects, so no state passes
 * between tests and their order does not matter. For the strings, capacity counts the terminator
 * and length does not. The single-character push, the text append and the quadrupling push have
 * different growth formulas and are checked apart, so a change to one of them shows up here as a
 * changed number.
 */
#include "lib/core/LString.h"

#include <gtest/gtest.h>

#include <string>

#include "lib/core/LStringList.h"

namespace {

TEST(LStringLongTemplate, EmptyStringHasNoBufferButReadsAsEmptyText) {
  LStringLongTemplate<char> s;
  EXPECT_EQ(s.GetBuffer(), nullptr);
  EXPECT_EQ(s.GetLength(), 0u);
  EXPECT_EQ(s.GetCapacity(), 0u);
  ASSERT_NE(s.GetString(), nullptr);
  EXPECT_STREQ(s.GetString(), "");
  EXPECT_STREQ(LUTF8StringLongRef(s), "");
}

TEST(LStringLongTemplate, AssignmentSizesExactlyAndCopiesEmptyAsNull) {
  LStringLongTemplate<char> s;
  // The large reserve comes first so that the assignment has something to give up: "hello" must
  // end with 5 + 1 = 6, not 1000.
  s.Reserve(1000);
  s = "hello";
  EXPECT_EQ(s.GetLength(), 5u);
  EXPECT_EQ(s.GetCapacity(), 6u);
  EXPECT_STREQ(s.GetString(), "hello");

  LStringLongTemplate<char> copy(s);
  EXPECT_EQ(copy.GetCapacity(), 6u);
  EXPECT_NE(copy.GetBuffer(), s.GetBuffer());
  EXPECT_TRUE(copy == s);

  copy = LStringLongTemplate<char>();
  EXPECT_EQ(copy.GetBuffer(), nullptr);
  EXPECT_EQ(copy.GetCapacity(), 0u);
}

TEST(LStringLongTemplate, ReserveKeepsTextAndNeverShrinks) {
  LStringLongTemplate<char16_t> s(u"abc");
  s.Reserve(100);
  EXPECT_EQ(s.GetCapacity(), 100u);
  EXPECT_EQ(std::u16string(s.GetString()), u"abc");
  s.Reserve(10);
  EXPECT_EQ(s.GetCapacity(), 100u);
}

// The parser push grows to max(length + 2 + capacity, 260), in units of the character type.
TEST(LStringLongTemplate, PushGrowsByTheParserRule) {
  LStringLongTemplate<char16_t> s;
  s.PushChar(u'x');
  EXPECT_EQ(s.GetCapacity(), 260u);
  // Adds 258 more characters, which brings the length to 259, the most that fits in 260 with a
  // terminator.
  for (int i = 1; i < 259; ++i) s.PushChar(u'x');
  EXPECT_EQ(s.GetLength(), 259u);
  EXPECT_EQ(s.GetCapacity(), 260u);  // the last character and its terminator fill it
  s.PushChar(u'y');                  // 259 + 2 > 260: grows to 259 + 2 + 260
  EXPECT_EQ(s.GetCapacity(), 521u);
  EXPECT_EQ(s.GetString()[259], u'y');
  EXPECT_EQ(s.GetString()[260], 0);
}

TEST(LStringLongTemplate, AppendGrowsByTheTextRuleAndAcceptsItsOwnText) {
  LStringLongTemplate<wchar_t> s(L"ab");  // capacity 3
  s.Append(L"cd");                        // 3 < 2 + 2 + 1: max(3 + 5, 260)
  EXPECT_EQ(s.GetCapacity(), 260u);
  EXPECT_EQ(std::wstring(s.GetString()), L"abcd");

  // Ten characters sit in a buffer of 11 and the result needs 21, so the append must reallocate
  // while its source points into the old buffer.
  LStringLongTemplate<char> t("0123456789");
  t.Append(t.GetString());  // the source moves with the reallocation
  EXPECT_STREQ(t.GetString(), "01234567890123456789");
}

// The quadrupling rule: capacity × 4 when the length reaches it, nothing above 2^29.
TEST(LStringLongTemplate, QuadruplingGrowthAndItsCeiling) {
  struct Case {
    uint64_t capacity;
    uint64_t expectedCapacity;
    uint64_t expectedLength;
  };
  // First row traced: length 258, 'a' makes it 259, 'b' makes it 260, which equals the capacity,
  // so it becomes 4 × 260 = 1040. In the last row 'a' already brings the length to the ceiling,
  // and 'b' leaves it there.
  const Case cases[] = {
      {260, 1040, 260},  // the last free slot is used: grow
      {1040, 4160, 1040},
      // Above the ceiling the character is dropped again (the buffer is reserved, not
      // touched, so this costs address space only).
      {kLStringQuadruplingCeiling + 1, kLStringQuadruplingCeiling + 1, kLStringQuadruplingCeiling},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.capacity);
    LStringLongTemplate<char> s;
    s.Reserve(c.capacity);
    // Sets the length without writing the characters below it; the checks therefore read only the
    // positions written afterwards.
    s.SetLength(c.capacity - 2);
    s.PushCharQuadrupling('a');  // fills the slot before the terminator's
    EXPECT_EQ(s.GetLength(), c.capacity - 1);
    s.PushCharQuadrupling('b');
    s.Terminate();
    EXPECT_EQ(s.GetCapacity(), c.expectedCapacity);
    EXPECT_EQ(s.GetLength(), c.expectedLength);
    EXPECT_EQ(s.GetString()[s.GetLength()], '\0');
    EXPECT_EQ(s.GetString()[c.capacity - 2], 'a');
  }
}

TEST(LFixedLengthStringWriterTemplate, DropsWhatDoesNotFitAndTerminatesOnRequest) {
  char buffer[5];
  std::memset(buffer, '#', sizeof buffer);
  // The limit passed is 4, one less than the array, which keeps the fifth byte for the terminator.
  LFixedLengthStringWriterTemplate<char> writer(buffer, sizeof buffer - 1);
  writer.Append("abc");
  EXPECT_EQ(buffer[3], '#');  // not terminated yet
  // One slot is left, so 'd' is kept and "efg" is dropped: an append that does not fit is cut, not
  // refused.
  writer.Append("defg");
  writer.PushChar('h');
  EXPECT_EQ(writer.GetLength(), 4u);
  writer.Terminate();
  EXPECT_STREQ(buffer, "abcd");
}

TEST(LStringListTemplate, AddRemoveAndGrowth) {
  LStringListTemplate<char> list;
  EXPECT_EQ(list.GetCapacity(), 255u);
  EXPECT_EQ(list.GetList()[0], nullptr);
  // Each source string is a temporary that dies at the end of its statement, so the list has to
  // hold its own copies for the later reads to work.
  for (int i = 0; i < 256; ++i) list.Add(std::to_string(i).c_str());
  EXPECT_EQ(list.GetCount(), 256u);
  EXPECT_EQ(list.GetCapacity(), 8u * 255 + 7);  // grown when the 256th string arrived
  EXPECT_STREQ(list.Get(255), "255");
  EXPECT_EQ(list.GetList()[256], nullptr);

  EXPECT_TRUE(list.Remove(0));
  // After the first removal the valid indexes are 0 to 254, so 255 is out of range and nothing is
  // removed.
  EXPECT_FALSE(list.Remove(255));
  EXPECT_EQ(list.GetCount(), 255u);
  EXPECT_STREQ(list.Get(0), "1");
  EXPECT_STREQ(list.Get(254), "255");
  EXPECT_EQ(list.GetList()[255], nullptr);
  EXPECT_EQ(list.Find("17"), 16);
  EXPECT_EQ(list.Find("0"), -1);

  // The reference gets only the pointer, so its count depends on the null entry that ends the
  // array.
  LStringListRefTemplate<char> ref(list.GetList());
  EXPECT_EQ(ref.GetCount(), 255u);
  EXPECT_STREQ(ref.Get(1), "2");
  EXPECT_EQ(ref.Get(255), nullptr);
}

TEST(LStringLength, CountsUTF16Units) {
  // U+1F600 lies outside the 16-bit range and takes a surrogate pair: 1 + 2 = 3 units.
  EXPECT_EQ(tplstrlen(u"a\U0001F600"), 3u);
  EXPECT_EQ(lstrlen(u""), 0u);
}

}  // namespace
