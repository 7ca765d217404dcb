// LPlist over files it did not write: a Debian package's property list, the binary form that
// libplist's own tool makes of it, and lists written by hand; refusals keep what was held.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "tools/process/TempFolder.h"
#include "lib/settings/LPlist.h"

namespace {

using pelkin::process::TempFolder;

// Seven top-level keys, covering string, integer, real, boolean, empty string, array and
// dictionary; the tests' size of 7 does not count Inner. Inner's text has two-byte UTF-8
// characters at both ends, and its hex escapes stop correctly because 't' is not a hexadecimal
// digit.
const char kDictionaryXML[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
    "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\"><dict>\n"
    "  <key>ProductVersion</key><string>14.6.1</string>\n"
    "  <key>Count</key><integer>42</integer>\n"
    "  <key>Ratio</key><real>0.25</real>\n"
    "  <key>Enabled</key><true/>\n"
    "  <key>Empty</key><string></string>\n"
    "  <key>List</key><array><string>a</string><integer>1</integer><false/></array>\n"
    "  <key>Nested</key><dict><key>Inner</key><string>\xC3\xA9t\xC3\xA9</string></dict>\n"
    "</dict></plist>\n";

// A well-formed list with the wrong root, so its refusal comes from the root type check and not
// from the parser.
const char kArrayXML[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<plist version=\"1.0\"><array><string>x</string></array></plist>\n";

// Gives a missing key and a value of another type different marker texts, so a failed comparison
// shows which of the two happened.
std::string Text(const LPlist& plist, const char* key) {
  const void* value = nullptr;
  if (!plist.GetValue(key, value)) return "<absent>";
  LStringLongTemplate<char> text;
  if (!LPlist::ConvertFromValue(text, value)) return "<not a string>";
  return text.GetString();
}

// The command goes through the shell, which is why the callers put their paths in single quotes.
// Only exit status 0 counts as success.
bool RunTool(const std::string& commandLine) { return std::system(commandLine.c_str()) == 0; }

TEST(LPlistRead, ReadsAListWrittenByADebianPackage) {
  std::ifstream probe(CMAKE_APPLE_INFO_PLIST);
  // A machine without the package skips the test, since its absence says nothing about LPlist.
  if (!probe) GTEST_SKIP() << "cmake-data's AppleInfo.plist is not installed";
  LPlist plist;
  ASSERT_TRUE(plist.CreateFromFile(CMAKE_APPLE_INFO_PLIST));
  // The count belongs to the installed file, so a package that adds or drops a key changes it.
  EXPECT_EQ(plist.GetSize(), 14u);
  EXPECT_EQ(Text(plist, "CFBundleInfoDictionaryVersion"), "6.0");
  EXPECT_EQ(Text(plist, "CFBundlePackageType"), "APPL");
  EXPECT_EQ(Text(plist, "CFBundleSignature"), "????");
  const void* mapped = nullptr;
  ASSERT_TRUE(plist.GetValue("CSResourcesFileMapped", mapped));
  // Starts as the opposite of the expected value, so the check below proves that the conversion
  // wrote to it.
  bool flag = false;
  EXPECT_TRUE(LPlist::ConvertFromValue(flag, mapped));
  EXPECT_TRUE(flag);
}

TEST(LPlistRead, ReadsTheBinaryFormThatPlistutilMakes) {
  TempFolder temp;
  temp.WriteFile("in.plist", kDictionaryXML);
  ASSERT_TRUE(RunTool(std::string(PLISTUTIL_PATH) + " -i '" + (temp / "in.plist") + "' -o '" + (temp / "bin.plist") +
                      "' -f bin"));
  std::ifstream bin(temp / "bin.plist", std::ios::binary);
  char magic[6] = {};
  bin.read(magic, 6);
  // Confirms that the tool really wrote the binary form. Had it written XML, the checks below
  // would pass without testing the binary reader.
  ASSERT_EQ(std::string(magic, 6), "bplist");

  LPlist plist;
  ASSERT_TRUE(plist.CreateFromFile((temp / "bin.plist").c_str()));
  EXPECT_EQ(plist.GetSize(), 7u);
  EXPECT_EQ(Text(plist, "ProductVersion"), "14.6.1");
  const void* value = nullptr;
  ASSERT_TRUE(plist.GetValue("Count", value));
  int count = 0;
  EXPECT_TRUE(LPlist::ConvertFromValue(count, value));
  EXPECT_EQ(count, 42);
  ASSERT_TRUE(plist.GetValue("Nested", value));
  LPlist nested;
  // nested receives its own copy of the inner dictionary, and the lookup below then works on it as
  // on any other holder.
  ASSERT_TRUE(LPlist::ConvertFromValue(nested, value));
  EXPECT_EQ(Text(nested, "Inner"), "\xC3\xA9t\xC3\xA9");
}

TEST(LPlistRead, RefusesWhatIsNoDictionaryAndKeepsThePreviousOne) {
  TempFolder temp;
  temp.WriteFile("dict.plist", kDictionaryXML);
  temp.WriteFile("array.plist", kArrayXML);
  // The first 200 bytes end inside the opening tag of the first string value, just after the
  // ProductVersion key, so the dictionary is never closed.
  temp.WriteFile("broken.plist", std::string(kDictionaryXML).substr(0, 200));
  temp.WriteFile("empty.plist", "");
  temp.WriteFile("string.plist", "<?xml version=\"1.0\"?><plist version=\"1.0\"><string>x</string></plist>");
  temp.MakeFolder("folder.plist");

  LPlist plist;
  ASSERT_TRUE(plist.CreateFromFile((temp / "dict.plist").c_str()));
  // The last name is never created, and folder.plist exists but is no file. Checking both the size
  // and one value after each refusal shows that the held dictionary was neither emptied nor
  // swapped.
  for (const char* name :
       {"array.plist", "broken.plist", "empty.plist", "string.plist", "folder.plist", "missing.plist"}) {
    EXPECT_FALSE(plist.CreateFromFile((temp / name).c_str())) << name;
    EXPECT_EQ(plist.GetSize(), 7u) << name;
    EXPECT_EQ(Text(plist, "ProductVersion"), "14.6.1") << name;
  }
  // Empty and null paths get no URL, so these two fail before anything is read.
  EXPECT_FALSE(plist.CreateFromFile(""));
  EXPECT_FALSE(plist.CreateFromFile(nullptr));
  EXPECT_EQ(plist.GetSize(), 7u);

  // A fresh holder that refuses a file stays empty and answers safely.
  LPlist fresh;
  EXPECT_FALSE(fresh.CreateFromFile((temp / "array.plist").c_str()));
  EXPECT_EQ(fresh.GetSize(), 0u);
  EXPECT_FALSE(fresh.TestKeyExists("x"));
  // With no dictionary held, the write gives up before it looks at the path.
  EXPECT_FALSE(fresh.WriteToFile((temp / "out.plist").c_str()));
}

TEST(LPlistRead, PathsThatNeedEscapingInAURLStillNameTheirFile) {
  TempFolder temp;
  // Each name would go wrong if pasted into a URL unescaped. In a#b.plist, for instance, the '#'
  // would start a fragment and leave a file called a.
  for (const char* name : {"with space.plist", "100%.plist", "a#b.plist", "\xC3\xA9.plist"}) {
    temp.WriteFile(name, kDictionaryXML);
    LPlist plist;
    EXPECT_TRUE(plist.CreateFromFile((temp / name).c_str())) << name;
    EXPECT_EQ(Text(plist, "ProductVersion"), "14.6.1") << name;
  }
}

TEST(LPlistQuery, KeysValuesAndArrays) {
  TempFolder temp;
  temp.WriteFile("dict.plist", kDictionaryXML);
  LPlist plist;
  ASSERT_TRUE(plist.CreateFromFile((temp / "dict.plist").c_str()));
  EXPECT_TRUE(plist.TestKeyExists("Count"));
  // Keys compare with case, unlike the names and keys of the INI profiles.
  EXPECT_FALSE(plist.TestKeyExists("count"));

  // 99 is a marker that no array here has as its length. It is set again before the two refusals,
  // so finding it afterwards proves that neither a string value nor a missing key wrote to count.
  unsigned long count = 99;
  EXPECT_TRUE(plist.GetValueArraySize("List", count));
  EXPECT_EQ(count, 3u);
  count = 99;
  EXPECT_FALSE(plist.GetValueArraySize("ProductVersion", count));
  EXPECT_FALSE(plist.GetValueArraySize("Missing", count));
  EXPECT_EQ(count, 99u);

  const void* probe = nullptr;
  // The probe is a new object with the same text as the stored one, so a match shows comparison by
  // content, not by address.
  ASSERT_TRUE(LPlist::ConvertToValue("14.6.1", probe));
  EXPECT_TRUE(plist.TestValueExists(probe));
  CFRelease(probe);
  ASSERT_TRUE(LPlist::ConvertToValue("nowhere", probe));
  EXPECT_FALSE(plist.TestValueExists(probe));
  CFRelease(probe);

  plist.RemoveValue("Count");
  EXPECT_FALSE(plist.TestKeyExists("Count"));
  EXPECT_EQ(plist.GetSize(), 6u);
  // Removing an absent key does nothing, and the size stays at 6.
  plist.RemoveValue("Count");
  EXPECT_EQ(plist.GetSize(), 6u);
  plist.RemoveAllValues();
  EXPECT_EQ(plist.GetSize(), 0u);
}

TEST(LPlistConvert, ScalarsAndTextRoundTripAndWrongTypesAreRefused) {
  const void* yes = nullptr;
  const void* number = nullptr;
  const void* real = nullptr;
  const void* text = nullptr;
  const void* empty = nullptr;
  ASSERT_TRUE(LPlist::ConvertToValue(true, yes));
  ASSERT_TRUE(LPlist::ConvertToValue(-7, number));
  ASSERT_TRUE(LPlist::ConvertToValue(2.5f, real));
  ASSERT_TRUE(LPlist::ConvertToValue(LStringLongTemplate<char>("\xE2\x82\xAC 5"), text));
  // Null text still makes a value, an empty string, which the buffer check further down uses.
  ASSERT_TRUE(LPlist::ConvertToValue(static_cast<const char*>(nullptr), empty));

  bool b = false;
  int i = 0;
  float f = 0;
  EXPECT_TRUE(LPlist::ConvertFromValue(b, yes));
  EXPECT_TRUE(b);
  EXPECT_TRUE(LPlist::ConvertFromValue(i, number));
  EXPECT_EQ(i, -7);
  EXPECT_TRUE(LPlist::ConvertFromValue(f, real));
  EXPECT_EQ(f, 2.5f);
  // The stored 2.5 loses its fraction and reads as 2, yet the call still succeeds.
  EXPECT_TRUE(LPlist::ConvertFromValue(i, real));  // a number reads as either
  EXPECT_EQ(i, 2);
  EXPECT_TRUE(LPlist::ConvertFromValue(f, number));
  EXPECT_EQ(f, -7.0f);

  // Another type leaves the target untouched.
  i = 123;
  EXPECT_FALSE(LPlist::ConvertFromValue(i, yes));
  EXPECT_EQ(i, 123);
  b = false;
  // The number is -7, which would turn b true if nonzero numbers were accepted as booleans.
  EXPECT_FALSE(LPlist::ConvertFromValue(b, number));
  EXPECT_FALSE(b);
  LStringLongTemplate<char> s("kept");
  EXPECT_FALSE(LPlist::ConvertFromValue(s, number));
  EXPECT_STREQ(s.GetString(), "kept");
  char buffer[LPlist::kDefaultTextSize] = "kept";
  // The array decays to a pointer here, so this is the overload that assumes kDefaultTextSize
  // bytes, the size buffer was declared with.
  EXPECT_FALSE(LPlist::ConvertFromValue(buffer, yes));
  EXPECT_STREQ(buffer, "kept");
  LPlist dictionary;
  EXPECT_FALSE(LPlist::ConvertFromValue(dictionary, text));
  const void* none = nullptr;
  // A null value is refused like one of the wrong type, so an unset pointer can be passed in.
  EXPECT_FALSE(LPlist::ConvertFromValue(i, none));

  EXPECT_TRUE(LPlist::ConvertFromValue(s, text));
  EXPECT_STREQ(s.GetString(), "\xE2\x82\xAC 5");
  EXPECT_TRUE(LPlist::ConvertFromValue(buffer, text));
  EXPECT_STREQ(buffer, "\xE2\x82\xAC 5");
  // An empty string writes one terminator.
  std::memset(buffer, 'x', sizeof buffer);
  EXPECT_TRUE(LPlist::ConvertFromValue(buffer, empty));
  EXPECT_EQ(buffer[0], 0);
  // The 'x' left in the second byte shows that the rest of the buffer is not padded with zeros.
  EXPECT_EQ(buffer[1], 'x');
  // A buffer too small for the text gets whole characters only.
  char small[4];
  // The euro sign takes three bytes and the terminator the fourth, so the blank and the 5 are
  // dropped.
  EXPECT_TRUE(LPlist::ConvertFromValue(small, sizeof small, text));
  EXPECT_STREQ(small, "\xE2\x82\xAC");

  // Each ConvertToValue above gave the test one reference, the boolean constant included, so all
  // five are released here.
  for (const void* v : {yes, number, real, text, empty}) CFRelease(v);
}

TEST(LPlistWrite, WritesXMLThatPlistutilAndAnotherHolderRead) {
  TempFolder temp;
  LPlist source;
  // The type callbacks make the dictionary retain its entries and compare keys by content.
  // LPlist's mutable copy inherits them, and needs them: its lookups build a new key string each
  // time, which would not match by address.
  CFMutableDictionaryRef start = CFDictionaryCreateMutable(kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks,
                                                           &kCFTypeDictionaryValueCallBacks);
  CFDictionaryRef startRef = start;
  ASSERT_TRUE(source.CreateFromDictionary(startRef));
  // source holds a copy of its own by now, so the original can go.
  CFRelease(start);
  const void* value = nullptr;
  // Quotes, angle brackets and the ampersand have a meaning in XML, so this name comes back intact
  // only if writing escapes what it must.
  ASSERT_TRUE(LPlist::ConvertToValue("Grand \"Caf\xC3\xA9\" <&>", value));
  ASSERT_TRUE(source.SetValue("Name", value));
  // The dictionary has retained the value, so the test drops the reference it got from
  // ConvertToValue. This also frees the variable for the next value.
  CFRelease(value);
  ASSERT_TRUE(LPlist::ConvertToValue(1024, value));
  ASSERT_TRUE(source.SetValue("Size", value));
  CFRelease(value);
  // inner takes a snapshot of the two entries made so far. Storing a copy of that under Copy, and
  // not source's own dictionary, keeps the list from containing itself, which could not be written
  // out.
  LPlist inner;
  CFDictionaryRef held = source.GetDictionary();
  ASSERT_TRUE(inner.CreateFromDictionary(held));
  ASSERT_TRUE(LPlist::ConvertToValue(inner, value));
  ASSERT_TRUE(source.SetValue("Copy", value));
  CFRelease(value);

  const std::string path = temp / "out.plist";
  ASSERT_TRUE(source.WriteToFile(path.c_str()));
  // The parent folders do not exist, so the write itself fails although there is a dictionary to
  // write.
  EXPECT_FALSE(source.WriteToFile((temp / "no/such/folder/x.plist").c_str()));

  // libplist's tool reads what was written and gives it back in its own binary form.
  ASSERT_TRUE(RunTool(std::string(PLISTUTIL_PATH) + " -i '" + path + "' -o '" + (temp / "out.bin") + "' -f bin"));
  LPlist reread;
  ASSERT_TRUE(reread.CreateFromFile((temp / "out.bin").c_str()));
  // Name, Size and Copy. The nested copy was made before Copy was added, so it has only 2 entries.
  EXPECT_EQ(reread.GetSize(), 3u);
  EXPECT_EQ(Text(reread, "Name"), "Grand \"Caf\xC3\xA9\" <&>");
  // From here value is borrowed from the holder, so unlike the values made above it is not
  // released.
  ASSERT_TRUE(reread.GetValue("Copy", value));
  LPlist copy;
  ASSERT_TRUE(LPlist::ConvertFromValue(copy, value));
  EXPECT_EQ(copy.GetSize(), 2u);
  EXPECT_EQ(Text(copy, "Name"), "Grand \"Caf\xC3\xA9\" <&>");
  ASSERT_TRUE(copy.GetValue("Size", value));
  int size = 0;
  EXPECT_TRUE(LPlist::ConvertFromValue(size, value));
  EXPECT_EQ(size, 1024);
}

}  // namespace
