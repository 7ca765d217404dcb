// The XML settings stores: the file format, modes, passwords, refusals.
#include <gtest/gtest.h>

#include <string>

#include "lib/settings/LSettings.h"
#include "lib/settings/LSettingsTestSupport.h"
#include "lib/settings/LXMLElement.h"

namespace {

using lsettings_test::SettingsFixture;
using XMLStores = SettingsFixture;

// Checks the XML stores by writing through the public functions and looking at the result both
// through the getters and as raw bytes and modes on disk. The fixture gives each test a fresh home
// folder and a umask of 022, so tests start without settings files and exact modes can be
// compared. SharedPath asks the store for its file, which also creates the folder it lies in.
std::string SharedPath() {
  char path[kLSettingValueSize];
  LSharedSettingsGetPath(path);
  return path;
}

TEST_F(XMLStores, SharedFileHasTheDocumentedFormatAndSharedMode) {
  ASSERT_TRUE(LSharedSettingSetString("A", "k", "1 < 2"));
  EXPECT_EQ(SharedPath(), sRoot + "/data/lsettings-test/Shared/SharedSettings.xml");
  // Pins the bytes on disk: the key is indented by one tab, and the '<' in the value is escaped so
  // that it cannot start a tag.
  EXPECT_EQ(ReadFile(SharedPath()), "<A>\n\t<k value=\"1 &lt; 2\"/>\n</A>\n");
  EXPECT_EQ(ModeOf(SharedPath()), 0644u);  // 0666 less the umask of the fixture

  ASSERT_TRUE(LSharedSettingSetString("A", "j", "two"));
  ASSERT_TRUE(LSharedSettingSetString("A", "k", "replaced"));
  // The same key name in another section must not disturb the one in A.
  ASSERT_TRUE(LSharedSettingSetString("B", "k", "b"));
  char out[kLSettingValueSize];
  EXPECT_TRUE(_LSharedSettingGetString("A", "k", "fb", out));
  EXPECT_STREQ(out, "replaced");
  EXPECT_FALSE(_LSharedSettingGetString("A", "missing", "fb", out));
  EXPECT_STREQ(out, "fb");
  EXPECT_FALSE(_LSharedSettingGetString("a", "k", "fb", out));  // sections match case-sensitively

  EXPECT_TRUE(LSharedSettingTestExists("A", "k"));
  EXPECT_FALSE(LSharedSettingTestExists("B", "j"));
  ASSERT_TRUE(LSharedSettingDeleteItem("A", "k"));
  EXPECT_FALSE(LSharedSettingTestExists("A", "k"));
  EXPECT_TRUE(LSharedSettingTestExists("A", "j"));
  EXPECT_FALSE(LSharedSettingDeleteItem("Nowhere", "k"));
  ASSERT_TRUE(LSharedSettingDeleteSection("B"));
  EXPECT_FALSE(LSharedSettingTestKeyExists("B"));
  EXPECT_TRUE(LSharedSettingTestKeyExists("A"));
}

TEST_F(XMLStores, WholeDocumentLoadAndSave) {
  LXMLDocument document;
  ASSERT_TRUE(LSharedSettingsLoad(document));  // missing file: empty document
  EXPECT_EQ(document.GetFirstChild(), nullptr);
  // Built in memory only. The getter below loads the file again, so it finds the value only if the
  // save wrote it.
  document.AddElement("S")->AddElement("k")->SetAttribute("value", "v");
  ASSERT_TRUE(LSharedSettingsSave(document));
  char out[kLSettingValueSize];
  EXPECT_TRUE(_LSharedSettingGetString("S", "k", "", out));
  EXPECT_STREQ(out, "v");
}

TEST_F(XMLStores, PasswordsAreNeverInTheClear) {
  std::string xmlPath = sRoot + "/named.xml";
  const char* secret = "hunter2-secret";
  ASSERT_TRUE(LSharedSettingSetPassword("Net", "pw", secret));
  EXPECT_EQ(ReadFile(SharedPath()).find("hunter2"), std::string::npos);
  // Without this line the check above would also pass if nothing had been stored.
  EXPECT_NE(ReadFile(SharedPath()).find("__pw"), std::string::npos);
  char out[kLSettingValueSize];
  EXPECT_TRUE(LSharedSettingGetPassword("Net", "pw", "", out));
  EXPECT_STREQ(out, secret);
  // Puts a plain "pw" beside "__pw", so the delete has both to remove.
  ASSERT_TRUE(LSharedSettingSetString("Net", "pw", "user"));
  ASSERT_TRUE(LSharedSettingDeleteItem("Net", "pw"));  // the field takes its password along
  EXPECT_FALSE(LSharedSettingTestExists("Net", "__pw"));
}

TEST_F(XMLStores, NamedAndHiddenFilesAreCreatedPrivate) {
  std::string xmlPath = sRoot + "/named.xml";
  char out[kLSettingValueSize];
  // Reading a missing file creates nothing, so the mode checked below comes from the write.
  EXPECT_FALSE(LXMLSettingGetString(xmlPath.c_str(), "S", "k", "fb", out));
  EXPECT_STREQ(out, "fb");
  ASSERT_TRUE(LXMLSettingSetString(xmlPath.c_str(), "S", "k", "v"));
  EXPECT_TRUE(LXMLSettingGetString(xmlPath.c_str(), "S", "k", "fb", out));
  EXPECT_STREQ(out, "v");
  EXPECT_EQ(ModeOf(xmlPath), 0600u);

  LSettingSetHiddenSettingsFileName("pelkinesvadhelper.xml");
  ASSERT_TRUE(LUserHiddenSettingSetString("S", "k", "hidden"));
  std::string folder = sRoot + "/data/lsettings-test/.tarvelsoftware";
  // A umask of 022 takes nothing from 0700 or 0600, so these are the modes the store asked for.
  EXPECT_EQ(ModeOf(folder), 0700u);
  EXPECT_EQ(ModeOf(folder + "/pelkinesvadhelper.xml"), 0600u);
  EXPECT_TRUE(_LUserHiddenSettingGetString("S", "k", "", out));
  EXPECT_STREQ(out, "hidden");
  // A hostile name cannot lead the hidden file out of its folder.
  LSettingSetHiddenSettingsFileName("../escape.xml");
  char path[kLSettingValueSize];
  LUserHiddenSettingsGetPath(path);
  EXPECT_EQ(std::string(path), folder + "/escape.xml");
}

TEST_F(XMLStores, NamesThatWouldBreakTheFileAreRefused) {
  std::string xmlPath = sRoot + "/named.xml";
  ASSERT_TRUE(LXMLSettingSetString(xmlPath.c_str(), "S", "k", "v"));
  std::string before = ReadFile(xmlPath);
  // Each pair has one bad name: a space, a '/' or nothing in the section, then quotes, angle
  // brackets or nothing in the key. The file exists beforehand, so comparing its bytes shows that
  // no refusal rewrote it.
  for (auto [section, key] : {std::pair{"a b", "k"}, std::pair{"Recorder/Sub", "k"}, std::pair{"", "k"},
                              std::pair{"S", "k=\"x\""}, std::pair{"S", "<k>"}, std::pair{"S", ""}}) {
    EXPECT_FALSE(LXMLSettingSetString(xmlPath.c_str(), section, key, "v")) << section << " " << key;
  }
  EXPECT_EQ(ReadFile(xmlPath), before);
}

TEST_F(XMLStores, AFileThatIsNotARegularFileIsLeftAlone) {
  std::string fifo = sRoot + "/fifo.xml";
  // No process has the other end of this FIFO open, so a blocking open would hang the test. Both
  // calls must return, refused by the regular-file check.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(LXMLSettingSetString(fifo.c_str(), "S", "k", "v"));
  char out[kLSettingValueSize];
  EXPECT_FALSE(LXMLSettingGetString(fifo.c_str(), "S", "k", "fb", out));
  EXPECT_STREQ(out, "fb");
}

}  // namespace
