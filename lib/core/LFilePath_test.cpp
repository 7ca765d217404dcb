// Path joining, splitting and relating: tables of cases, the 259/260-byte boundaries and the
// cuts around multi-byte UTF-8 characters.
#include <gtest/gtest.h>

#include <string>

#include "lib/core/LFile.h"

namespace {

// Counts units, not bytes: Repeat("\xC3\xA9", 60) is 60 characters but 120 bytes, a difference the
// boundary cases rely on.
std::string Repeat(const std::string& unit, size_t times) {
  std::string s;
  for (size_t i = 0; i < times; ++i) s += unit;
  return s;
}

// True when text is valid UTF-8 (no sequence cut at the end or elsewhere).
bool IsWholeUTF8(const std::string& text) {
  size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // The lead byte gives the sequence length. A continuation byte (0x80 to 0xBF) also gets 2
    // here, but the next test refuses it, so the value is not used.
    size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    if (c >= 0x80 && c < 0xC0) return false;
    // Catches a sequence cut off at the end, such as E2 82 without its third byte. It must come
    // before the loop below, which reads up to text[i + n - 1].
    if (i + n > text.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    }
    i += n;
  }
  return true;
}

struct JoinCase {
  std::string folder, name, extension, expected;
};

TEST(LFileJoin, JoinsFolderNameAndExtension) {
  const std::string a257 = Repeat("a", 257);
  const std::string a258 = Repeat("a", 258);
  // The UTF-8 folder cases make the cut step back one, two and three bytes. With 255 a's and a
  // 4-byte character the folder has 259 bytes; a cut at 258 lands on the last continuation byte
  // and moves back to the lead byte at 255, leaving room for "/b".
  const JoinCase cases[] = {
      {"/a/", "b", "", "/a/b"},
      {"/a", "b", ".txt", "/a/b.txt"},
      {"", "b", "", "b"},
      {"", "b", ".c", "b.c"},
      {"C:\\x\\", "b", "", "C:\\x\\b"},
      {"/a", "", "", "/a/"},
      // 257 + '/' + 1 = 259 bytes: fits exactly.
      {a257, "b", "", a257 + "/b"},
      {a257, "bc", "", a257 + "/b"},
      // The folder keeps at most 258 bytes, so the separator always fits.
      {a258, "b", "", a258 + "/"},
      {a258 + "zz", "b", "", a258 + "/"},
      // A 2-byte character does not fit in the one byte left: it goes whole.
      {a257, "\xC3\xA9", "", a257 + "/"},
      {Repeat("a", 256), "\xC3\xA9", "", Repeat("a", 256) + "/\xC3\xA9"},
      // The folder cut at 258 bytes would split its last character.
      {a257 + "\xC3\xA9", "b", "", a257 + "/b"},
      {Repeat("a", 256) + "\xE2\x82\xAC", "b", "", Repeat("a", 256) + "/b"},
      {Repeat("a", 255) + "\xF0\x9F\x8E\xB5", "b", "", Repeat("a", 255) + "/b"},
  };
  for (const JoinCase& c : cases) {
    char out[kLFilePathSize];
    LFile::_MakeFilePath(out, c.folder.c_str(), c.name.c_str(), c.extension.c_str());
    EXPECT_EQ(out, c.expected) << "folder length " << c.folder.size() << ", name " << c.name;
    EXPECT_LE(std::strlen(out), kLFilePathMaxLength);
    EXPECT_TRUE(IsWholeUTF8(out));
  }
}

TEST(LFileJoin, ReturnsTheBytesOfNameAndExtensionAndMayWriteOverTheFolder) {
  char buffer[kLFilePathSize] = "/tmp";
  // The same buffer is output and folder, which works because JoinInto copies its inputs before
  // PathWriter empties out. The result counts "name" and ".ext", 4 + 4, and leaves out the folder
  // and the separator.
  EXPECT_EQ(LFile::_MakeFilePath(buffer, buffer, "name", ".ext"), 8u);
  EXPECT_STREQ(buffer, "/tmp/name.ext");

  char out[kLFilePathSize];
  EXPECT_EQ(LFile::MakeFilePathF(out, "/d", "f%03d_%s", 7, "x"), 6u);
  EXPECT_STREQ(out, "/d/f007_x");
}

