/*
 * Exercises the dictionary and array functions through the public C interface, without touching
 * the objects behind it. A typical test builds a container, changes it through a run of calls and
 * checks counts, order or returned pointers on the way. Values are mostly compared as raw
 * pointers, which works because a container hands back the pointer it holds and equal CFSTR
 * literals yield one constant object. The two helpers supply an empty dictionary with the CF type
 * callbacks, and a dictionary's keys as text in stored order.
 */
#include <CoreFoundation/CoreFoundation.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TestSupport.h"

namespace {

using pelkin::cf::testing::MakeString;
using pelkin::cf::testing::Ref;
using pelkin::cf::testing::Text;

CFMutableDictionaryRef NewDictionary() {
  return CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
}

// The vector is sized from the count first, since CFDictionaryGetKeysAndValues writes one pointer
// per entry and takes no bound. The keys are borrowed and must be strings, because each is cast
// unchecked.
std::vector<std::string> Keys(CFDictionaryRef dict) {
  std::vector<const void*> keys(static_cast<size_t>(CFDictionaryGetCount(dict)));
  CFDictionaryGetKeysAndValues(dict, keys.data(), nullptr);
  std::vector<std::string> names;
  for (const void* key : keys) names.push_back(Text(static_cast<CFStringRef>(key)));
  return names;
}

TEST(DictionaryTest, SetAddReplaceRemove) {
  Ref<CFMutableDictionaryRef> dict(NewDictionary());
  Ref<CFStringRef> key(MakeString("a"));  // an equal key made separately from the constant
  CFDictionarySetValue(dict, CFSTR("a"), CFSTR("1"));
  CFDictionaryAddValue(dict, key, CFSTR("ignored"));  // present: Add keeps the value
  EXPECT_EQ(CFDictionaryGetValue(dict, key), CFSTR("1"));
  CFDictionaryReplaceValue(dict, CFSTR("b"), CFSTR("absent"));  // absent: Replace adds nothing
  EXPECT_FALSE(CFDictionaryContainsKey(dict, CFSTR("b")));
  // Setting through the equal key replaces the value inside the one entry, so the count stays at 1
  // and "1" can no longer be found by value.
  CFDictionarySetValue(dict, key, CFSTR("2"));
  EXPECT_EQ(CFDictionaryGetCount(dict), 1);
  EXPECT_EQ(CFDictionaryGetValue(dict, CFSTR("a")), CFSTR("2"));
  EXPECT_TRUE(CFDictionaryContainsValue(dict, CFSTR("2")));
  EXPECT_FALSE(CFDictionaryContainsValue(dict, CFSTR("1")));

  // A miss returns false and leaves the out pointer at its initial null.
  const void* found = nullptr;
  EXPECT_FALSE(CFDictionaryGetValueIfPresent(dict, CFSTR("zz"), &found));
  EXPECT_EQ(found, nullptr);
  CFDictionaryRemoveValue(dict, CFSTR("a"));
  EXPECT_EQ(CFDictionaryGetCount(dict), 0);
  EXPECT_EQ(CFDictionaryGetValue(dict, CFSTR("a")), nullptr);
}

TEST(DictionaryTest, KeepsInsertionOrderAcrossRemovals) {
  Ref<CFMutableDictionaryRef> dict(NewDictionary());
  for (const char* name : {"e", "b", "d", "a", "c"}) {
    Ref<CFStringRef> key(MakeString(name));
    CFDictionarySetValue(dict, key, kCFBooleanTrue);
  }
  // Removing "d" from e, b, d, a, c moves a and c from positions 3 and 4 to 2 and 3, so stale
  // positions in the index would give the wrong entry for "c".
  CFDictionaryRemoveValue(dict, CFSTR("d"));
  CFDictionarySetValue(dict, CFSTR("b"), kCFBooleanFalse);  // replacing keeps the place
  EXPECT_EQ(Keys(dict), (std::vector<std::string>{"e", "b", "a", "c"}));
  // Lookups still work after the index was rebuilt.
  EXPECT_EQ(CFDictionaryGetValue(dict, CFSTR("c")), kCFBooleanTrue);
  EXPECT_EQ(CFDictionaryGetValue(dict, CFSTR("b")), kCFBooleanFalse);
}

TEST(DictionaryTest, ManyKeysWithCollidingHashesStayDistinct) {
  Ref<CFMutableDictionaryRef> dict(NewDictionary());
  // Numbers 1 and 1.0 are one key; integers and their double forms hash alike.
  for (int i = 0; i < 200; ++i) {
    Ref<CFNumberRef> key(CFNumberCreate(nullptr, kCFNumberIntType, &i));
    CFDictionarySetValue(dict, key, key);
  }
  const double one = 1.0;
  Ref<CFNumberRef> real_one(CFNumberCreate(nullptr, kCFNumberDoubleType, &one));
  // The key 1.0 finds the entry made for integer 1, so the count stays at 200 and only that value
  // changes. This needs hash and equality to agree across number types: with differing hashes the
  // two keys would never be compared.
  CFDictionarySetValue(dict, real_one, CFSTR("one"));
  EXPECT_EQ(CFDictionaryGetCount(dict), 200);
  const int probe = 1;
  Ref<CFNumberRef> int_one(CFNumberCreate(nullptr, kCFNumberIntType, &probe));
  EXPECT_EQ(CFDictionaryGetValue(dict, int_one), CFSTR("one"));
}

TEST(DictionaryTest, NullCallbacksCompareByIdentityAndDoNotRetain) {
  Ref<CFStringRef> key(MakeString("k"));
  Ref<CFStringRef> twin(MakeString("k"));
  Ref<CFMutableDictionaryRef> dict(CFDictionaryCreateMutable(nullptr, 0, nullptr, nullptr));
  // The value is not an object at all, so a callback that treated it as one would fail. The
  // dictionary holds no reference to the key either; the key outlives it because locals are
  // destroyed in reverse order.
  CFDictionarySetValue(dict, key, reinterpret_cast<const void*>(0x1234));
  EXPECT_EQ(CFGetRetainCount(key), 1);
  EXPECT_EQ(CFDictionaryGetValue(dict, key), reinterpret_cast<const void*>(0x1234));
  // The twin has the same text at another address, and without an equal callback only the address
  // counts.
  EXPECT_EQ(CFDictionaryGetValue(dict, twin), nullptr);
}

TEST(DictionaryTest, ImmutableDictionariesRefuseChangesAndCopiesAreIndependent) {
  const void* keys[] = {CFSTR("a")};
  const void* values[] = {CFSTR("1")};
  Ref<CFDictionaryRef> frozen(
      CFDictionaryCreate(nullptr, keys, values, 1, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
  // The cast only satisfies the compiler. The refusal happens at run time, and the call has no
  // effect.
  CFDictionarySetValue(const_cast<CFMutableDictionaryRef>(frozen.get()), CFSTR("b"), CFSTR("2"));
  EXPECT_EQ(CFDictionaryGetCount(frozen), 1);

  Ref<CFMutableDictionaryRef> copy(CFDictionaryCreateMutableCopy(nullptr, 0, frozen));
  CFDictionarySetValue(copy, CFSTR("b"), CFSTR("2"));
  EXPECT_EQ(CFDictionaryGetCount(copy), 2);
  EXPECT_EQ(CFDictionaryGetCount(frozen), 1);
  Ref<CFDictionaryRef> again(CFDictionaryCreateCopy(nullptr, copy));
  EXPECT_TRUE(CFEqual(again, copy));
  // Emptying one dictionary leaves the other its two entries, since each has its own entry list.
  CFDictionaryRemoveAllValues(copy);
  EXPECT_EQ(CFDictionaryGetCount(again), 2);
}

TEST(DictionaryTest, CopyStringKeyCallbacksCopyMutableKeys) {
  Ref<CFMutableStringRef> key(CFStringCreateMutable(nullptr, 0));
  CFStringAppendCString(key, "name", kCFStringEncodingUTF8);
  Ref<CFMutableDictionaryRef> dict(
      CFDictionaryCreateMutable(nullptr, 0, &kCFCopyStringDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
  CFDictionarySetValue(dict, key, CFSTR("v"));
  // The key was copied on insertion, so this append leaves the stored key at "name". Had it only
  // been retained, its text would have changed under the index.
  CFStringAppendCString(key, "-changed", kCFStringEncodingUTF8);
  EXPECT_EQ(CFDictionaryGetValue(dict, CFSTR("name")), CFSTR("v"));
}

TEST(ArrayTest, ChangesAndLookups) {
  Ref<CFMutableArrayRef> array(CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks));
  CFArrayAppendValue(array, CFSTR("b"));
  CFArrayInsertValueAtIndex(array, 0, CFSTR("a"));
  CFArrayAppendValue(array, CFSTR("d"));
  CFArraySetValueAtIndex(array, 2, CFSTR("c"));
  // Index 9 is past the count of 3, so the insert is dropped, not moved to the end.
  CFArrayInsertValueAtIndex(array, 9, CFSTR("out of range"));
  ASSERT_EQ(CFArrayGetCount(array), 3);
  EXPECT_EQ(CFArrayGetValueAtIndex(array, 2), CFSTR("c"));
  EXPECT_EQ(CFArrayGetValueAtIndex(array, 3), nullptr);
  EXPECT_EQ(CFArrayGetValueAtIndex(array, -1), nullptr);
  Ref<CFStringRef> b(MakeString("b"));
  EXPECT_EQ(CFArrayGetFirstIndexOfValue(array, CFRangeMake(0, 3), b), 1);
  // A range is a location and a length: (2, 1) covers index 2 alone, while "b" is at index 1.
  EXPECT_FALSE(CFArrayContainsValue(array, CFRangeMake(2, 1), b));
  CFArrayRemoveValueAtIndex(array, 0);
  EXPECT_EQ(CFArrayGetValueAtIndex(array, 0), CFSTR("b"));

  Ref<CFArrayRef> frozen(CFArrayCreateCopy(nullptr, array));
  CFArrayAppendValue(const_cast<CFMutableArrayRef>(frozen.get()), CFSTR("refused"));
  EXPECT_EQ(CFArrayGetCount(frozen), 2);
  EXPECT_TRUE(CFEqual(frozen, array));
}

}  // namespace
