// Packing and unpacking of value lists: what is sent with which kind, what a receiver sees,
// and in which order.
#include "lib/xpc/LXPCData.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

// Value-initialising the key zeroes the whole name field and the kind before the two are set, so
// the block copy in Keys below reads defined bytes throughout.
LXPCDictionaryKey Key(const char* name, LXPCDataType type) {
  LXPCDictionaryKey key{};
  LXPCCopyName(key.szName, name);
  key.eType = type;
  return key;
}

// Builds a key list the way LXPCBase::AddKey does: each key inserted at the head.
LList<LXPCDictionaryKeyListable> Keys(std::initializer_list<LXPCDictionaryKey> keys) {
  // Head insertion reverses the arguments: Keys({a, b}) gives a list that runs b, a. The tests on
  // duplicates and on order depend on this.
  LList<LXPCDictionaryKeyListable> list;
  for (const auto& k : keys) {
    auto* item = new LXPCDictionaryKeyListable();
    // The whole 260-byte field is copied, terminator included, so no string length matters here.
    std::memcpy(item->szName, k.szName, sizeof item->szName);
    item->eType = k.eType;
    list.AddHead(item);
  }
  return list;
}

// Copies each name into its own string from head to tail, so a test can compare content and order
// in one expectation. An empty list gives an empty vector.
std::vector<std::string> Names(const LList<LXPCDataListable>& values) {
  std::vector<std::string> names;
  for (const auto* v = values.GetHead(); v != nullptr; v = v->next) names.push_back(v->szName);
  return names;
}

// Owns one transport dictionary for the length of a test. Strings, data, UUIDs and objects read
// from it point into it, so the tests declare it before the list of received values, which is then
// destroyed first.
class Dictionary {
public:
  // Creation hands over one reference, which the destructor releases; get() lends the pointer
  // without adding another.
  Dictionary() : d_(xpc_dictionary_create(nullptr, nullptr, 0)) {}
  ~Dictionary() { xpc_release(d_); }
  xpc_object_t get() const { return d_; }

private:
  xpc_object_t d_;
};

}  // namespace

TEST(LXPCData, FreshValueAndFactories) {
  LXPCData fresh;
  EXPECT_STREQ(fresh.szName, "");
  EXPECT_EQ(fresh.eType, LXPCDataTypeNone);
  EXPECT_EQ(fresh.nValue, UINT64_MAX);
  EXPECT_EQ(fresh.nSize, 0u);
  EXPECT_EQ(fresh.dValue, 0.0);

  LXPCDictionaryKey volume = Key("VOLUME_CHANGED", LXPCDataTypeDouble);
  LXPCDataListable* d = CreateXPCDataDouble(volume, 0.25);
  EXPECT_STREQ(d->szName, "VOLUME_CHANGED");
  EXPECT_EQ(d->eType, LXPCDataTypeDouble);
  // A double travels in dValue alone, so nValue keeps its all-ones default.
  EXPECT_EQ(d->nValue, UINT64_MAX);
  EXPECT_EQ(d->dValue, 0.25);
  delete d;

  // 300 characters do not fit the 260-byte field: 259 are kept and the last byte is the
  // terminator.
  std::string long_name(300, 'n');
  LXPCDataListable* v = CreateXPCData(Key(long_name.c_str(), LXPCDataTypeInt64), 7, 3);
  EXPECT_EQ(std::strlen(v->szName), 259u);  // names are cut to 259 characters
  EXPECT_EQ(v->nValue, 7u);
  EXPECT_EQ(v->nSize, 3u);
  EXPECT_EQ(v->dValue, 0.0);
  delete v;
}

TEST(LXPCData, PacksOnlyRegisteredNamesWithTheRegisteredKind) {
  // "count" is registered twice with different kinds. After head insertion the list runs
  // count/UInt64, count/Int64, flag, and a search from the head meets the unsigned one first.
  auto keys = Keys({Key("flag", LXPCDataTypeBool), Key("count", LXPCDataTypeInt64), Key("count", LXPCDataTypeUInt64)});
  LList<LXPCDataListable> values;
  LXPCDictionaryKey unregistered = Key("other", LXPCDataTypeInt64);
  values.AddHead(CreateXPCData(unregistered, 5, 0));
  // The value claims a kind; the key list decides. The default -1 is a true boolean.
  LXPCDictionaryKey claimed = Key("flag", LXPCDataTypeString);
  // The claimed kind is a string, and all ones would then be taken for an address. Packing by the
  // registered kind reads it as a nonzero boolean instead.
  values.AddHead(CreateXPCData(claimed, UINT64_MAX, 0));
  // A value without a kind of its own is still packed, because the lookup goes by name.
  values.AddHead(CreateXPCData(Key("count", LXPCDataTypeNone), 9, 0));

  Dictionary d;
  SetXPCDictionary(d.get(), keys, values);
  // Three values went in; "other" is dropped without an error, which leaves "flag" and "count".
  EXPECT_EQ(xpc_dictionary_get_count(d.get()), 2u);
  EXPECT_EQ(xpc_dictionary_get_value(d.get(), "other"), nullptr);
  EXPECT_EQ(xpc_get_type(xpc_dictionary_get_value(d.get(), "flag")), XPC_TYPE_BOOL);
  EXPECT_TRUE(xpc_dictionary_get_bool(d.get(), "flag"));
  // Registered twice: the key registered last is found first and wins.
  EXPECT_EQ(xpc_get_type(xpc_dictionary_get_value(d.get(), "count")), XPC_TYPE_UINT64);
}

