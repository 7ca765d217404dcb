// The helper's metadata: the property lists in its executable and the systemd units agree
// on its label and service name.
#include "helper/LVADHelperInfo.h"
#include "lib/xpc/LVADHelperProtocol.h"
#include "tools/process/FileText.h"

#include <gtest/gtest.h>

#include <CoreFoundation/CoreFoundation.h>

#include <elf.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

namespace {

using pelkin::process::ReadWholeFile;

// The contents of a named section of a 64-bit ELF file, or "" when it has none.
std::string Section(const std::string& image, const char* name) {
  if (image.size() < sizeof(Elf64_Ehdr)) return "";
  Elf64_Ehdr header;
  // The headers are copied out with memcpy because the bytes of a string need not be aligned for
  // an ELF structure.
  std::memcpy(&header, image.data(), sizeof header);
  auto sectionAt = [&](size_t index) {
    Elf64_Shdr section{};
    size_t at = header.e_shoff + index * sizeof(Elf64_Shdr);
    // A section header that would run past the end of the image stays all zero instead of being
    // read.
    if (at + sizeof section <= image.size()) std::memcpy(&section, image.data() + at, sizeof section);
    return section;
  };
  Elf64_Shdr names = sectionAt(header.e_shstrndx);
  for (size_t i = 0; i < header.e_shnum; ++i) {
    Elf64_Shdr section = sectionAt(i);
    // The name must start inside the image; strcmp then stops at the string's own terminator at
    // the latest, even if the file ends in the middle of a name.
    if (names.sh_offset + section.sh_name >= image.size()) continue;
    if (std::strcmp(image.data() + names.sh_offset + section.sh_name, name) == 0 &&
        section.sh_offset + section.sh_size <= image.size()) {
      // The length comes from the section header, so NUL bytes in the section are kept and count
      // in a comparison.
      return image.substr(section.sh_offset, section.sh_size);
    }
  }
  return "";
}

// The caller owns the dictionary and must CFRelease it. Text that does not parse, or whose top
// level is not a dictionary, gives nullptr.
CFDictionaryRef ParsePlist(const char* text) {
  CFDataRef data = CFDataCreate(nullptr, reinterpret_cast<const UInt8*>(text), static_cast<CFIndex>(std::strlen(text)));
  CFPropertyListRef plist = CFPropertyListCreateWithData(nullptr, data, 0, nullptr, nullptr);
  CFRelease(data);
  return plist != nullptr && CFGetTypeID(plist) == CFDictionaryGetTypeID() ? static_cast<CFDictionaryRef>(plist)
                                                                           : nullptr;
}

// A missing value and one that is not a string both give "", so a wrong entry fails the comparison
// in the test instead of crashing it.
std::string Text(CFTypeRef value) {
  char buffer[256] = {};
  if (value == nullptr || CFGetTypeID(value) != CFStringGetTypeID()) return "";
  CFStringGetCString(static_cast<CFStringRef>(value), buffer, sizeof buffer, kCFStringEncodingUTF8);
  return buffer;
}

// The value is borrowed: it is not retained, so it must not be released and is good only while the
// dictionary lives.
CFTypeRef Get(CFDictionaryRef dictionary, const char* key) {
  CFStringRef name = CFStringCreateWithCString(nullptr, key, kCFStringEncodingUTF8);
  CFTypeRef value = CFDictionaryGetValue(dictionary, name);
  CFRelease(name);
  return value;
}

TEST(HelperMetadata, PropertyListsNameTheService) {
  CFDictionaryRef launchd = ParsePlist(kVADHelperLaunchdPlist);
  ASSERT_NE(launchd, nullptr);
  EXPECT_EQ(Text(Get(launchd, "Label")), kVADHelperServiceName);
  CFTypeRef services = Get(launchd, "MachServices");
  // These two checks end the test early, since the cast below needs a real dictionary.
  ASSERT_NE(services, nullptr);
  ASSERT_EQ(CFGetTypeID(services), CFDictionaryGetTypeID());
  // This compares pointers, which works because kCFBooleanTrue is a single shared object; a number
  // 1 in the list would not match.
  EXPECT_EQ(Get(static_cast<CFDictionaryRef>(services), kVADHelperServiceName), kCFBooleanTrue);
  CFRelease(launchd);

  CFDictionaryRef info = ParsePlist(kVADHelperInfoPlist);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(Text(Get(info, "CFBundleIdentifier")), kVADHelperServiceName);
  EXPECT_EQ(Text(Get(info, "CFBundleVersion")), kVADHelperVersion);
  EXPECT_EQ(Text(Get(info, "CFBundleName")), "PelkinESVadhelper");
  EXPECT_EQ(Text(Get(info, "CFBundleInfoDictionaryVersion")), "6.0");
  CFRelease(info);
}

TEST(HelperMetadata, TheExecutableCarriesBothLists) {
  std::string image = ReadWholeFile(HELPER_PATH);
  ASSERT_FALSE(image.empty());
  // The + 1 takes in the terminating NUL, so the section must hold the whole literal and nothing
  // after it, not even padding.
  EXPECT_EQ(Section(image, ".pelkin.launchd_plist"),
            std::string(kVADHelperLaunchdPlist, std::strlen(kVADHelperLaunchdPlist) + 1));
  EXPECT_EQ(Section(image, ".pelkin.info_plist"),
            std::string(kVADHelperInfoPlist, std::strlen(kVADHelperInfoPlist) + 1));
}

TEST(HelperMetadata, UnitsCarryTheServiceName) {
  std::string folder = std::string(PACKAGING_DIR) + "/";
  std::string socket = ReadWholeFile(folder + kVADHelperServiceName + ".socket");
  std::string service = ReadWholeFile(folder + kVADHelperServiceName + ".service");
  ASSERT_FALSE(socket.empty());
  ASSERT_FALSE(service.empty());
  // The newline closes the match, so a longer name that merely begins with the service name does
  // not pass.
  EXPECT_NE(socket.find(std::string("ListenSequentialPacket=/run/pelkines/xpc/") + kVADHelperServiceName + "\n"),
            std::string::npos);
  EXPECT_NE(service.find("Type=notify\n"), std::string::npos);
  EXPECT_NE(service.find(std::string("ExecStart=/usr/libexec/pelkines/") + kVADHelperProgramName + "\n"),
            std::string::npos);
  EXPECT_NE(service.find(std::string("Requires=") + kVADHelperServiceName + ".socket\n"), std::string::npos);
}

}  // namespace
