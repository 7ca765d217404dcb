/*
 * Builds numbers through the public C calls, reads them back as other types, and checks both the
 * value and the flag that reports loss. One table drives the conversions: a maker creates the
 * number, ReadAs fetches it into a buffer for the target type, and the result is compared as a
 * double. The other tests cover the type a number reports, ordering and equality across integers
 * and reals, and the two boolean constants.
 */
#include <CoreFoundation/CoreFoundation.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "TestSupport.h"

namespace {

using pelkin::cf::testing::Ref;

struct Conversion {
  const char* what;
  // A plain function pointer, so the lambdas in the table cannot capture; the number is built when
  // the loop calls it.
  CFNumberRef (*make)();
  CFNumberType to;
  bool exact;
  double expected;  // the written value, read back as a double
};

// T must have the width kType stands for, because CFNumberCreate reads that many bytes from the
// address of value.
template <class T, CFNumberType kType>
CFNumberRef Make(T value) {
  return CFNumberCreate(nullptr, kType, &value);
}

double ReadAs(CFNumberRef number, CFNumberType type, bool& exact) {
  union {
    int8_t i8;
    int16_t i16;
    int32_t i32;
    int64_t i64;
    float f32;
    double f64;
  } out;
  // Cleared first so that a refused conversion, which writes nothing, reads back as zero and not
  // as leftover bytes.
  memset(&out, 0, sizeof out);
  exact = CFNumberGetValue(number, type, &out);
  // Picks the member with the width that was written. A type without a case is read as f64, so an
  // integer type new to the table needs a case here.
  switch (type) {
    case kCFNumberSInt8Type:
    case kCFNumberCharType:
      return out.i8;
    case kCFNumberSInt16Type:
    case kCFNumberShortType:
      return out.i16;
    case kCFNumberSInt32Type:
    case kCFNumberIntType:
      return out.i32;
    case kCFNumberSInt64Type:
    case kCFNumberLongType:
    case kCFNumberLongLongType:
    case kCFNumberCFIndexType:
      return static_cast<double>(out.i64);
    case kCFNumberFloat32Type:
    case kCFNumberFloatType:
      return out.f32;
    default:
      return out.f64;
  }
}

TEST(NumberTest, GetValueConvertsAndReportsLoss) {
  // Integers wrap: 300 - 256 = 44, -129 + 256 = 127, and the low 32 bits of INT64_MAX are all
  // ones, which is -1. Reals clamp instead, so 1e10 gives INT32_MAX. 2^53 + 1 and 2^24 + 1 are the
  // first positive whole numbers that double and float cannot hold.
  const Conversion cases[] = {
      {"int to SInt64", [] { return Make<int, kCFNumberIntType>(-7); }, kCFNumberSInt64Type, true, -7},
      {"int to double", [] { return Make<int, kCFNumberIntType>(12); }, kCFNumberDoubleType, true, 12},
      {"300 to SInt8 wraps", [] { return Make<int, kCFNumberIntType>(300); }, kCFNumberSInt8Type, false, 44},
      {"-129 to char", [] { return Make<int, kCFNumberIntType>(-129); }, kCFNumberCharType, false, 127},
      {"127 to SInt8", [] { return Make<int, kCFNumberIntType>(127); }, kCFNumberSInt8Type, true, 127},
      {"SInt64 max to SInt32", [] { return Make<int64_t, kCFNumberSInt64Type>(INT64_MAX); }, kCFNumberSInt32Type, false,
       -1},
      {"2^53+1 to double", [] { return Make<int64_t, kCFNumberSInt64Type>((1ll << 53) + 1); }, kCFNumberFloat64Type,
       false, 9007199254740992.0},
      {"2^24+1 to float", [] { return Make<int, kCFNumberIntType>((1 << 24) + 1); }, kCFNumberFloatType, false,
       16777216.0},
      {"2.5 to int truncates", [] { return Make<double, kCFNumberDoubleType>(2.5); }, kCFNumberIntType, false, 2},
      {"-2.5 to int truncates", [] { return Make<double, kCFNumberDoubleType>(-2.5); }, kCFNumberSInt32Type, false, -2},
      {"4.0 to SInt16", [] { return Make<double, kCFNumberDoubleType>(4.0); }, kCFNumberSInt16Type, true, 4},
      {"1e10 to SInt32 clamps", [] { return Make<double, kCFNumberDoubleType>(1e10); }, kCFNumberSInt32Type, false,
       INT32_MAX},
      {"0.1 to float", [] { return Make<double, kCFNumberDoubleType>(0.1); }, kCFNumberFloat32Type, false,
       static_cast<double>(0.1f)},
      {"0.5 to float", [] { return Make<double, kCFNumberDoubleType>(0.5); }, kCFNumberFloat32Type, true, 0.5},
      {"float 0.1 to double", [] { return Make<float, kCFNumberFloat32Type>(0.1f); }, kCFNumberFloat64Type, true,
       static_cast<double>(0.1f)},
  };
  for (const Conversion& c : cases) {
    SCOPED_TRACE(c.what);
    Ref<CFNumberRef> number(c.make());
    bool exact = false;
    const double value = ReadAs(number, c.to, exact);
    EXPECT_EQ(exact, c.exact);
    EXPECT_EQ(value, c.expected);
  }
}

TEST(NumberTest, TypeIsTheStoringFixedWidthType) {
  const struct {
    CFNumberType made, reported;
    bool is_float;
  } cases[] = {
      {kCFNumberCharType, kCFNumberSInt8Type, false},      {kCFNumberShortType, kCFNumberSInt16Type, false},
      {kCFNumberIntType, kCFNumberSInt32Type, false},      {kCFNumberLongType, kCFNumberSInt64Type, false},
      {kCFNumberLongLongType, kCFNumberSInt64Type, false}, {kCFNumberCFIndexType, kCFNumberSInt64Type, false},
      {kCFNumberFloatType, kCFNumberFloat32Type, true},    {kCFNumberDoubleType, kCFNumberFloat64Type, true},
      {kCFNumberCGFloatType, kCFNumberFloat64Type, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.made);
    const int64_t storage[2] = {};  // wide enough for every type, value zero
    Ref<CFNumberRef> number(CFNumberCreate(nullptr, c.made, storage));
    EXPECT_EQ(CFNumberGetType(number), c.reported);
    EXPECT_EQ(CFNumberIsFloatType(number), c.is_float);
  }
  // A good value with an unknown type, then a known type without a value, so each call has a
  // single reason to be refused.
  const int value = 1;
  EXPECT_EQ(CFNumberCreate(nullptr, 99, &value), nullptr);
  EXPECT_EQ(CFNumberCreate(nullptr, kCFNumberIntType, nullptr), nullptr);
}

TEST(NumberTest, CompareOrdersAcrossIntegerAndFloat) {
  Ref<CFNumberRef> two(Make<int, kCFNumberIntType>(2));
  Ref<CFNumberRef> two_and_a_half(Make<double, kCFNumberDoubleType>(2.5));
  Ref<CFNumberRef> two_real(Make<float, kCFNumberFloatType>(2.0f));
  EXPECT_EQ(CFNumberCompare(two, two_and_a_half, nullptr), kCFCompareLessThan);
  EXPECT_EQ(CFNumberCompare(two_and_a_half, two, nullptr), kCFCompareGreaterThan);
  // Equal by value although one is stored as SInt32 and the other as Float32.
  EXPECT_EQ(CFNumberCompare(two, two_real, nullptr), kCFCompareEqualTo);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  Ref<CFNumberRef> a(Make<double, kCFNumberDoubleType>(nan));
  // A second NaN object, so that CFEqual cannot answer from identity and has to reach Equals.
  Ref<CFNumberRef> b(Make<double, kCFNumberDoubleType>(nan));
  EXPECT_TRUE(CFEqual(a, b));  // usable as dictionary keys
  EXPECT_EQ(CFHash(a), CFHash(b));
}

TEST(BooleanTest, ConstantsAndValues) {
  EXPECT_TRUE(CFBooleanGetValue(kCFBooleanTrue));
  EXPECT_FALSE(CFBooleanGetValue(kCFBooleanFalse));
  EXPECT_FALSE(CFBooleanGetValue(nullptr));
  // Booleans are equal by identity, so the two constants must be distinct objects.
  EXPECT_NE(kCFBooleanTrue, kCFBooleanFalse);
  EXPECT_EQ(CFGetTypeID(kCFBooleanFalse), CFBooleanGetTypeID());
}

}  // namespace
