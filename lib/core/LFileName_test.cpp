// Name validation and its messages, name cleaning, the size texts and the MIME table.
#include <gtest/gtest.h>

#include <string>

#include "lib/core/LFile.h"
#include "lib/core/LFileMessages.h"

namespace {

// Rows that break two rules pin the order of the checks: "a\x1f:b" must report the control
// character, not the colon. The last row shows that bytes above 0x7F are not taken for control
// characters.
TEST(LFileNameValidate, GivesTheCodeOfTheFirstRuleBroken) {
  const struct {
    std::string name;
    int code;
  } cases[] = {
      {"", kLFileNameEmpty},
      {"a", kLFileNameValid},
      {std::string(259, 'a'), kLFileNameValid},
      {std::string(260, 'a'), kLFileNameTooLong},
      {std::string(260, '.'), kLFileNameTooLong},  // length is checked before the rest
      {".x", kLFileNameStartsWithPeriod},
      {".a:b", kLFileNameStartsWithPeriod},
      {"a\x01", kLFileNameControlCharacter},
      {"a\x1f:b", kLFileNameControlCharacter},
      {"a:b", kLFileNameSeparatorOrColon},
      {"a/b", kLFileNameSeparatorOrColon},
      {"a\\b", kLFileNameSeparatorOrColon},
      {"a.", kLFileNameValid},  // no name is refused for its end or reserved on this platform
      {"a ", kLFileNameValid},
      {"CON", kLFileNameValid},
      {"\xC3\xA9t\xC3\xA9", kLFileNameValid},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LFileOrFolderNameValidate(c.name.c_str()), c.code) << "'" << c.name << "'";
  }
  // Tested apart from the table, since a std::string cannot be made from a null pointer.
  EXPECT_EQ(LFileOrFolderNameValidate(nullptr), kLFileNameEmpty);
}

TEST(LFileNameValidate, IsFileValidWritesTheMessageOfTheCode) {
  const struct {
    std::string name;
    bool valid;
    const char* message;
  } cases[] = {
      {"ok.txt", true, ""},
      {"", false, "File name is blank. Please provide a file name."},
      {std::string(260, 'a'), false, "File name may not be more than 260 characters long"},
      {".x", false, "File name may not start with a period"},
      {"a\x02", false, "File name may not contain control characters"},
      {"a:b", false, "File name may not contain characters : / \\"},
  };
  for (const auto& c : cases) {
    // Filled beforehand, so a valid name passes only if the call clears the buffer.
    char message[kLFilePathSize] = "stale";
    EXPECT_EQ(LFile::IsFileValid(c.name.c_str(), message), c.valid);
    EXPECT_STREQ(message, c.message);
    EXPECT_EQ(LFile::IsFileValid(c.name.c_str(), nullptr), c.valid);
  }
}

// Empty, too long and not absolute are judged on the whole path before the walk; the other
// refusals come from a single component. A double separator gives an empty component, while one at
// the end gives none, so "/Users//x" fails and "/a/" passes.
TEST(LFileNameValidate, IsFolderValidWalksEveryComponent) {
  // The limit counts the bytes of the whole path with its leading slash: 1 + 258 = 259 passes and
  // one more is refused. deep259 reaches the same length with two components, 1 + 128 + 1 + 129.
  const std::string long259 = "/" + std::string(258, 'a');
  const std::string long260 = "/" + std::string(259, 'a');
  const std::string deep259 = "/" + std::string(128, 'a') + "/" + std::string(129, 'b');
  const struct {
    std::string path;
    bool valid;
    const char* message;
  } cases[] = {
      {"", false, "Folder must not be empty"},
      {long260, false, "Folder must be less than 260 character long"},
      {long259, true, ""},
      {deep259, true, ""},
      {"a/b", false, "Folder must begin with /"},
      {"\\a", false, "Folder must begin with /"},
      {"/Users//x", false, "Folder name must not be empty"},
      {"/Users/.x", false, "Folder name must not start with a period"},
      {"/Users/x\x01/y", false, "Folder name must not contain control characters"},
      {"/Volumes/a:b", false, "Folder component must not contain character :"},
      {"/a/", true, ""},
      {"/", true, ""},
      {"/a\\b", true, ""},  // the backslash separates
      {"/a/b\\", true, ""},
  };
  for (const auto& c : cases) {
    char message[kLFilePathSize] = "stale";
    EXPECT_EQ(LFile::IsFolderValid(c.path.c_str(), message), c.valid) << c.path;
    EXPECT_STREQ(message, c.message) << c.path;
    EXPECT_EQ(LFile::IsFolderValid(c.path.c_str(), nullptr), c.valid) << c.path;
  }
}