TEST(LXPCData, NullObjectProducesNoEntry) {
  auto keys = Keys({Key("NEW_ENDPOINT", LXPCDataTypeObject)});
  LList<LXPCDataListable> values;
  // The value 0 stands for a null object address. The name and kind are registered, so the null
  // alone keeps the entry out.
  values.AddHead(CreateXPCData(Key("NEW_ENDPOINT", LXPCDataTypeObject), 0, 0));
  Dictionary d;
  SetXPCDictionary(d.get(), keys, values);
  EXPECT_EQ(xpc_dictionary_get_count(d.get()), 0u);
}

TEST(LXPCData, UnpacksInRegistrationOrderAndOnlyWhatIsRegistered) {
  Dictionary d;
  xpc_dictionary_set_bool(d.get(), "b", true);
  xpc_dictionary_set_double(d.get(), "a", 0.5);
  xpc_dictionary_set_string(d.get(), "ignored", "x");
  const char bytes[3] = {1, 2, 3};
  // The length is 0, so none of the three bytes is stored, yet the entry exists and must still be
  // delivered.
  xpc_dictionary_set_data(d.get(), "c", bytes, 0);

  auto keys = Keys({Key("a", LXPCDataTypeDouble), Key("b", LXPCDataTypeBool), Key("c", LXPCDataTypeData),
                    Key("missing", LXPCDataTypeInt64)});
  LList<LXPCDataListable> values;
  GetXPCDictionary(d.get(), keys, values);
  // The key list runs missing, c, b, a, and the values come out in the opposite order, which is
  // the order of registration. "missing" adds no placeholder, and "ignored" has no key that would
  // look for it.
  EXPECT_EQ(Names(values), (std::vector<std::string>{"a", "b", "c"}));
  const LXPCDataListable* a = values.GetHead();
  EXPECT_EQ(a->dValue, 0.5);
  EXPECT_EQ(a->nValue, UINT64_MAX);
  EXPECT_EQ(a->eType, LXPCDataTypeDouble);
  EXPECT_EQ(a->next->nValue, 1u);       // booleans arrive as 0 or 1
  EXPECT_EQ(a->next->next->nSize, 0u);  // an empty data value keeps size 0
}

TEST(LXPCData, KeyRegisteredTwiceForReceivingYieldsTwoItems) {
  Dictionary d;
  xpc_dictionary_set_int64(d.get(), "n", -4);
  auto keys = Keys({Key("n", LXPCDataTypeInt64), Key("n", LXPCDataTypeInt64)});
  LList<LXPCDataListable> values;
  GetXPCDictionary(d.get(), keys, values);
  // Each key does its own lookup, so the single entry is delivered once per registration.
  ASSERT_EQ(values.GetCount(), 2u);
  // Signed values are carried as their 64-bit two's complement pattern: -4 is held as 2^64 - 4,
  // and the cast brings it back.
  EXPECT_EQ(static_cast<int64_t>(values.GetHead()->nValue), -4);
}

TEST(LXPCData, ValueOfAnotherKindIsNotTheKeysValue) {
  // A peer that sends a number where a string belongs must not make the receiver read it
  // as an address.
  Dictionary d;
  xpc_dictionary_set_int64(d.get(), "LOAD_DRIVER", 0x41414141);
  // A string is made of bytes too, but its transport type is not data, so the data key must refuse
  // it.
  xpc_dictionary_set_string(d.get(), "AUDIO_DATA", "not bytes");
  xpc_dictionary_set_bool(d.get(), "NEW_ENDPOINT", true);  // an object key takes any value
  auto keys = Keys({Key("LOAD_DRIVER", LXPCDataTypeString), Key("AUDIO_DATA", LXPCDataTypeData),
                    Key("NEW_ENDPOINT", LXPCDataTypeObject)});
  LList<LXPCDataListable> values;
  GetXPCDictionary(d.get(), keys, values);
  EXPECT_EQ(Names(values), (std::vector<std::string>{"NEW_ENDPOINT"}));
}

TEST(LXPCData, ReceivedDescriptorIsANewDescriptorEachTime) {
  int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  Dictionary d;
  xpc_dictionary_set_fd(d.get(), "fd", fd);
  auto keys = Keys({Key("fd", LXPCDataTypeFileDescriptor)});
  LList<LXPCDataListable> first, second;
  // The same dictionary is read twice, and each read must produce a descriptor of its own.
  GetXPCDictionary(d.get(), keys, first);
  GetXPCDictionary(d.get(), keys, second);
  int a = static_cast<int>(first.GetHead()->nValue), b = static_cast<int>(second.GetHead()->nValue);
  EXPECT_GE(a, 0);
  // Both descriptors are still open here, so their numbers must differ. Closing the first before
  // the second read could let the number be reused.
  EXPECT_NE(a, b);
  EXPECT_NE(a, fd);
  struct stat sa, sf;
  fstat(a, &sa);
  fstat(fd, &sf);
  // Different numbers but the same inode: the duplicates refer to the file that was put in.
  EXPECT_EQ(sa.st_ino, sf.st_ino);
  close(a);
  close(b);
  close(fd);
}

