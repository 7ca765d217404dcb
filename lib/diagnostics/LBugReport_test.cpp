/*
 * Checks how the web address of a bug report is built and reaches the desktop's opener, from the
 * percent encoding of single bytes through the address layout, the machine figures and the GPU
 * names up to one call that runs the whole path. The GPU and opener tests build their surroundings
 * in a temporary folder: device files, an ID database, a shell script as the opener. The opener
 * tests change environment variables of the whole process, so TearDown has to undo this before the
 * next test. The running machine's figures can't be known beforehand, so there the form of the
 * text is checked.
 */
#include "lib/diagnostics/LBugReport.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "lib/core/LFile.h"
#include "lib/diagnostics/testdata/LDiagnosticsTestSupport.h"
#include "lib/settings/LSettings.h"

namespace {

std::string Encode(const std::string& text, size_t capacity = kLBugReportTextSize - 1) {
  // The capacity leaves out the terminator, hence the extra byte. The fill of 'x' makes sure that
  // the terminator comes from the encoder and not from a zeroed buffer.
  std::vector<char> out(capacity + 1, 'x');
  LDebugPercentEncode(text.c_str(), out.data(), capacity);
  return out.data();
}

TEST(LBugReportTest, PercentEncoding) {
  // "a b" encodes to four characters, so a capacity of 4 holds it whole and 3 leaves half an
  // escape. The two-byte UTF-8 letter must give one escape per byte, with upper-case digits.
  struct Case {
    std::string text;
    size_t capacity;
    std::string expected;
  } cases[] = {
      {"a b&c", 100, "a%20b%26c"},
      {"~x!", 100, "~x!"},
      {"AZaz09-._", 100, "AZaz09-._"},
      {"\xC3\xBC/?=#%+", 100, "%C3%BC%2F%3F%3D%23%25%2B"},
      {"a b", 4, "a%20"},
      {"a b", 3, "a%2"},  // cut byte by byte
      {"", 10, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Encode(c.text, c.capacity), c.expected) << c.text;
}

TEST(LBugReportTest, AddressIsEncodedExactly) {
  const std::string site = PELKIN_BUG_REPORT_SITE;
  char out[kLBugReportTextSize];
  // The data arrives already encoded and must pass unchanged, or its "%3D" would become "%253D";
  // the id arrives plain and is encoded here.
  _LDebugFormatBugReportAddress(out, "PelkinESVADPlugin", "id&x=1 #?", 10, 15, "memfrhp%3D2");
  EXPECT_EQ(out, site +
                     "/software/bug.html?software=PelkinESVADPlugin&version=1.0"
                     "&xi=AbTermOrHang-Mac1015&iid=id%26x%3D1%20%23%3F&data=memfrhp%3D2");
  // This name selects another page and adds "lang=es". The minor version takes two digits, so 11
  // and 2 give "1102", and an empty id keeps its key with no value.
  _LDebugFormatBugReportAddress(out, "PelkinESVadHelper", "", 11, 2, "d");
  EXPECT_EQ(out, site +
                     "/software/es/bug.html?software=PelkinESVadHelper&version=1.0&lang=es"
                     "&xi=AbTermOrHang-Mac1102&iid=&data=d");
  // An oversized id or data is cut, never written past the buffer.
  std::string spaces(20000, ' ');
  std::string data(20000, 'd');
  // The 20000 spaces alone would encode to 60000 characters. The id must still leave room for the
  // start of the data, which the last check of this test looks for.
  _LDebugFormatBugReportAddress(out, nullptr, spaces.c_str(), 12, 0, data.c_str());
  std::string cut = out;
  EXPECT_EQ(cut.size(), kLBugReportTextSize - 1);
  EXPECT_EQ(cut.find(' '), std::string::npos);
  EXPECT_NE(cut.find("&iid=%20%20"), std::string::npos);
  EXPECT_NE(cut.find("&data=ddd"), std::string::npos);
}

TEST(LBugReportTest, MachineDataFromFigures) {
  LStringListTemplate<char> gpus;
  char text[kLBugReportTextSize];
  // One byte less than the array, so that Terminate has room for the zero even when the text fills
  // the writer.
  LFixedLengthStringWriterTemplate<char> writer(text, kLBugReportTextSize - 1);
  _LDebugAppendMachineData(writer, 8192, "Some CPU @ 2GHz", 8, gpus);
  writer.Terminate();
  EXPECT_STREQ(text, "&memphys=8192&cpu=Some CPU @ 2GHz (8 CPUs)&disp=");
  gpus.Add("Vendor A");
  gpus.Add("Vendor B");
  LFixedLengthStringWriterTemplate<char> second(text, kLBugReportTextSize - 1);
  _LDebugAppendMachineData(second, 1, "c", 1, gpus);
  second.Terminate();
  // Adapters are numbered from 0 and follow each other without a separator.
  EXPECT_STREQ(text, "&memphys=1&cpu=c (1 CPUs)&disp=GPU0:Vendor AGPU1:Vendor B");
  // A text beyond the buffer is cut at the writer's capacity.
  std::string big(9000, 'c');
  LFixedLengthStringWriterTemplate<char> cut(text, kLBugReportTextSize - 1);
  _LDebugAppendMachineData(cut, 1, big.c_str(), 1, gpus);
  cut.Terminate();
  EXPECT_EQ(std::string(text).size(), kLBugReportTextSize - 1);
}

TEST(LBugReportTest, MachineDataOfThisMachine) {
  char text[kLBugReportTextSize];
  LFixedLengthStringWriterTemplate<char> writer(text, kLBugReportTextSize - 1);
  LDebugGetMachineDataForCrashReport(writer, 2, 3);
  writer.Terminate();
  std::string plain = text;
  // The machine part brings its own leading '&', as the test above shows, which explains the two
  // in a row after the second figure.
  EXPECT_EQ(plain.rfind("memfrhp=2&memfrlg=3&&memphys=", 0), 0u) << plain;
  EXPECT_NE(plain.find(" CPUs)&disp="), std::string::npos) << plain;
  EXPECT_NE(plain.find("&memphys=0&"), 0u);

  char encoded[kLBugReportTextSize];
  LDebugGetMachineDataForCrashReport(encoded, 2, 3);
  // The machine is read a second time here, so this holds because the figures in the text don't
  // change between two calls.
  EXPECT_EQ(std::string(encoded), Encode(plain));
  // The bug report form has no memfrhp and memfrlg figures, so it starts with the encoded '&' of
  // the machine part.
  LDebugGetMachineDataForBugReport(encoded);
  EXPECT_EQ(std::string(encoded).rfind("%26memphys%3D", 0), 0u) << encoded;
}

// A sysfs-like folder of PCI devices and a small ID database.
class LMachineGPUTest : public ::testing::Test {
protected:
  void Device(const std::string& address, const char* cls, const char* vendor, const char* device) {
    std::string dir = folder.Path() + "/devices/" + address;
    // The result is ignored because the parent folder exists from the second device on. The
    // device's own folder must be new, which the next check demands.
    mkdir((folder.Path() + "/devices").c_str(), 0755);
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    std::ofstream(dir + "/class") << cls << "\n";
    std::ofstream(dir + "/vendor") << vendor << "\n";
    std::ofstream(dir + "/device") << device << "\n";
  }
  std::vector<std::string> List(const std::string& ids) {
    LStringListTemplate<char> out;
    // An entry left from before must be gone afterwards: no expected list contains "stale", so the
    // lookup has to empty the list first.
    out.Add("stale");
    _LMachineGetGPUDescriptionsFrom((folder.Path() + "/devices").c_str(), ids.c_str(), out);
    std::vector<std::string> names;
    for (size_t i = 0; i < out.GetCount(); ++i) names.push_back(out.Get(i));
    return names;
  }
  TempFolder folder;
};

TEST_F(LMachineGPUTest, DisplayClassDevicesNamedFromTheDatabase) {
  // The devices are created out of order, while the expected names follow the addresses: 00:02.0,
  // 01:00.0, 03:00.0. The first byte of the class decides: 0x038000, 0x030000 and 0x030200 count
  // as displays, 0x020000 doesn't.
  Device("0000:03:00.0", "0x038000", "0xabcd", "0x0001");
  Device("0000:00:02.0", "0x030000", "0x10de", "0x1b80");
  Device("0000:00:01.0", "0x020000", "0x10de", "0x1b80");  // a network controller
  Device("0000:01:00.0", "0x030200", "0x1234", "0x1111");
  std::string ids = folder.Path() + "/pci.ids";
  // The database holds near misses: a line with two tabs that repeats a vendor number, a vendor
  // one below abcd, and a class section whose lines look like device lines.
  std::ofstream(ids) << "# PCI ids\n"
                        "10de  NVIDIA Corporation\n"
                        "\t1b80  GP104 [GeForce GTX 1080]\n"
                        "\t\t10de 119e  A board\n"
                        "1234  Example Vendor\n"
                        "\t2222  Other Device\n"
                        "abcc  Neighbour\n"
                        "C 03  Display controller\n"
                        "\t00  VGA compatible controller\n";
  // One device for each level of knowledge: vendor and device named, vendor named but device 1111
  // unlisted, and neither known, which leaves the bare numbers.
  EXPECT_EQ(List(ids), (std::vector<std::string>{"NVIDIA Corporation GP104 [GeForce GTX 1080]",
                                                 "Example Vendor 1234:1111", "PCI abcd:0001"}));
  EXPECT_EQ(List(folder.Path() + "/missing.ids"),
            (std::vector<std::string>{"PCI 10de:1b80", "PCI 1234:1111", "PCI abcd:0001"}));
}

TEST_F(LMachineGPUTest, NoAdaptersGiveAnEmptyList) {
  // No device has been made yet, so the device folder itself doesn't exist here; the second check
  // has the folder, but with a network controller alone.
  EXPECT_TRUE(List(kLPCIIdsPath).empty());
  Device("0000:00:01.0", "0x020000", "0x10de", "0x1b80");
  EXPECT_TRUE(List(kLPCIIdsPath).empty());
}

TEST(LWebPageTest, AddressesBecomeURLs) {
  struct Case {
    const char* address;
    const char* url;  // null: none
  } cases[] = {
      {"www.example.com/a", "http://www.example.com/a"},
      {"https://example.com/p?q=1&r=%20", "https://example.com/p?q=1&r=%20"},
      {"file:///tmp/a b", "file:///tmp/a%20b"},
      {"/tmp/report.txt", "file:///tmp/report.txt"},
      {"file://relative", nullptr},
      {"", nullptr},
      {nullptr, nullptr},
      {"-x://host", nullptr},  // would read as an option of the opener
  };
  for (const Case& c : cases) {
    char out[kLBugReportTextSize];
    bool ok = _LWebPageURL(c.address, out);
    EXPECT_EQ(ok, c.url != nullptr) << (c.address ? c.address : "null") << " -> " << out;
    if (ok && c.url != nullptr) {
      EXPECT_STREQ(out, c.url);
    }
  }
}

// A stand-in for the desktop's opener, first on PATH, that records its arguments.
class LOpenerTest : public ::testing::Test {
protected:
  void SetUp() override {
    const char* path = std::getenv("PATH");
    savedPath = path != nullptr ? path : "";
    std::string opener = folder.Path() + "/" + kLWebPageOpener;
    // The script changes to its own folder, so its records land where Read looks. It prints the
    // argument through '%s' because a URL's percent signs would otherwise be taken as formats.
    std::ofstream(opener) << "#!/bin/sh\n"
                             "cd \"$(dirname \"$0\")\"\n"
                             "echo \"$#\" > count\n"
                             "printf '%s' \"$1\" > first\n"
                             "exit ${OPENER_STATUS:-0}\n";
    ASSERT_EQ(chmod(opener.c_str(), 0755), 0);
    // The folder goes before the old PATH and doesn't replace it, since the script itself needs
    // dirname from there.
    setenv("PATH", (folder.Path() + ":" + savedPath).c_str(), 1);
  }
  void TearDown() override {
    setenv("PATH", savedPath.c_str(), 1);
    // Single tests set these two variables. Clearing them here also covers a test that an ASSERT
    // ended early.
    unsetenv("OPENER_STATUS");
    unsetenv("XDG_CONFIG_HOME");
  }
  std::string Read(const char* name) {
    // A file that doesn't exist reads as "", which differs from the "1\n" of one opener run with
    // one argument.
    std::ifstream in(folder.Path() + "/" + name);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  TempFolder folder;
  std::string savedPath;
};

TEST_F(LOpenerTest, HostileAddressIsExactlyOneArgument) {
  const char* hostile = "https://example.com/a b;$(touch PWNED)'c' `touch PWNED2`; touch PWNED3";
  char url[kLBugReportTextSize];
  ASSERT_TRUE(_LWebPageURL(hostile, url));
  EXPECT_EQ(std::string(url).find(' '), std::string::npos) << url;
  ASSERT_TRUE(LOpenWebPage(hostile));
  EXPECT_EQ(Read("count"), "1\n");
  // Compared with the converter's own result, so the test doesn't depend on which characters it
  // escapes.
  EXPECT_EQ(Read("first"), url);
  for (const char* name : {"PWNED", "PWNED2", "PWNED3"}) {
    EXPECT_FALSE(LFile::TestFileExists((folder.Path() + "/" + name).c_str())) << name;
  }
}

TEST_F(LOpenerTest, OpenerFailureAndNoURL) {
  // The opener does start and records the URL, yet its exit status 3 must turn the result into
  // false.
  setenv("OPENER_STATUS", "3", 1);
  EXPECT_FALSE(LOpenWebPage("example.com"));
  EXPECT_EQ(Read("first"), "http://example.com");
  unsetenv("OPENER_STATUS");
  // The first call left this record. With it removed, its absence after the next call proves that
  // no opener was started for the empty address.
  std::remove((folder.Path() + "/count").c_str());
  EXPECT_FALSE(LOpenWebPage(""));
  EXPECT_FALSE(LFile::TestFileExists((folder.Path() + "/count").c_str()));
}

TEST_F(LOpenerTest, BugReportOpensTheEncodedAddress) {
  LSetProgramName("PelkinESVADPlugin");
  // The user's settings in a private folder, holding an id that would break an unencoded query.
  setenv("XDG_CONFIG_HOME", (folder.Path() + "/config").c_str(), 1);
  ASSERT_TRUE(_LSettingSetString(kCFPreferencesCurrentUser, "Software", "IID", "a b&c=1#"));
  char id[260];
  LDebugGetInstallationId(id, sizeof id);
  EXPECT_STREQ(id, "a b&c=1#");
  LDebugHangDetectorBugReport(false, nullptr);
  // The record is read at once, so the report call must not return before the opener has finished.
  EXPECT_EQ(Read("count"), "1\n");
  std::string address = Read("first");
  // The start ends at "Mac" because the version digits after it depend on the machine.
  std::string start = std::string(PELKIN_BUG_REPORT_SITE) +
                      "/software/bug.html?software=PelkinESVADPlugin&version=1.0"
                      "&xi=AbTermOrHang-Mac";
  EXPECT_EQ(address.rfind(start, 0), 0u) << address;
  EXPECT_NE(address.find("&iid=a%20b%26c%3D1%23&data=memfrhp%3D"), std::string::npos) << address;
  // The data is one query value, so its inner "&&memphys=" must appear encoded once and not as
  // separators.
  EXPECT_NE(address.find("%26%26memphys%3D"), std::string::npos) << address;
  EXPECT_EQ(address.find(' '), std::string::npos) << address;
}

}  // namespace