TEST(LFileNameValidate, TheHelperDaemonsLanguageIsSpanish) {
  // The language is one setting for the whole process, so it has to be put back before the test
  // ends, or later tests would read Spanish. The checks are EXPECT, which goes on after a failure,
  // so the reset at the end is still reached.
  LSetFileMessageLanguage(kLFileMessagesSpanish);
  char message[kLFilePathSize];
  EXPECT_FALSE(LFile::IsFileValid(".x", message));
  EXPECT_STREQ(message, "El nombre del archivo no puede empezar por un punto");
  EXPECT_FALSE(LFile::IsFolderValid("/Users//x", message));
  EXPECT_STREQ(message, "El nombre de la carpeta no puede estar vac\xC3\xADo");
  EXPECT_FALSE(LFile::IsFolderValid("x", message));
  EXPECT_STREQ(message, "La carpeta debe empezar por /");
  EXPECT_TRUE(LFile::IsFolderValid("/ok", message));
  EXPECT_STREQ(message, "");
  LSetFileMessageLanguage(kLFileMessagesEnglish);
  EXPECT_FALSE(LFile::IsFolderValid("x", message));
  EXPECT_STREQ(message, "Folder must begin with /");
  // Every code has a text in both languages, the unknown ones the generic one.
  for (LFileMessageLanguage language : {kLFileMessagesEnglish, kLFileMessagesSpanish}) {
    LSetFileMessageLanguage(language);
    for (int code = 1; code <= 7; ++code) {
      EXPECT_GT(std::strlen(LFileMessageForFile(code)), 0u) << code;
      EXPECT_GT(std::strlen(LFileMessageForFolder(code)), 0u) << code;
    }
    EXPECT_STREQ(LFileMessageForFile(99), LFileMessageForFile(-1));
  }
  LSetFileMessageLanguage(kLFileMessagesEnglish);
  // The lookup hands out the slot unfilled; IsFolderValid puts the component in.
  EXPECT_STREQ(LFileMessageForFolder(kLFileNameReserved), "'%s' is reserved for use by the operating system");
}

// In the first row the two periods go because nothing has been kept yet; the colon, slash,
// backslash and control byte go wherever they stand, leaving "abcd". Its literal is split because
// d is a hex digit and would join the escape \x01. In ". .x" the kept space ends the leading part,
// so the second period stays.
TEST(LFileNameClean, PreprocessNameDropsWhatNoNameMayHold) {
  const struct {
    const char* name;
    bool any;
    const char* expected;
  } cases[] = {
      {"..a:b/c\\\x01"
       "d",
       true, "abcd"},
      {"a.b.", true, "a.b."},
      {"...", false, ""},
      {":/\\", false, ""},
      {"", false, ""},
      {". .x", true, " .x"},
  };
  for (const auto& c : cases) {
    char out[kLFilePathSize] = "stale";
    EXPECT_EQ(LFile::PreprocessName(c.name, out), c.any) << c.name;
    EXPECT_STREQ(out, c.expected);
  }
}

TEST(LFileNameClean, EscapeFilePathQuotesBackticksAndDoubleQuotes) {
  char out[kLFilePathSize];
  LFile::EscapeFilePath("a\"b`c'd", out);
  EXPECT_STREQ(out, "a\\\"b\\`c'd");

  // An escape and its character are written together or not at all.
  std::string edge = std::string(258, 'a') + "\"";
  // 258 bytes plus the two of the escaped quote make 260, one over the 259 that fit, so both are
  // dropped.
  LFile::EscapeFilePath(edge.c_str(), out);
  EXPECT_EQ(std::string(out), std::string(258, 'a'));

  std::string wide = std::string(257, 'a') + "\xC3\xA9";  // the last character needs 2 bytes
  LFile::EscapeFilePath(wide.c_str(), out);
  EXPECT_EQ(std::string(out), std::string(257, 'a') + "\xC3\xA9");
  // One more a leaves a single free byte, so the two-byte character is dropped whole rather than
  // cut.
  wide = std::string(258, 'a') + "\xC3\xA9";
  LFile::EscapeFilePath(wide.c_str(), out);
  EXPECT_EQ(std::string(out), std::string(258, 'a'));
}