TEST(LFileJoin, FormattedNameIsCutOnACharacterBoundary) {
  char out[kLFilePathSize];
  std::string name = Repeat("\xE2\x82\xAC", 100);  // 300 bytes
  LFile::MakeFilePathF(out, "/d", "%s", name.c_str());
  EXPECT_TRUE(IsWholeUTF8(out));
  // "/d/" takes 3 of the 259 bytes and leaves 256. 85 characters fill 255 of them, and the last
  // byte stays unused because a 3-byte character cannot be split.
  EXPECT_EQ(std::strlen(out), 3u + 85 * 3);  // "/d/" and as many whole characters as fit
}

struct SecureCase {
  const char* folder;
  const char* name;
  const char* extension;
  const char* expected;
};

TEST(LFileSecureJoin, CleansHostileParts) {
  // In the first case the folder keeps "etc" after its last climbing segment, the name keeps "y"
  // and the extension keeps ".cfg". An extension is scanned from its end for a '.' or a separator,
  // whichever comes first: "/../../x" gives "x", while ".cfg/.." gives just the final ".". A
  // folder that ends in ".." keeps nothing, so the result "f.txt" is relative.
  const SecureCase cases[] = {
      {"/data/../etc", "x/y", "/z.cfg", "etc/y.cfg"},
      {"/data", "../../etc/passwd", "", "/data/passwd"},
      {"/data", "..\\..\\win.ini", "", "/data/win.ini"},
      {"/data", "/etc/passwd", "", "/data/passwd"},
      {"/data", "C:\\boot.ini", "", "/data/boot.ini"},
      {"/data", "..", "", "/data/"},
      {"/data", ".", ".", "/data/"},
      {"/data", "", "", "/data/"},
      {"/data", "a", "/../../x", "/data/ax"},
      {"/data", "a", "x/y.tar.gz", "/data/a.gz"},
      {"/data", "a", ".cfg/..", "/data/a."},
      {"/a/./b", "f", "", "b/f"},
      {"/data/..", "f", ".txt", "f.txt"},
      {"", "../x", ".y", "x.y"},
      // Dots inside folder names are no climbing segments.
      {"/home/a.b/c", "f", ".txt", "/home/a.b/c/f.txt"},
      {"/srv/..hidden/x", "f", "", "/srv/..hidden/x/f"},
  };
  for (const SecureCase& c : cases) {
    char out[kLFilePathSize];
    LFile::_MakeFilePathSecure(out, c.folder, c.name, c.extension);
    EXPECT_STREQ(out, c.expected) << c.folder << " | " << c.name << " | " << c.extension;
  }
}

TEST(LFileSecureJoin, NoCombinationOfHostileNameAndExtensionLeavesTheFolder) {
  const char* names[] = {"..",      ".",   "../..", "../../etc/passwd", "..\\..", "/",     "\\", "",
                         "a/../..", "x/.", "./..",  "//..//",           "\\..\\", "a\\..", "..."};
  const char* extensions[] = {"", ".", "..", "/..", "\\..", "./..", "/../..", ".x/..", "/"};
  const std::string folder = "/safe/base";
  for (const char* name : names) {
    for (const char* extension : extensions) {
      char out[kLFilePathSize];
      LFile::_MakeFilePathSecure(out, folder.c_str(), name, extension);
      std::string result = out;
      // Fatal on purpose: if the prefix were missing, result could be shorter than the position
      // given to substr below, which would then throw.
      ASSERT_EQ(result.compare(0, folder.size() + 1, folder + "/"), 0) << result;
      std::string last = result.substr(folder.size() + 1);
      EXPECT_EQ(last.find_first_of("/\\"), std::string::npos)
          << "name '" << name << "' extension '" << extension << "' gave " << result;
      // Name and extension can be harmless apart and climb together: name "." with extension ".."
      // keeps "." from each, which would join to "..". Both are then dropped and the last
      // component is empty. Longer runs such as "..." are ordinary names and may remain.
      EXPECT_NE(last, "..") << "name '" << name << "' extension '" << extension << "'";
      EXPECT_NE(last, ".") << "name '" << name << "' extension '" << extension << "'";
    }
  }
}

