// The built bundle as the audio server finds it: its property list, its icon, and a shared
// object that shows nothing but its entry points.
#include "driver/tests/LVADTestDriver.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

CFBundleRef LVADTestBundle();

namespace {

const std::string kBundle = PELKIN_TEST_BUNDLE_DIR;

// The key is created here and so released here; the value is borrowed from the bundle and must not
// be released. A missing value or one that is not a string gives "<missing>", which makes the
// comparison fail with a readable text.
std::string InfoString(const char* key) {
  CFStringRef name = CFStringCreateWithCString(nullptr, key, kCFStringEncodingUTF8);
  auto value = static_cast<CFStringRef>(CFBundleGetValueForInfoDictionaryKey(LVADTestBundle(), name));
  CFRelease(name);
  return value != nullptr && CFGetTypeID(value) == CFStringGetTypeID() ? LVADTestText(value) : "<missing>";
}

TEST(BundleTest, PropertyListNamesTheFactoryForThePlugInType) {
  ASSERT_NE(LVADTestBundle(), nullptr);
  EXPECT_EQ(InfoString("CFBundleIdentifier"), PELKIN_TEST_BUNDLE_ID);
  EXPECT_EQ(InfoString("CFBundleVersion"), PELKIN_TEST_VERSION);
  EXPECT_EQ(InfoString("CFBundleExecutable"), "PelkinESVirtualAudioDevice");
  auto types =
      static_cast<CFDictionaryRef>(CFBundleGetValueForInfoDictionaryKey(LVADTestBundle(), CFSTR("CFPlugInTypes")));
  auto factories =
      static_cast<CFDictionaryRef>(CFBundleGetValueForInfoDictionaryKey(LVADTestBundle(), CFSTR("CFPlugInFactories")));
  ASSERT_NE(types, nullptr);
  ASSERT_NE(factories, nullptr);
  // With one type and one factory there is nothing else to choose from. The checks below follow
  // the chain: type id, to its array of factory ids, to the name of the function that id maps to.
  EXPECT_EQ(CFDictionaryGetCount(types), 1);
  EXPECT_EQ(CFDictionaryGetCount(factories), 1);
  auto ids = static_cast<CFArrayRef>(CFDictionaryGetValue(types, CFSTR("443ABAB8-E7B3-491A-B985-BEB9187030DB")));
  ASSERT_NE(ids, nullptr);
  ASSERT_EQ(CFArrayGetCount(ids), 1);
  auto name = static_cast<CFStringRef>(CFDictionaryGetValue(factories, CFArrayGetValueAtIndex(ids, 0)));
  EXPECT_EQ(LVADTestText(name), "LVirtualAudioDevice_Create");
  // The loaded driver finds its own bundle by that identifier.
  ASSERT_NE(LVADTestFactory(), nullptr);
  EXPECT_NE(CFBundleGetBundleWithIdentifier(CFSTR(PELKIN_TEST_BUNDLE_ID)), nullptr);
}

// Reads a big-endian number, so bytes 00 00 01 00 give 256. The uint8_t cast comes first because a
// signed char 0x89 would otherwise widen to 0xFFFFFF89. The caller makes sure that at + 3 is
// inside the string.
uint32_t BE32(const std::string& bytes, std::size_t at) {
  return (uint32_t(uint8_t(bytes[at])) << 24) | (uint32_t(uint8_t(bytes[at + 1])) << 16) |
         (uint32_t(uint8_t(bytes[at + 2])) << 8) | uint32_t(uint8_t(bytes[at + 3]));
}

TEST(BundleTest, IconIsAnIcnsFileHoldingThePNG) {
  std::ifstream in(kBundle + "/Contents/Resources/DeviceIcon.icns", std::ios::binary);
  ASSERT_TRUE(in);
  const std::string icns((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Two 8-byte headers and the 8-byte PNG signature must be there before the fixed offsets below
  // are read.
  ASSERT_GT(icns.size(), 16u + 8u);
  EXPECT_EQ(icns.substr(0, 4), "icns");
  EXPECT_EQ(BE32(icns, 4), icns.size());
  EXPECT_EQ(icns.substr(8, 4), "ic08");  // 256 x 256 PNG
  // Each length counts its own header. In a file of 1000 bytes the first says 1000 and this one
  // 992, so the single element fills the file.
  EXPECT_EQ(BE32(icns, 12), icns.size() - 8);
  EXPECT_EQ(icns.substr(16, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  std::ifstream png(PELKIN_TEST_ICON_SOURCE, std::ios::binary);
  const std::string source((std::istreambuf_iterator<char>(png)), std::istreambuf_iterator<char>());
  EXPECT_EQ(icns.substr(16), source);
}

TEST(BundleTest, SharedObjectExportsOnlyItsEntryPoints) {
  const std::string command =
      std::string(PELKIN_TEST_NM) + " -D --defined-only " + kBundle + "/Contents/MacOS/PelkinESVirtualAudioDevice";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::set<std::string> symbols;
  char line[1024];
  while (fgets(line, sizeof(line), pipe) != nullptr) {
    std::istringstream fields(line);
    std::string address, type, name;
    fields >> address >> type >> name;
    // The only word after the type letter is then in type, so it is moved to name.
    if (name.empty()) {  // an undefined-address line has two fields
      name = type;
    }
    // The version node the script defines is not a symbol of the code.
    if (type == "A") continue;
    symbols.insert(name);
  }
  // Checked before the symbols are compared, so that a failed nm is not taken for a library
  // without exports.
  ASSERT_EQ(pclose(pipe), 0);
  const std::set<std::string> expected = {"LVirtualAudioDevice_Create", "LVADPluginConnectToXPCService",
                                          "LVADPluginConnectToApp",     "LVADServerIsConnectionValid",
                                          "LVADSendAudioData",          "LVADSendVolumeChanged"};
  // Set equality works both ways: an extra export fails the test, and so does a missing one.
  EXPECT_EQ(symbols, expected);
}

}  // namespace
