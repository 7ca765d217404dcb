/*
 * Exercises the rules the value types share: equality, hashing, type IDs, reference counts,
 * tolerance of null and of wrong types, and descriptions. Makers pairs a function that builds a
 * fresh value with one that builds an unequal value, and the first test runs the same checks over
 * that whole table. The later tests build their own values; where they hold raw pointers they
 * balance the counts by hand, and constants stay alive however often they are released.
 */
#include <CoreFoundation/CoreFoundation.h>
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "TestSupport.h"

namespace {

using pelkin::cf::testing::Describe;
using pelkin::cf::testing::MakeString;
using pelkin::cf::testing::Ref;

// CFNumberCreate copies the bytes out, so the address of a parameter is good enough.
CFNumberRef MakeInt(int value) { return CFNumberCreate(nullptr, kCFNumberIntType, &value); }
CFNumberRef MakeDouble(double value) { return CFNumberCreate(nullptr, kCFNumberDoubleType, &value); }

// Makes a fresh value each call, so equality never rests on identity.
struct Maker {
  const char* name;
  std::function<CFTypeRef()> make;
  // Must give a value unequal to the one from make. It may be of another stored kind, as the
  // double 3.5 is to the integer 3.
  std::function<CFTypeRef()> make_different;
};

// The unequal values are close to each other: the UUIDs differ in the last byte and the dates by a
// quarter of a second. The data pair is "ab" with and without a zero byte and "c" after it, so a
// comparison that stopped at the zero would wrongly find them equal.
std::vector<Maker> Makers() {
  return {
      {"string", [] { return MakeString("caf\xC3\xA9"); }, [] { return MakeString("cafe"); }},
      {"int and double", [] { return MakeInt(3); }, [] { return MakeDouble(3.5); }},
      {"double and int", [] { return MakeDouble(3.0); }, [] { return MakeInt(4); }},
      {"data", [] { return CFDataCreate(nullptr, reinterpret_cast<const UInt8*>("ab\0c"), 4); },
       [] { return CFDataCreate(nullptr, reinterpret_cast<const UInt8*>("ab"), 2); }},
      {"uuid", [] { return CFUUIDCreateWithBytes(nullptr, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16); },
       [] { return CFUUIDCreateWithBytes(nullptr, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 17); }},
      {"url", [] { return CFURLCreateWithString(nullptr, CFSTR("file:///tmp/a"), nullptr); },
       [] { return CFURLCreateWithString(nullptr, CFSTR("file:///tmp/b"), nullptr); }},
      {"date", [] { return CFDateCreate(nullptr, 1000.5); }, [] { return CFDateCreate(nullptr, 1000.25); }},
      {"array",
       [] {
         const void* values[] = {CFSTR("x"), kCFBooleanTrue};
         return CFArrayCreate(nullptr, values, 2, &kCFTypeArrayCallBacks);
       },
       [] {
         // The same two elements in the other order, so the arrays differ by position alone.
         const void* values[] = {kCFBooleanTrue, CFSTR("x")};
         return CFArrayCreate(nullptr, values, 2, &kCFTypeArrayCallBacks);
       }},
      {"dictionary",
       [] {
         Ref<CFStringRef> key(MakeString("k"));  // equal to, not the same as, the other key
         Ref<CFNumberRef> one(MakeInt(1));
         const void* keys[] = {key.get(), CFSTR("j")};
         const void* values[] = {one.get(), CFSTR("v")};
         // With these callbacks the dictionary keeps its own references to key and one, so it does
         // not depend on the local Refs.
         return CFDictionaryCreate(nullptr, keys, values, 2, &kCFTypeDictionaryKeyCallBacks,
                                   &kCFTypeDictionaryValueCallBacks);
       },
       [] {
         // The keys equal those of the first dictionary and just the value under "k" differs, 2
         // against 1, so the values have to be compared to tell the two apart.
         Ref<CFNumberRef> two(MakeInt(2));
         const void* keys[] = {CFSTR("k"), CFSTR("j")};
         const void* values[] = {two.get(), CFSTR("v")};
         return CFDictionaryCreate(nullptr, keys, values, 2, &kCFTypeDictionaryKeyCallBacks,
                                   &kCFTypeDictionaryValueCallBacks);
       }},
  };
}

TEST(ObjectTest, EqualValuesOfEveryTypeAreEqualAndHashAlike) {
  for (const Maker& maker : Makers()) {
    SCOPED_TRACE(maker.name);
    Ref<CFTypeRef> a(maker.make());
    Ref<CFTypeRef> b(maker.make());
    Ref<CFTypeRef> other(maker.make_different());
    ASSERT_NE(a.get(), nullptr);
    ASSERT_NE(other.get(), nullptr);
    // The objects must be distinct: given the same pointer twice, CFEqual answers before it
    // reaches Equals.
    EXPECT_NE(a.get(), b.get());
    EXPECT_TRUE(CFEqual(a, b));
    EXPECT_EQ(CFHash(a), CFHash(b));
    EXPECT_FALSE(CFEqual(a, other));
    EXPECT_FALSE(CFEqual(a, nullptr));
  }
}

TEST(ObjectTest, ValuesOfDifferentTypesAreNeverEqual) {
  Ref<CFNumberRef> one(MakeInt(1));
  Ref<CFStringRef> text(MakeString("1"));
  // The number 1, true and the text "1" look alike, but CFEqual compares the types first and
  // answers false.
  EXPECT_FALSE(CFEqual(one, kCFBooleanTrue));
  EXPECT_FALSE(CFEqual(one, text));
  EXPECT_FALSE(CFEqual(kCFNull, kCFBooleanFalse));

  std::set<CFTypeID> ids = {CFStringGetTypeID(), CFNumberGetTypeID(), CFBooleanGetTypeID(), CFDataGetTypeID(),
                            CFUUIDGetTypeID(),   CFURLGetTypeID(),    CFArrayGetTypeID(),   CFDictionaryGetTypeID(),
                            CFDateGetTypeID(),   CFErrorGetTypeID(),  CFBundleGetTypeID(),  CFNullGetTypeID()};
  // A set drops duplicates, so 12 entries show that no two of the types share an ID.
  EXPECT_EQ(ids.size(), 12u);
  EXPECT_EQ(CFGetTypeID(text), CFStringGetTypeID());
  EXPECT_EQ(CFGetTypeID(kCFBooleanTrue), CFBooleanGetTypeID());
  Ref<CFStringRef> name(CFCopyTypeIDDescription(CFNumberGetTypeID()));
  EXPECT_STREQ(CFStringGetCStringPtr(name, kCFStringEncodingUTF8), "CFNumber");
}

TEST(ObjectTest, RetainAndReleaseCountReferences) {
  CFStringRef text = MakeString("counted");
  EXPECT_EQ(CFGetRetainCount(text), 1);
  // CFRetain returns its argument, so a caller can retain and assign in one expression.
  EXPECT_EQ(CFRetain(text), text);
  EXPECT_EQ(CFGetRetainCount(text), 2);
  CFRelease(text);
  EXPECT_EQ(CFGetRetainCount(text), 1);

  // A container holds its own reference and gives it back when it goes.
  CFMutableArrayRef array = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
  CFArrayAppendValue(array, text);
  EXPECT_EQ(CFGetRetainCount(text), 2);
  // This drops the array's last reference, and its destruction gives back the reference it held on
  // text.
  CFRelease(array);
  EXPECT_EQ(CFGetRetainCount(text), 1);
  // Gives up the reference from creation, the last one; text must not be used after this.
  CFRelease(text);
}

TEST(ObjectTest, ConstantsAreImmortal) {
  CFUUIDRef constant = CFUUIDGetConstantUUIDWithBytes(nullptr, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9);
  for (CFTypeRef value : {static_cast<CFTypeRef>(CFSTR("immortal")), static_cast<CFTypeRef>(kCFBooleanTrue),
                          static_cast<CFTypeRef>(kCFNull), static_cast<CFTypeRef>(constant)}) {
    const CFIndex before = CFGetRetainCount(value);
    // Five releases against one retain: a counted object with a single reference would be deleted
    // by the first release, while an immortal one returns from Release before touching its count.
    for (int i = 0; i < 5; ++i) CFRelease(value);
    CFRetain(value);
    EXPECT_EQ(CFGetRetainCount(value), before);
    EXPECT_FALSE(Describe(value).empty());  // still alive after more releases than retains
  }
}

TEST(ObjectTest, NullIsToleratedEverywhere) {
  EXPECT_EQ(CFRetain(nullptr), nullptr);
  CFRelease(nullptr);
  // Null is not equal even to itself, so a true answer from CFEqual also means that both values
  // exist.
  EXPECT_FALSE(CFEqual(nullptr, nullptr));
  EXPECT_EQ(CFGetTypeID(nullptr), 0u);
  EXPECT_EQ(CFCopyDescription(nullptr), nullptr);
  EXPECT_EQ(CFStringGetLength(nullptr), 0);
  EXPECT_EQ(CFDictionaryGetValue(nullptr, CFSTR("k")), nullptr);
  // A value of the wrong type answers like null instead of being misread.
  Ref<CFNumberRef> number(MakeInt(5));
  // The cast plays a caller that passes the wrong kind of value; the compiler cannot object, so
  // the stored type has to give it away.
  EXPECT_EQ(CFStringGetLength(reinterpret_cast<CFStringRef>(number.get())), 0);
  EXPECT_EQ(CFArrayGetCount(reinterpret_cast<CFArrayRef>(number.get())), 0);
}

TEST(ObjectTest, DescriptionsAreReadable) {
  Ref<CFNumberRef> one(MakeInt(1));
  Ref<CFNumberRef> half(MakeDouble(0.5));
  const void* items[] = {one.get(), CFSTR("two \"quoted\"")};
  Ref<CFArrayRef> array(CFArrayCreate(nullptr, items, 2, &kCFTypeArrayCallBacks));
  const void* keys[] = {CFSTR("name"), CFSTR("list"), CFSTR("ok"), CFSTR("half")};
  const void* values[] = {CFSTR("x"), array.get(), kCFBooleanFalse, half.get()};
  Ref<CFDictionaryRef> dict(
      CFDictionaryCreate(nullptr, keys, values, 4, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
  // Inside a container strings are quoted and their inner quotes escaped, while numbers and
  // booleans stay bare. The entries are expected in the order they were given at creation.
  EXPECT_EQ(Describe(dict),
            "{ \"name\" = \"x\"; \"list\" = ( 1, \"two \\\"quoted\\\"\" ); \"ok\" = false; \"half\" = 0.5; }");
  EXPECT_EQ(Describe(CFSTR("plain")), "plain");

  testing::internal::CaptureStderr();
  CFShow(CFSTR("shown"));
  CFShow(dict);
  CFShow(nullptr);
  const std::string shown = testing::internal::GetCapturedStderr();
  // CFShow passes nested as true, so even a string on its own gets quotes, unlike "plain" above.
  // The dictionary reads the same both ways.
  EXPECT_EQ(shown, "\"shown\"\n" + Describe(dict) + "\n(null)\n");
}

TEST(ObjectTest, SelfContainingContainerDescribesWithoutEndlessRecursion) {
  CFMutableArrayRef array = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
  // The array now holds a reference to itself, so the final release alone would leave its count at
  // 1. Describing it goes down level by level until DescribeValue passes its depth limit and
  // writes the dots looked for below.
  CFArrayAppendValue(array, array);
  EXPECT_NE(Describe(array).find("..."), std::string::npos);
  CFArrayRemoveAllValues(array);  // breaks the cycle so the array can go
  CFRelease(array);
}

}  // namespace