struct SplitCase {
  const char* path;
  const char* folder;
  const char* file;
  const char* name;
  const char* extension;  // null: none
  const char* base;
};

TEST(LFileSplit, SplitsPathsIntoTheirParts) {
  // The extension is searched in the file part alone, so the dot in "/x.d/a" does not count. A
  // trailing dot is an extension of length 1, as in "rel/a.", unlike none at all, which returns
  // -1. For the base folder the search for a separator starts at index 2, which steps over a
  // leading '/': "/Users/x/y" stops at index 6 and gives "/Users".
  const SplitCase cases[] = {
      {"/a", "/", "a", "a", nullptr, "/a"},
      {"a", "", "a", "a", nullptr, "a"},
      {"/x/.profile", "/x", ".profile", ".profile", nullptr, "/x"},
      {"/x/a.b.c", "/x", "a.b.c", "a.b", ".c", "/x"},
      {"/x.d/a", "/x.d", "a", "a", nullptr, "/x.d"},
      {"/Users/x/y", "/Users/x", "y", "y", nullptr, "/Users"},
      {"C:\\dir", "C:", "dir", "dir", nullptr, "C:"},
      {"C:\\dir\\f.TXT", "C:\\dir", "f.TXT", "f", ".TXT", "C:"},
      {"/a/b/", "/a/b", "", "", nullptr, "/a"},
      {"/", "/", "", "", nullptr, "/"},
      {"", "", "", "", nullptr, ""},
      {"rel/a.", "rel", "a.", "a", ".", "rel"},
  };
  for (const SplitCase& c : cases) {
    char out[kLFilePathSize];
    LFile::_GetFolderFromPath(out, c.path);
    EXPECT_STREQ(out, c.folder) << "folder of " << c.path;
    LFile::_GetFileFromPath(out, c.path);
    EXPECT_STREQ(out, c.file) << "file of " << c.path;
    LFile::_GetFileNameFromPath(out, c.path);
    EXPECT_STREQ(out, c.name) << "name of " << c.path;
    int length = LFile::_GetFileExtensionFromPath(out, c.path);
    if (c.extension == nullptr) {
      EXPECT_EQ(length, -1) << "extension of " << c.path;
      // out still held the name from the call before, so this shows that the output is emptied
      // even when -1 is returned.
      EXPECT_STREQ(out, "");
    } else {
      EXPECT_STREQ(out, c.extension) << "extension of " << c.path;
      EXPECT_EQ(length, int(std::strlen(c.extension)));
    }
    LFile::_GetBaseFolderFromPath(out, c.path);
    EXPECT_STREQ(out, c.base) << "base of " << c.path;
  }
}

