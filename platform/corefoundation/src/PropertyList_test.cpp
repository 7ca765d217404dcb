/*
 * Checks reading and writing of property lists in XML and binary form, partly against an external
 * converter. MakeSample builds the dictionary that the round-trip and mutability tests share,
 * while DataOf and BytesOf carry raw bytes between std::string and CFData. Fixture tests go
 * through files: they write bytes into a temporary folder, run the converter there, read its
 * output and check the parsed tree. The plain tests stay in memory and cover large integers,
 * malformed input, values that are not property lists, and mutability.
 */
#include <CoreFoundation/CoreFoundation.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "TestSupport.h"

namespace {

using pelkin::cf::testing::Describe;
using pelkin::cf::testing::MakeString;
using pelkin::cf::testing::Ref;
using pelkin::cf::testing::Text;

// The length is passed explicitly, so zero bytes inside a binary plist survive. CFDataCreate
// copies the bytes, which lets callers pass a temporary string.
CFDataRef DataOf(const std::string& bytes) {
  return CFDataCreate(nullptr, reinterpret_cast<const UInt8*>(bytes.data()), static_cast<CFIndex>(bytes.size()));
}

std::string BytesOf(CFDataRef data) {
  return std::string(reinterpret_cast<const char*>(CFDataGetBytePtr(data)), static_cast<size_t>(CFDataGetLength(data)));
}

// A tree with every property-list type.
CFDictionaryRef MakeSample() {
  // -1099511627776 does not fit in 32 bits, so a path that narrows integers would fail the
  // comparison.
  const int64_t big = -(1ll << 40);
  // An exact power of two (1/8), so its decimal form in XML reads back as the same double.
  const double ratio = 0.125;
  const UInt8 raw[] = {0, 1, 2, 0xFF};
  Ref<CFNumberRef> number(CFNumberCreate(nullptr, kCFNumberSInt64Type, &big));
  Ref<CFNumberRef> real(CFNumberCreate(nullptr, kCFNumberDoubleType, &ratio));
  Ref<CFDataRef> data(CFDataCreate(nullptr, raw, sizeof raw));
  // Whole seconds, because XML property lists store dates without a fraction.
  Ref<CFDateRef> date(CFDateCreate(nullptr, 700000000.0));
  // Mixes a two-byte and a four-byte UTF-8 character with & and <, which XML has to escape.
  Ref<CFStringRef> text(MakeString("caf\xC3\xA9 & <tags> \xF0\x9F\x8E\xB5"));
  const void* items[] = {CFSTR("one"), kCFBooleanFalse};
  Ref<CFArrayRef> array(CFArrayCreate(nullptr, items, 2, &kCFTypeArrayCallBacks));
  Ref<CFMutableDictionaryRef> inner(
      CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
  CFDictionarySetValue(inner, CFSTR("array"), array);
  const void* keys[] = {CFSTR("CFBundleVersion"),
                        CFSTR("negative"),
                        CFSTR("ratio"),
                        CFSTR("raw"),
                        CFSTR("when"),
                        CFSTR("text"),
                        CFSTR("yes"),
                        CFSTR("inner")};
  // Values pair with keys by index, so both arrays must change together, along with the count of 8
  // below. "1.10" is a string on purpose: read as a number it would lose its final zero.
  const void* values[] = {CFSTR("1.10"), number.get(), real.get(),     data.get(),
                          date.get(),    text.get(),   kCFBooleanTrue, inner.get()};
  return CFDictionaryCreate(nullptr, keys, values, 8, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
}

// Gives each test a fresh folder, since googletest builds a new fixture object and runs SetUp and
// TearDown around every test.
class PropertyListFiles : public ::testing::Test {
protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char name[] = "/tmp/cf-plist-test-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    folder_ = name;
  }
  void TearDown() override { std::system(("rm -rf '" + folder_ + "'").c_str()); }

  void Write(const std::string& name, const std::string& bytes) {
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before the converter opens it.
    std::ofstream(folder_ + "/" + name, std::ios::binary) << bytes;
  }
  std::string Read(const std::string& name) {
    // A file that cannot be opened yields an empty string here, so the failure shows up later,
    // when the caller parses the bytes.
    std::ifstream file(folder_ + "/" + name, std::ios::binary);
    std::stringstream content;
    content << file.rdbuf();
    return content.str();
  }
  // Converts with libplist's own tool, which writes forms no code of ours produced.
  void Convert(const std::string& from, const std::string& to, const char* format) {
    const std::string command =
        std::string(PLISTUTIL_PATH) + " -i '" + folder_ + "/" + from + "' -o '" + folder_ + "/" + to + "' -f " + format;
    // A fatal assertion returns from this helper but not from the calling test, which carries on
    // and then reads a missing or incomplete output file.
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }

  std::string folder_;
};

TEST_F(PropertyListFiles, XMLAndBinaryRoundTripThroughTheReferenceTool) {
  Ref<CFDictionaryRef> sample(MakeSample());
  Ref<CFDataRef> xml(CFPropertyListCreateXMLData(nullptr, sample));
  ASSERT_NE(xml.get(), nullptr);
  Write("ours.xml", BytesOf(xml));
  Convert("ours.xml", "theirs.bin", "bin");
  // The XML is made from the converter's own binary, so it has passed through both of its formats
  // before our reader sees it.
  Convert("theirs.bin", "theirs.xml", "xml");

  for (const char* name : {"theirs.bin", "theirs.xml"}) {
    SCOPED_TRACE(name);
    Ref<CFDataRef> bytes(DataOf(Read(name)));
    CFPropertyListFormat format = 0;
    Ref<CFErrorRef> error;
    Ref<CFPropertyListRef> back(
        CFPropertyListCreateWithData(nullptr, bytes, kCFPropertyListImmutable, &format, error.out()));
    ASSERT_NE(back.get(), nullptr) << Describe(error);
    // The expected format follows from the file name: "theirs.bin" contains "bin" and must be
    // reported as binary, "theirs.xml" as XML. The reader gets no hint and has to tell them apart
    // from the bytes.
    EXPECT_EQ(format, std::string(name).find("bin") != std::string::npos ? kCFPropertyListBinaryFormat_v1_0
                                                                         : kCFPropertyListXMLFormat_v1_0);
    EXPECT_TRUE(CFEqual(back, sample)) << Describe(back);
  }

  // Our binary writer, read back by the tool and by us.
  Ref<CFDataRef> binary(CFPropertyListCreateData(nullptr, sample, kCFPropertyListBinaryFormat_v1_0, 0, nullptr));
  Write("ours.bin", BytesOf(binary));
  // The converter is what parses our binary here; our reader then checks the XML it produced.
  Convert("ours.bin", "from-ours.xml", "xml");
  Ref<CFDataRef> converted(DataOf(Read("from-ours.xml")));
  Ref<CFPropertyListRef> back(CFPropertyListCreateFromXMLData(nullptr, converted, kCFPropertyListImmutable, nullptr));
  EXPECT_TRUE(CFEqual(back, sample));
}

TEST_F(PropertyListFiles, HandWrittenXMLWithArrayRootAndIntegerExtremes) {
  // The first integer is INT64_MIN. Its magnitude, 9223372036854775808, is one above INT64_MAX, so
  // a parser that reads the digits as signed and negates afterwards would overflow.
  Write("hand.xml",
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<plist version=\"1.0\"><array>\n"
        "  <integer>-9223372036854775808</integer>\n"
        "  <string>x &amp; y</string>\n"
        "  <dict><key>k</key><real>2.5</real></dict>\n"
        "</array></plist>\n");
  for (const char* name : {"hand.xml", "hand.bin"}) {
    SCOPED_TRACE(name);
    // hand.bin is created on the second pass from the file written above. The call below must
    // accept both formats despite the XML in its name.
    if (std::string(name) == "hand.bin") Convert("hand.xml", "hand.bin", "bin");
    Ref<CFDataRef> bytes(DataOf(Read(name)));
    Ref<CFStringRef> error;
    Ref<CFPropertyListRef> root(CFPropertyListCreateFromXMLData(nullptr, bytes, kCFPropertyListImmutable, error.out()));
    ASSERT_NE(root.get(), nullptr) << Text(error);
    // The root comes back as an untyped reference, so its type is checked before the cast to an
    // array.
    ASSERT_EQ(CFGetTypeID(root), CFArrayGetTypeID());
    auto array = static_cast<CFArrayRef>(root.get());
    ASSERT_EQ(CFArrayGetCount(array), 3);
    int64_t smallest = 0;
    EXPECT_TRUE(
        CFNumberGetValue(static_cast<CFNumberRef>(CFArrayGetValueAtIndex(array, 0)), kCFNumberSInt64Type, &smallest));
    EXPECT_EQ(smallest, INT64_MIN);
    EXPECT_EQ(Text(static_cast<CFStringRef>(CFArrayGetValueAtIndex(array, 1))), "x & y");
    EXPECT_EQ(Describe(CFArrayGetValueAtIndex(array, 2)), "{ \"k\" = 2.5; }");
  }
}

// 18446744073709551615 is 2^64 - 1, whose 64 bits equal those of -1. Reading both side by side
// shows whether the sign is kept apart from the bits.
TEST(PropertyListTest, UnsignedIntegersAboveTheSignedRangeKeepTheirValue) {
  Ref<CFDataRef> xml(
      DataOf("<plist><array><integer>18446744073709551615</integer><integer>-1</integer></array></plist>"));
  Ref<CFPropertyListRef> root(CFPropertyListCreateFromXMLData(nullptr, xml, kCFPropertyListImmutable, nullptr));
  ASSERT_NE(root.get(), nullptr);
  auto array = static_cast<CFArrayRef>(root.get());
  EXPECT_EQ(Describe(CFArrayGetValueAtIndex(array, 0)), "18446744073709551615");
  EXPECT_EQ(Describe(CFArrayGetValueAtIndex(array, 1)), "-1");
  int64_t clipped = 0;
  // The value has no signed 64-bit equivalent, so the conversion must report failure.
  EXPECT_FALSE(
      CFNumberGetValue(static_cast<CFNumberRef>(CFArrayGetValueAtIndex(array, 0)), kCFNumberSInt64Type, &clipped));
  // The writer cannot keep such a value apart from -1, so it refuses it.
  EXPECT_EQ(CFPropertyListCreateXMLData(nullptr, root), nullptr);
}

TEST(PropertyListTest, MalformedInputGivesNullAndAnError) {
  std::string deep = "<plist>";
  // Ten levels past the limit, with matching closing tags, so that depth is the one thing wrong
  // with this input.
  for (int i = 0; i < kCFPropertyListMaxDepth + 10; ++i) deep += "<array>";
  for (int i = 0; i < kCFPropertyListMaxDepth + 10; ++i) deep += "</array>";
  deep += "</plist>";
  // The bytes are std::string so that a case can state its length: the truncated binary is 11
  // bytes, the 8-byte header and 3 more. The 40 bytes of 0xFF are enough to fill the format's
  // 32-byte trailer.
  const struct {
    const char* why;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"not XML", "hello world"},
      {"unclosed", "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>a</key><string>b"},
      {"truncated binary", std::string("bplist00\xd1\x01\x02", 11)},
      {"binary header only", "bplist00"},
      {"binary with garbage trailer", std::string("bplist00") + std::string(40, '\xff')},
      {"escaped NUL", "<plist><string>a&#0;b</string></plist>"},
      {"invalid UTF-8 string", "<plist><string>\xff\xfe</string></plist>"},
      {"too deep", deep},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Ref<CFDataRef> data(DataOf(c.bytes));
    Ref<CFStringRef> error_string;
    // The older call reports errors as a string and the newer one as a CFError with a code; both
    // must reject the same bytes.
    EXPECT_EQ(CFPropertyListCreateFromXMLData(nullptr, data, kCFPropertyListImmutable, error_string.out()), nullptr);
    EXPECT_NE(error_string.get(), nullptr);
    Ref<CFErrorRef> error;
    EXPECT_EQ(CFPropertyListCreateWithData(nullptr, data, 0, nullptr, error.out()), nullptr);
    EXPECT_EQ(CFErrorGetCode(error), kCFPropertyListReadCorruptError);
  }
  EXPECT_EQ(CFPropertyListCreateFromXMLData(nullptr, nullptr, 0, nullptr), nullptr);
}

TEST(PropertyListTest, OnlyPropertyListValuesAreWritten) {
  Ref<CFURLRef> url(CFURLCreateWithString(nullptr, CFSTR("file:///x"), nullptr));
  const int one = 1;
  Ref<CFNumberRef> number_key(CFNumberCreate(nullptr, kCFNumberIntType, &one));
  // The standard key callbacks accept any CF object, so this is a valid dictionary that still
  // cannot be a property list, whose keys must be strings.
  const void* bad_keys[] = {number_key.get()};
  const void* values[] = {CFSTR("v")};
  Ref<CFDictionaryRef> number_keyed(CFDictionaryCreate(nullptr, bad_keys, values, 1, &kCFTypeDictionaryKeyCallBacks,
                                                       &kCFTypeDictionaryValueCallBacks));
  const void* url_values[] = {url.get()};
  const void* keys[] = {CFSTR("k")};
  Ref<CFDictionaryRef> url_valued(CFDictionaryCreate(nullptr, keys, url_values, 1, &kCFTypeDictionaryKeyCallBacks,
                                                     &kCFTypeDictionaryValueCallBacks));
  // The casts give the braced list a single element type, which the range-for needs to deduce it.
  // The nested cases make sure that the check looks inside containers, and null is refused too.
  for (CFTypeRef value : {static_cast<CFTypeRef>(url.get()), static_cast<CFTypeRef>(number_keyed.get()),
                          static_cast<CFTypeRef>(url_valued.get()), static_cast<CFTypeRef>(nullptr)}) {
    EXPECT_EQ(CFPropertyListCreateXMLData(nullptr, value), nullptr);
    EXPECT_FALSE(CFPropertyListIsValid(value, kCFPropertyListXMLFormat_v1_0));
    Ref<CFErrorRef> error;
    EXPECT_EQ(CFPropertyListCreateData(nullptr, value, kCFPropertyListBinaryFormat_v1_0, 0, error.out()), nullptr);
    EXPECT_NE(error.get(), nullptr);
  }
  // A scalar root is a property list of its own.
  Ref<CFDataRef> xml(CFPropertyListCreateXMLData(nullptr, CFSTR("alone")));
  EXPECT_NE(BytesOf(xml).find("<string>alone</string>"), std::string::npos);
}

TEST(PropertyListTest, MutabilityOptionDecidesWhatCanChange) {
  Ref<CFDictionaryRef> sample(MakeSample());
  Ref<CFDataRef> xml(CFPropertyListCreateXMLData(nullptr, sample));
  Ref<CFPropertyListRef> frozen(CFPropertyListCreateFromXMLData(nullptr, xml, kCFPropertyListImmutable, nullptr));
  auto frozen_dict = const_cast<CFMutableDictionaryRef>(static_cast<CFDictionaryRef>(frozen.get()));
  // The const_cast changes the static type alone; the object is still immutable, and the call must
  // leave it unchanged.
  CFDictionarySetValue(frozen_dict, CFSTR("added"), kCFBooleanTrue);
  EXPECT_FALSE(CFDictionaryContainsKey(frozen_dict, CFSTR("added")));

  Ref<CFPropertyListRef> open(CFPropertyListCreateFromXMLData(nullptr, xml, kCFPropertyListMutableContainers, nullptr));
  auto open_dict = const_cast<CFMutableDictionaryRef>(static_cast<CFDictionaryRef>(open.get()));
  CFDictionarySetValue(open_dict, CFSTR("added"), kCFBooleanTrue);
  EXPECT_TRUE(CFDictionaryContainsKey(open_dict, CFSTR("added")));
  // Changing the nested dictionary shows that the option applies below the root as well.
  auto inner =
      const_cast<CFMutableDictionaryRef>(static_cast<CFDictionaryRef>(CFDictionaryGetValue(open_dict, CFSTR("inner"))));
  CFDictionaryRemoveAllValues(inner);
  EXPECT_EQ(CFDictionaryGetCount(inner), 0);

  Ref<CFPropertyListRef> copy(CFPropertyListCreateDeepCopy(nullptr, sample, kCFPropertyListImmutable));
  EXPECT_TRUE(CFEqual(copy, sample));
}

}  // namespace
