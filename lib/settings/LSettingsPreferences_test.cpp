// User settings and records over the preferences store.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "lib/settings/LSettings.h"
#include "lib/settings/LSettingsTestSupport.h"

namespace {

using lsettings_test::SettingsFixture;
using UserSettings = SettingsFixture;

std::string UserValue(const char* section, const char* key) {
  char out[kLSettingValueSize];
  return _LUserSettingGetString(section, key, "<fallback>", out) ? out : std::string("<none:") + out + ">";
}

// Plain TEST without the fixture, because these two functions only build strings and touch no
// store.
TEST(SettingsAddressing, FullKeyNamesAndPrimaryKeys) {
  struct Case {
    const char* section;
    const char* key;
    const char* full;
  };
  // A section with its own '/', one without, a nested one and an empty one: the separator appears
  // once in each result.
  for (const Case& c : {Case{"Recorder/", "Volume", "Recorder/Volume"}, Case{"Recorder", "Volume", "Recorder/Volume"},
                        Case{"A/B", "k", "A/B/k"}, Case{"", "k", "/k"}}) {
    char out[kLSettingFullKeySize];
    _LSettingGetFullKeyName(out, c.section, c.key);
    EXPECT_STREQ(out, c.full) << c.section << " + " << c.key;
  }
  char out[kLSettingFullKeySize];
  // The section alone overfills the buffer, so the '/' and the key fall off the end and only the
  // first kLSettingFullKeySize - 1 letters remain.
  std::string longSection(600, 's');
  _LSettingGetFullKeyName(out, longSection.c_str(), "k");
  EXPECT_EQ(std::string(out), longSection.substr(0, kLSettingFullKeySize - 1));

  for (auto [path, primary] :
       {std::pair{"R/item/", "item"}, std::pair{"R/item", "item"}, std::pair{"item", "item"}, std::pair{"/", ""}}) {
    char name[kLSettingValueSize];
    _LSettingMakePrimaryKeyFromPath(name, path);
    EXPECT_STREQ(name, primary) << path;
  }
}

TEST_F(UserSettings, StringsReadBackHereAndInAnotherProcess) {
  EXPECT_EQ(UserValue("Recorder", "Volume"), "<none:<fallback>>");
  // Written with "Recorder/" and read back with "Recorder", so this also checks that both
  // spellings reach one key.
  ASSERT_TRUE(LUserSettingSetString("Recorder/", "Volume", "0.5"));
  EXPECT_EQ(UserValue("Recorder", "Volume"), "0.5");
  EXPECT_TRUE(InChild([] { return UserValue("Recorder", "Volume") == "0.5"; }));
  // Mode 0600 lets only the owner read and write the file.
  EXPECT_EQ(ModeOf(PreferencesFile()), 0600u);

  // Fixed buffers cut at 259 bytes, never inside a character; the long form keeps it all.
  std::string text = std::string(258, 'a') + "\xC3\xA9" + "tail";
  // The two-byte character sits at bytes 258 and 259, so a plain cut after 259 bytes would keep
  // half of it. It has to go whole, which leaves the 258 letters.
  ASSERT_TRUE(LUserSettingSetString("S", "long", text.c_str()));
  EXPECT_EQ(UserValue("S", "long"), std::string(258, 'a'));
  LStringLongTemplate<char> whole;
  EXPECT_TRUE(_LUserSettingGetString("S", "long", "", whole));
  EXPECT_EQ(std::string(whole.GetString()), text);

  wchar_t wide[kLSettingValueSize];
  // The last character lies beyond 16 bits, so the write has to form a surrogate pair and the read
  // has to join it again.
  const wchar_t written[] = L"Gr\u00fc\u00dfe \U0001F3B5";
  ASSERT_TRUE(LSettingSetUnicodeString("S", "wide", written));
  EXPECT_TRUE(LSettingGetUnicodeString("S", "wide", L"", wide));
  EXPECT_EQ(std::wstring(wide), std::wstring(written));
  // The narrow reader must see the same text as UTF-8. The literal is split before the "e" because
  // a \x escape takes in every hex digit after it and would swallow that letter.
  EXPECT_EQ(UserValue("S", "wide"),
            "Gr\xC3\xBC\xC3\x9F"
            "e \xF0\x9F\x8E\xB5");
  // The fallback arrives in the buffer even though the result is false.
  EXPECT_FALSE(LSettingGetUnicodeString("S", "missing", L"fb", wide));
  EXPECT_EQ(std::wstring(wide), L"fb");
}

TEST_F(UserSettings, PasswordsAreStoredEncipheredAndDeletedWithTheirField) {
  const char* password = "correct horse battery staple";
  // A plain value under the same name shows that the two are kept apart, and later that one delete
  // takes both.
  ASSERT_TRUE(LUserSettingSetString("S", "pw", "visible"));
  ASSERT_TRUE(LUserSettingSetPassword("S", "pw", password));
  // Reads the password's own key as an ordinary string, to see what is really stored there.
  std::string stored = UserValue("S", "__pw");
  EXPECT_FALSE(stored.empty());
  EXPECT_EQ(stored.find("horse"), std::string::npos);
  // The file is searched as well as the setting, so a plain copy under some other key would be
  // noticed.
  EXPECT_EQ(ReadFile(PreferencesFile()).find("horse"), std::string::npos);

  char out[kLSettingValueSize];
  EXPECT_TRUE(LUserSettingGetPassword("S", "pw", "ignored", out));
  EXPECT_STREQ(out, password);
  // A password whose cipher text is longer than a fixed buffer still reads back (cut).
  std::string longPassword(300, 'p');
  ASSERT_TRUE(LUserSettingSetPassword("S", "long", longPassword.c_str()));
  LUserSettingGetPassword("S", "long", "", out);
  // The buffer gets the start of the deciphered password. Had the cipher text been cut first, this
  // comparison would fail.
  EXPECT_EQ(std::string(out), longPassword.substr(0, kLSettingValueSize - 1));

  ASSERT_TRUE(LUserSettingDeleteItem("S", "pw"));
  EXPECT_FALSE(LUserSettingTestExists("S", "pw"));
  EXPECT_FALSE(LUserSettingTestExists("S", "__pw"));
  // After the delete the fallback "ignored" is not handed out either; the buffer comes back empty.
  EXPECT_FALSE(LUserSettingGetPassword("S", "pw", "ignored", out));
  EXPECT_STREQ(out, "");
}

// The keys are "A/x", "a/y", "A/b/c", "AB/z" and "Top/A". Deleting "A" must take the first three,
// whatever their case or depth, and leave the one that merely begins with the same letter and the
// one that has it further down.
TEST_F(UserSettings, SectionsDeleteAndTestByWholeNamesIgnoringCase) {
  ASSERT_TRUE(LUserSettingSetString("A", "x", "1"));
  ASSERT_TRUE(LUserSettingSetString("a", "y", "1"));
  ASSERT_TRUE(LUserSettingSetString("A/b", "c", "1"));
  ASSERT_TRUE(LUserSettingSetString("AB", "z", "1"));
  ASSERT_TRUE(LUserSettingSetString("Top", "A", "1"));

  // Asked in lower case, as the test for keys below a section ignores case.
  EXPECT_TRUE(_LSettingTestKeyHasValue(kCFPreferencesCurrentUser, "a"));
  EXPECT_TRUE(LUserSettingTestKeyExists("A/x"));
  EXPECT_FALSE(LUserSettingTestKeyExists("A/q"));
  ASSERT_TRUE(LUserSettingDeleteSection("A"));
  EXPECT_FALSE(LUserSettingTestExists("A", "x"));
  EXPECT_FALSE(LUserSettingTestExists("a", "y"));
  EXPECT_FALSE(LUserSettingTestExists("A/b", "c"));
  EXPECT_TRUE(LUserSettingTestExists("AB", "z"));
  EXPECT_TRUE(LUserSettingTestExists("Top", "A"));
  // "AB/z" is still stored, so this also shows that it does not count as lying below "A".
  EXPECT_FALSE(_LSettingTestKeyHasValue(kCFPreferencesCurrentUser, "A"));
}

TEST_F(UserSettings, KeyHasValueCountsOnlyKeysStrictlyBelow) {
  CFStringRef me = kCFPreferencesCurrentUser;
  ASSERT_TRUE(_LSettingSetString(me, "R/", "", "R"));  // the record key "R/" itself
  // The record's own key "R/" lies at the level asked about, not below it.
  EXPECT_FALSE(_LSettingTestKeyHasValue(me, "R"));
  EXPECT_TRUE(LUserSettingTestKeyExists("R"));  // keyPath + "/" has a value
  // Written with a small "r" and found below "R", so the count of deeper keys ignores case too.
  ASSERT_TRUE(_LSettingSetString(me, "r/inner", "k", "v"));
  EXPECT_TRUE(_LSettingTestKeyHasValue(me, "R"));
  // The full name is given in its stored spelling, since this lookup goes straight to the store.
  EXPECT_TRUE(LUserSettingTestKeyFullPathExists(me, "r/inner/k"));
}

TEST_F(UserSettings, NextKeyWalksOneLevelInOrder) {
  CFStringRef me = kCFPreferencesCurrentUser;
  for (const char* key : {"R/b/x", "R/a/", "R/c", "R/B/y", "Other/z"}) {
    std::string k(key);
    // Splits after the last '/': "R/b/x" becomes section "R/b/" and key "x", and "R/a/" becomes
    // section "R/a/" with an empty key.
    size_t slash = k.find_last_of('/');
    ASSERT_TRUE(_LSettingSetString(me, k.substr(0, slash + 1).c_str(), k.substr(slash + 1).c_str(), "v"));
  }
  std::vector<std::string> names;
  char name[kLSettingValueSize] = "";
  // Each call gets the name before it and returns the next one; "" asks for the first.
  while (_LSettingPlistGetNextKey(me, "R/", names.empty() ? "" : names.back().c_str(), name)) {
    names.emplace_back(name);
    // Stops the test if the walk keeps returning names and would not end by itself.
    ASSERT_LT(names.size(), 10u);
  }
  ASSERT_EQ(names.size(), 3u);  // "b" and "B" are one name when case is ignored
  EXPECT_EQ(names[0], "a");
  // Either spelling may stand for the pair, so the test does not depend on which one the store
  // lists first.
  EXPECT_TRUE(names[1] == "b" || names[1] == "B");
  EXPECT_EQ(names[2], "c");
}

TEST_F(UserSettings, ParentKeysRecordsAndRenames) {
  CFStringRef me = kCFPreferencesCurrentUser;
  // Gives each level of the path a record key that holds its own name: "R/" gets "R" and "R/item/"
  // gets "item".
  _LSettingMakeParentKeyPath(me, "R/item/");
  char out[kLSettingValueSize];
  EXPECT_TRUE(_LSettingGetString(me, "R/", "", "", out));
  EXPECT_STREQ(out, "R");
  EXPECT_TRUE(_LSettingGetString(me, "R/item/", "", "", out));
  EXPECT_STREQ(out, "item");
  ASSERT_TRUE(_LSettingSetString(me, "R/", "", "kept"));
  // The doubled slashes must still lead to the same "R/", whose changed value shows whether it was
  // written again.
  _LSettingMakeParentKeyPath(me, "//R//item/");
  _LSettingGetString(me, "R/", "", "", out);
  EXPECT_STREQ(out, "kept");  // existing parents are left alone

  ASSERT_TRUE(_LSettingSetString(me, "R/old", "x", "1"));
  // Section "R/" and key "old/" make "R/old/", the record's own key, whose value is the record's
  // name.
  ASSERT_TRUE(_LSettingSetString(me, "R/", "old/", "old"));
  ASSERT_TRUE(_LSettingSetString(me, "R/new", "a", "2"));
  ASSERT_TRUE(_LSettingSetString(me, "R/newer", "b", "3"));
  char renamed[kLSettingValueSize];
  // The rename has to move the field "x" and also change the name held in the record's own key;
  // both are read back below. The new path comes back without a trailing '/'.
  ASSERT_TRUE(_LSettingChangePrimaryKey(me, "R/old/", "moved", renamed));
  EXPECT_STREQ(renamed, "R/moved");
  EXPECT_TRUE(_LSettingGetString(me, "R/moved", "x", "", out));
  EXPECT_STREQ(out, "1");
  EXPECT_TRUE(_LSettingGetString(me, "R/moved/", "", "", out));
  EXPECT_STREQ(out, "moved");
  EXPECT_FALSE(LUserSettingTestExists("R/old", "x"));

  // "R/newer" is another record, however its name begins.
  ASSERT_TRUE(_LSettingChangePrimaryKey(me, "R/new", "fresh", renamed));
  EXPECT_TRUE(LUserSettingTestExists("R/fresh", "a"));
  EXPECT_TRUE(LUserSettingTestExists("R/newer", "b"));
  EXPECT_FALSE(LUserSettingTestExists("R/freshr", "b"));

  // Both are refused: an empty new name, and a record that has nothing stored.
  EXPECT_FALSE(_LSettingChangePrimaryKey(me, "R/fresh", "", renamed));
  EXPECT_FALSE(_LSettingChangePrimaryKey(me, "norecord/", "x", renamed));
}

TEST_F(UserSettings, FindRecordVisitsDirectChildrenOnly) {
  CFStringRef me = kCFPreferencesCurrentUser;
  // Stores "Acc/one/", "Acc/one/deep/", "Acc/two" and "Accounts/other/". Below "Acc" only "one"
  // and "two" are direct children: "deep" is a level too low and "Accounts" is another name.
  ASSERT_TRUE(_LSettingSetString(me, "Acc/", "one/", "one"));
  ASSERT_TRUE(_LSettingSetString(me, "Acc/one/", "deep/", "deep"));
  ASSERT_TRUE(_LSettingSetString(me, "Acc/", "two", "v"));
  ASSERT_TRUE(_LSettingSetString(me, "Accounts/", "other/", "other"));
  std::vector<std::string> found;
  char name[kLSettingValueSize];
  // Asks for index 0, 1 and so on until the first false, which marks the end of the children.
  for (long index = 0; _LSettingFindRecord(me, name, index, "Acc", ""); ++index) found.emplace_back(name);
  // Sorted because the test makes no demand on the order of the visits.
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{"one", "two"}));
  long index = 0;
  // The last argument names a record below "Acc", so the search moves down a level and finds
  // "deep".
  EXPECT_TRUE(_LSettingFindRecord(me, name, index, "Acc", "one"));
  EXPECT_STREQ(name, "deep");
}