TEST(LXPCData, EveryKindRoundTripsThroughADictionary) {
  const unsigned char uuid[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
  const char bytes[4] = {'a', 'b', 'c', 'd'};
  xpc_object_t object = xpc_string_create("an object");
  // Eleven keys: nine kinds that can be stored, then kind 0 and a number outside the enumeration.
  // File descriptors have their own test above.
  auto keys = Keys({Key("bool", LXPCDataTypeBool), Key("i64", LXPCDataTypeInt64), Key("u64", LXPCDataTypeUInt64),
                    Key("dbl", LXPCDataTypeDouble), Key("date", LXPCDataTypeDate), Key("data", LXPCDataTypeData),
                    Key("uuid", LXPCDataTypeUUID), Key("str", LXPCDataTypeString), Key("obj", LXPCDataTypeObject),
                    Key("none", LXPCDataTypeNone), Key("bogus", static_cast<LXPCDataType>(42))});
  LList<LXPCDataListable> out;
  // Every value in this list has the kind None, so the stored kinds can come from the key list
  // alone. A false boolean is still an entry, unlike a null object.
  out.AddHead(CreateXPCData(Key("bool", LXPCDataTypeNone), 0, 0));
  out.AddHead(CreateXPCData(Key("i64", LXPCDataTypeNone), static_cast<uint64_t>(-5), 0));
  // One below the maximum, so the result can be told apart from the default of nValue.
  out.AddHead(CreateXPCData(Key("u64", LXPCDataTypeNone), UINT64_MAX - 1, 0));
  out.AddHead(CreateXPCDataDouble(Key("dbl", LXPCDataTypeNone), 1.5));
  out.AddHead(CreateXPCData(Key("date", LXPCDataTypeNone), 123456789, 0));
  // Data is the one kind here that needs a size; a UUID is 16 bytes by definition and a string
  // ends at its terminator.
  out.AddHead(CreateXPCData(Key("data", LXPCDataTypeNone), reinterpret_cast<uint64_t>(bytes), sizeof bytes));
  out.AddHead(CreateXPCData(Key("uuid", LXPCDataTypeNone), reinterpret_cast<uint64_t>(uuid), 0));
  out.AddHead(CreateXPCData(Key("str", LXPCDataTypeNone), reinterpret_cast<uint64_t>("text"), 0));
  out.AddHead(CreateXPCData(Key("obj", LXPCDataTypeNone), reinterpret_cast<uint64_t>(object), 0));
  out.AddHead(CreateXPCData(Key("none", LXPCDataTypeNone), 1, 0));
  out.AddHead(CreateXPCData(Key("bogus", LXPCDataTypeNone), 1, 0));
  Dictionary d;
  SetXPCDictionary(d.get(), keys, out);
  EXPECT_EQ(xpc_dictionary_get_count(d.get()), 9u);  // kinds 0 and out-of-range store nothing

  LList<LXPCDataListable> in;
  GetXPCDictionary(d.get(), keys, in);
  // This must stop the test on failure: looking up an absent name in the map below yields a null
  // pointer, which the checks would then dereference.
  ASSERT_EQ(in.GetCount(), 9u);
  std::map<std::string, const LXPCDataListable*> by_name;
  // The map holds pointers to the list's own items, so it is usable while `in` exists.
  for (const auto* v = in.GetHead(); v != nullptr; v = v->next) by_name[v->szName] = v;
  EXPECT_EQ(by_name["bool"]->nValue, 0u);
  EXPECT_EQ(static_cast<int64_t>(by_name["i64"]->nValue), -5);
  EXPECT_EQ(by_name["u64"]->nValue, UINT64_MAX - 1);
  EXPECT_EQ(by_name["dbl"]->dValue, 1.5);
  EXPECT_EQ(by_name["date"]->nValue, 123456789u);
  // The size is asserted first so that the comparison of 4 bytes stays inside the received data.
  ASSERT_EQ(by_name["data"]->nSize, 4u);
  EXPECT_EQ(std::memcmp(reinterpret_cast<const void*>(by_name["data"]->nValue), bytes, 4), 0);
  EXPECT_EQ(std::memcmp(reinterpret_cast<const void*>(by_name["uuid"]->nValue), uuid, 16), 0);
  EXPECT_STREQ(reinterpret_cast<const char*>(by_name["str"]->nValue), "text");
  EXPECT_EQ(by_name["obj"]->nValue, reinterpret_cast<uint64_t>(object));  // borrowed: the same object
  // The test drops its own reference last, after the pointer comparison; the dictionary holds a
  // separate one until it is destroyed.
  xpc_release(object);
}