TEST(LFileNameClean, ExtensionListsIgnoreCase) {
  const char* const list[] = {".wav", ".MP3", nullptr};
  EXPECT_TRUE(LIsFileExtensionInList(list, ".WAV"));
  EXPECT_TRUE(LIsFileExtensionInList(list, ".mp3"));
  // The whole extension has to match, dot included: ".mp" is a mere prefix of ".MP3", and "wav"
  // lacks the dot.
  EXPECT_FALSE(LIsFileExtensionInList(list, ".mp"));
  EXPECT_FALSE(LIsFileExtensionInList(list, "wav"));
  EXPECT_FALSE(LIsFileExtensionInList(nullptr, ".wav"));
  EXPECT_TRUE(LFileIsLetterOrNumber('z'));
  EXPECT_TRUE(LFileIsLetterOrNumber('7'));
  EXPECT_FALSE(LFileIsLetterOrNumber('_'));
  // A lead byte of a UTF-8 sequence is no ASCII letter, whether char is signed or not.
  EXPECT_FALSE(LFileIsLetterOrNumber('\xC3'));
}

// The rough form drops the fraction, while from 1 MB up the exact form rounds to two decimals. So
// 2^30 - 1 bytes give "1023 MB" and "1024.00 MB": rounding does not move the unit up to GB. The
// greatest 64-bit count still shows in TB.
TEST(LFileSizeText, TruncatesToBinaryMultiples) {
  const struct {
    uint64_t bytes;
    const char* rough;
    const char* exact;
  } cases[] = {
      {0, "0 Bytes", "0 Bytes"},
      {1023, "1023 Bytes", "1023 Bytes"},
      {1024, "1 KB", "1 KB"},
      {1048575, "1023 KB", "1023 KB"},
      {1048576, "1 MB", "1.00 MB"},
      {1572864, "1 MB", "1.50 MB"},
      {0x3FFFFFFFull, "1023 MB", "1024.00 MB"},  // 1 GiB - 1 shows rounded in the exact form
      {0x40000000ull, "1 GB", "1.00 GB"},
      {0xFFFFFFFFFFull, "1023 GB", "1024.00 GB"},
      {0x10000000000ull, "1 TB", "1.00 TB"},
      {0xFFFFFFFFFFFFFFFFull, "16777215 TB", "16777216.00 TB"},
  };
  for (const auto& c : cases) {
    char out[32];
    LFile::GetSizeFormattedBytes(c.bytes, out);
    EXPECT_STREQ(out, c.rough) << c.bytes;
    LFile::GetExactSizeFormattedBytes(c.bytes, out);
    EXPECT_STREQ(out, c.exact) << c.bytes;
  }
}

// The lookup needs the extension with its dot, so "txt" gets the same fallback as ".flac". ".jpeg"
// and ".Jpg" map to two different types, which the table keeps apart.
TEST(LFileMime, MapsKnownExtensionsIgnoringCase) {
  const struct {
    const char* extension;
    const char* type;
  } cases[] = {
      {".txt", "text/plain"},
      {".PDF", "application/pdf"},
      {".jpeg", "image/jpeg"},
      {".Jpg", "image/jpg"},
      {".bmp", "image/bmp"},
      {".gif", "image/gif"},
      {".png", "image/png"},
      {".mid", "audio/mid"},
      {".MIDI", "audio/mid"},
      {".mp3", "audio/mpeg"},
      {".wav", "audio/vnd.wav"},
      {".mp4", "video/mp4"},
      {"txt", "application/octet-stream"},
      {".flac", "application/octet-stream"},
      {"", "application/octet-stream"},
  };
  for (const auto& c : cases) {
    EXPECT_STREQ(LFile::GetMimeTypeFromFileExtension(c.extension), c.type) << c.extension;
  }
  EXPECT_STREQ(LFile::GetMimeTypeFromFileExtension(nullptr), "application/octet-stream");
}

}  // namespace