TEST_F(UserSettings, RecordFieldsPasswordsAndPrimaryKey) {
  // Works on a record path, and the first write below also creates the keys of its parents.
  LSharedSettingsRecord record(kCFPreferencesCurrentUser, "Servers/alpha");
  ASSERT_TRUE(record.SetString("host", "example.org"));
  char out[kLSettingValueSize];
  EXPECT_TRUE(record.GetString("host", out));
  EXPECT_STREQ(out, "example.org");
  EXPECT_TRUE(_LSettingGetString(kCFPreferencesCurrentUser, "Servers/alpha/", "", "", out));
  EXPECT_STREQ(out, "alpha");  // parents made for the record
  ASSERT_TRUE(record.SetPassword("pw", "s3cret"));
  EXPECT_EQ(ReadFile(PreferencesFile()).find("s3cret"), std::string::npos);
  EXPECT_TRUE(record.GetPassword("pw", "", out));
  EXPECT_STREQ(out, "s3cret");

  // Only the last part of the path changes, from alpha to beta. The field and the password must
  // follow, and the same object must find them at the new place.
  ASSERT_TRUE(record.SetPrimaryKey("beta"));
  EXPECT_STREQ(record.GetRecordPath(), "Servers/beta");
  EXPECT_STREQ(record.GetPrimaryKey(), "beta");
  EXPECT_TRUE(record.GetString("host", out));
  EXPECT_STREQ(out, "example.org");
  EXPECT_TRUE(record.GetPassword("pw", "", out));
  EXPECT_STREQ(out, "s3cret");

  // A field name may itself contain '/', which puts the key below a sub-record "sub".
  ASSERT_TRUE(record.SetString("sub/child/", "x"));
  EXPECT_TRUE(record.TestSubRecordExists("sub"));
  ASSERT_TRUE(record.DeleteSubRecord("sub"));
  EXPECT_FALSE(record.TestSubRecordExists("sub"));
  // Deleting the sub-record must leave the fields of the record above it.
  EXPECT_TRUE(record.TestFieldExists("host"));
  ASSERT_TRUE(record.DeleteField("host"));
  EXPECT_FALSE(record.TestFieldExists("host"));
  ASSERT_TRUE(record.DeleteRecord());
  EXPECT_FALSE(_LSettingTestKeyHasValue(kCFPreferencesCurrentUser, "Servers/beta"));

  LSharedSettingsRecord unsaved(kCFPreferencesCurrentUser, "Servers/none");
  EXPECT_TRUE(unsaved.SetPrimaryKey("gamma"));  // nothing stored yet: only the name changes
  EXPECT_STREQ(unsaved.GetPrimaryKey(), "gamma");
  EXPECT_STREQ(unsaved.GetRecordPath(), "Servers/none");
}

}  // namespace