TEST(LFileSplit, AppliesANewExtension) {
  // The exemption for a leading '.' applies to index 0 of the whole path, not of the file part, so
  // ".hidden" and "/x/.hidden" give different results. In the last two cases 257 bytes leave room
  // for 2: ".lck" is cut to ".l", and ".\xC3\xA9" to "." because its 2-byte character does not fit
  // in the one byte after the dot.
  const struct {
    std::string path, extension, expected;
  } cases[] = {
      {"/x/a.txt", ".lck", "/x/a.lck"},
      {"/x.d/a", ".lck", "/x.d/a.lck"},
      {".hidden", ".lck", ".hidden.lck"},  // a '.' at index 0 starts no extension
      {"/x/.hidden", ".lck", "/x/.lck"},
      {"a.b.c", "", "a.b"},
      {Repeat("a", 257), ".lck", Repeat("a", 257) + ".l"},
      {Repeat("a", 257), ".\xC3\xA9", Repeat("a", 257) + "."},
  };
  for (const auto& c : cases) {
    char out[kLFilePathSize];
    size_t length = LFile::_ApplyNewFileExtension(out, c.path.c_str(), c.extension.c_str());
    EXPECT_EQ(out, c.expected);
    // The length returned here is that of the whole path, whereas _MakeFilePath counts just the
    // name and extension.
    EXPECT_EQ(length, c.expected.size());
  }
}

TEST(LFileAbsolute, ResolvesRelativePathsAgainstABase) {
  // Each leading "../" cuts the base back to just after its previous separator: "/a/b" becomes
  // "/a/", then "/". A base of at most one character is not cut further, so a third "../" stays in
  // the result. A ':' before any separator makes the path count as absolute, so "c:d/e" ignores
  // the base while "d/e:f" is joined to it.
  const struct {
    const char* base;
    const char* relative;
    const char* extension;
    const char* expected;
  } cases[] = {
      {"/a/b", "../c", "", "/a/c"},
      {"/a/b", "./c", "", "/a/b/c"},
      {"/a/b", "/c", "", "/c"},
      {"/a/b", "\\c", ".x", "\\c.x"},
      {"/a/b", "C:\\c", "", "C:\\c"},
      {"/a/b", "c:d/e", "", "c:d/e"},
      {"/a/b", "d/e:f", "", "/a/b/d/e:f"},
      {"/a/b/", "../c", "", "/a/c"},
      {"/a/b", "../../c", "", "/c"},
      {"/a/b", "../../../c", "", "/../c"},  // climbing stops at the root
      {"/a/b", ".\\..\\c", ".txt", "/a/c.txt"},
      {"/a/b", ".profile", "", "/a/b/.profile"},
      {"/a/b", "...", "", "/a/b/..."},
      {"a", "../c", "", "a/../c"},  // a one-character base is not shortened
      {"", "c", "", "c"},
  };
  for (const auto& c : cases) {
    char out[kLFilePathSize];
    LFile::MakeAbsoluteFilePath(out, c.base, c.relative, c.extension);
    EXPECT_STREQ(out, c.expected) << c.base << " + " << c.relative;
  }
}

TEST(LFileRelate, FindsThePartOfAPathBelowABase) {
  // A matching prefix is not enough: the base must end at a separator in path, which rules out
  // "/a/bc" under "/a/b". "/a/b/" is accepted with an empty rest, while "/a/b" itself is refused.
  // Either kind of slash matches the other, but letter case must agree.
  const struct {
    const char* base;
    const char* path;
    bool under;
    const char* rest;
  } cases[] = {
      {"/a/b", "/a/b/c", true, "c"},  {"/a/b", "/a/b/c/d.txt", true, "c/d.txt"},
      {"/a/b", "/a/bc", false, ""},   {"/a/b", "/a/b/", true, ""},
      {"/a/b", "/a/b", false, ""},    {"/a/b", "/a\\b\\c", true, "c"},
      {"/a/b/", "/a/b/c", true, "c"}, {"/A/b", "/a/b/c", false, ""},
      {"/a/b", "/a", false, ""},      {"", "/a", false, ""},
  };
  for (const auto& c : cases) {
    // Filled beforehand so that the refused cases prove out is emptied and not left as it was.
    char out[kLFilePathSize] = "garbage";
    EXPECT_EQ(LFile::GetRelativePathFromAbsolutePath(out, c.base, c.path), c.under) << c.base << " / " << c.path;
    EXPECT_STREQ(out, c.rest) << c.base << " / " << c.path;
  }
}

TEST(LFileRelate, MakesRelativePaths) {
  // From "/a/b" to "/a/c/d" the source gets a final '/', the common part is "/a/", and the one '/'
  // left in "b/" gives one "../" before "c/d". In the last case the file form goes back to the
  // common "/a/" and keeps "bc/", while the folder form cuts after "/a/b" and keeps "c/".
  const struct {
    const char* from;
    const char* to;
    const char* filePath;  // MakeRelativeFilePath
    const char* folder;    // MakeRelativeFolder
  } cases[] = {
      {"/a/b", "/a/c/d", "../c/d", "../c/d"},
      {"/a/b/", "/a/b/c", "c", "c"},
      {"/a/b/c", "/x", "../../../x", "../../../x"},
      {"/a", "/a/b", "b", "b"},
      // The folder form compares character by character: "/a/b" is common to both here.
      {"/a/b", "/a/bc/", "../bc/", "../c/"},
  };
  for (const auto& c : cases) {
    char out[kLFilePathSize];
    EXPECT_TRUE(LFile::MakeRelativeFilePath(out, c.from, c.to));
    EXPECT_STREQ(out, c.filePath) << c.from << " -> " << c.to;
    EXPECT_TRUE(LFile::MakeRelativeFolder(out, c.from, c.to));
    EXPECT_STREQ(out, c.folder) << c.from << " -> " << c.to;
  }
}

TEST(LFileCompact, ShortensByCharacters) {
  const std::string path60 = "/" + Repeat("abcdefghij", 5) + "012345678";  // 60 characters
  // The expected strings below take their tails at offsets counted from 60, so a path of another
  // length would make them meaningless.
  ASSERT_EQ(path60.size(), 60u);
  const std::string wide60 = Repeat("\xC3\xA9", 60);  // 60 characters, 120 bytes
  // The limit counts characters and includes the three dots: 50 leaves 47, split 23 before and 24
  // after, with the odd one going to the tail. A path of exactly the limit's length is still
  // shortened; at 61 the 60-character path comes back whole. At a limit of 4 or less, the long
  // path leaves dots alone or nothing.
  const struct {
    std::string path;
    size_t length;
    std::string expected;
  } cases[] = {
      {path60, 50, path60.substr(0, 23) + "..." + path60.substr(60 - 24)},
      {path60, 51, path60.substr(0, 24) + "..." + path60.substr(60 - 24)},
      {path60, 61, path60},
      {path60, 60, path60.substr(0, 28) + "..." + path60.substr(60 - 29)},
      {path60, 5, "/..." + path60.substr(59)},
      {path60, 4, "..."},
      {path60, 2, ".."},
      {path60, 0, ""},
      {"ab", 4, "ab"},
      {wide60, 50, Repeat("\xC3\xA9", 23) + "..." + Repeat("\xC3\xA9", 24)},
  };
  for (const auto& c : cases) {
    char out[kLFilePathSize];
    LFile::CompactFilePath(out, c.path.c_str(), c.length);
    EXPECT_EQ(out, c.expected) << "length " << c.length;
  }
}

TEST(LFileCompact, ALongResultIsCutToTheBufferOnACharacterBoundary) {
  const std::string wide = Repeat("\xE2\x82\xAC", 200);  // 200 characters, 600 bytes
  char out[kLFilePathSize];
  // By the split tested above, 150 characters are 147 of three bytes plus the dots, 444 bytes in
  // all, so the buffer's 259-byte limit has to cut the result.
  LFile::CompactFilePath(out, wide.c_str(), 150);
  EXPECT_LE(std::strlen(out), kLFilePathMaxLength);
  EXPECT_TRUE(IsWholeUTF8(out));
  // The two checks before this would also pass for an empty result; this one requires that the
  // start of the path is kept.
  EXPECT_EQ(std::string(out).substr(0, 3), "\xE2\x82\xAC");
}

}  // namespace
