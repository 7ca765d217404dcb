// The operating-system version: parsing, the os-release source read through a copy, the
// kernel-release fallback and the cache; the command runners.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fstream>
#include <string>

#include "tools/process/ScopedEnvironment.h"
#include "tools/process/TempFolder.h"
#include "lib/core/LOSVersion.h"
#include "lib/core/LRunCommandLineProcess.h"

namespace {

using ScopedEnv = pelkin::process::ScopedEnvironment;
using pelkin::process::TempFolder;

struct Version {
  int major, minor, patch;
  bool operator==(const Version&) const = default;
};

// Found by gtest through the argument's namespace, so a failed comparison prints 14.6.1 rather
// than raw bytes.
std::ostream& operator<<(std::ostream& out, const Version& v) {
  return out << v.major << "." << v.minor << "." << v.patch;
}

// The parts arrive as unsigned char and widen to int here, so each lies between 0 and 255.
Version Current() {
  unsigned char major = 0, minor = 0, patch = 0;
  LGetOSVersion(major, minor, patch);
  return {major, minor, patch};
}

TEST(LOSVersionParse, SplitsAtDots) {
  const struct {
    const char* text;
    bool ok;
    Version version;
  } cases[] = {
      {"14.6.1", true, {14, 6, 1}}, {"15.0", true, {15, 0, 0}},     {"13", true, {13, 0, 0}},
      {"24.04", true, {24, 4, 0}},  {"3.19.1.7", true, {3, 19, 1}}, {"6.1.0-18-amd64", true, {6, 1, 0}},
      {"1..3", true, {1, 0, 0}},    {"x.2", true, {0, 2, 0}},       {"", false, {-1, -1, -1}},
      {".5", false, {-1, -1, -1}},
  };
  for (const auto& c : cases) {
    // A failed parse must leave its outputs alone, so the two false cases expect these -1 values
    // back.
    Version v{-1, -1, -1};
    EXPECT_EQ(_LParseVersionText(c.text, v.major, v.minor, v.patch), c.ok) << c.text;
    EXPECT_EQ(v, c.version) << c.text;
  }
}

TEST(LOSVersionParse, FindsVersionIDInOSReleaseText) {
  // The key has to start the line after optional blanks, which rules out "#VERSION_ID" and
  // "MY_VERSION_ID". A bare value ends at a blank or '#', a backslash inside double quotes keeps
  // the next character, and the last assignment wins.
  const struct {
    const char* text;
    const char* id;  // null: none
  } cases[] = {
      {"NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nID=debian\n", "12"},
      {"VERSION_ID=24.04\n", "24.04"},
      {"VERSION_ID='3.19.1'", "3.19.1"},
      {"  VERSION_ID=\"1\\\"2\"\n", "1\"2"},
      {"VERSION_ID=7 # comment\n", "7"},
      {"VERSION_ID=\"1\"\nVERSION_ID=\"2\"\n", "2"},
      {"NAME=Arch\nBUILD_ID=rolling\n", nullptr},
      {"VERSION_ID=\"\"\n", nullptr},
      {"#VERSION_ID=9\n", nullptr},
      {"MY_VERSION_ID=9\n", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    // Filled beforehand, so a match proves that the call wrote the buffer.
    char out[64] = "stale";
    EXPECT_EQ(_LFindOSReleaseVersionID(c.text, out, sizeof out), c.id != nullptr) << c.text;
    if (c.id != nullptr) {
      EXPECT_STREQ(out, c.id) << c.text;
    }
  }
}

// The version read from fixture sources, with the temporary folder in a private place.
class LOSVersionSourceTest : public ::testing::Test {
protected:
  // Declared first because the initialisers of cache and osRelease use it; members are built in
  // this order and destroyed in reverse.
  TempFolder temp;
  ScopedEnv cache{"XDG_CACHE_HOME", (temp / "cache").c_str()};
  std::string osRelease = temp / "os-release";
  std::string kernel = "6.1.0-18-amd64";

  // The installed source points into osRelease and kernel without copying their text. After
  // changing either string, call this again before asking for the version.
  void Use(const char* kernelRelease = nullptr) {
    LOSVersionSource source;
    source.pOSReleasePath = osRelease.c_str();
    source.pKernelRelease = kernelRelease ? kernelRelease : kernel.c_str();
    _LSetOSVersionSource(&source);
  }
  // Runs while the fixture's strings still exist, so the library is never left with pointers to
  // destroyed ones.
  void TearDown() override { _LSetOSVersionSource(nullptr); }

  // Skips names that start with a dot, including "." and "..". A folder that cannot be opened
  // counts as 0.
  size_t EntriesInCache() const {
    size_t n = 0;
    if (DIR* dir = opendir((temp / "cache").c_str())) {
      while (struct dirent* entry = readdir(dir)) {
        if (entry->d_name[0] != '.') ++n;
      }
      closedir(dir);
    }
    return n;
  }
};

TEST_F(LOSVersionSourceTest, ReadsVersionIDThroughACopyThatIsRemoved) {
  temp.WriteFile("os-release", "NAME=\"Test OS\"\nVERSION_ID=\"14.6.1\"\n");
  Use();
  EXPECT_EQ(Current(), (Version{14, 6, 1}));
  EXPECT_EQ(EntriesInCache(), 0u);
  unsigned char major = 0, minor = 0;
  LGetOSVersion(major, minor);
  EXPECT_EQ(major, 14);
  EXPECT_EQ(minor, 6);
}

TEST_F(LOSVersionSourceTest, TheCacheKeepsTheFirstAnswer) {
  temp.WriteFile("os-release", "VERSION_ID=15.0\n");
  Use();
  EXPECT_EQ(Current(), (Version{15, 0, 0}));
  temp.WriteFile("os-release", "VERSION_ID=16.1\n");
  // Major 15 marked the cache as filled, so the rewritten file is not read.
  EXPECT_EQ(Current(), (Version{15, 0, 0}));
  Use();  // a new source empties the cache
  EXPECT_EQ(Current(), (Version{16, 1, 0}));
}

TEST_F(LOSVersionSourceTest, FallsBackOnTheKernelReleaseAndDoesNotRetry) {
  // Without a VERSION_ID line the search fails, and the kernel text "6.1.0-18-amd64" is stored as
  // 6.1.0.
  temp.WriteFile("os-release", "NAME=Rolling\nBUILD_ID=rolling\n");
  Use();
  EXPECT_EQ(Current(), (Version{6, 1, 0}));
  // The failed read is not repeated: the kernel's answer stays.
  temp.WriteFile("os-release", "VERSION_ID=12\n");
  EXPECT_EQ(Current(), (Version{6, 1, 0}));

  // Now cp itself fails, yet the temporary file made for it must still be removed. Use is needed
  // again because the string has changed.
  osRelease = temp / "missing";
  Use("5.10.209-1");
  EXPECT_EQ(Current(), (Version{5, 10, 209}));
  EXPECT_EQ(EntriesInCache(), 0u);
}

TEST_F(LOSVersionSourceTest, ATemporaryFolderNameNeverReachesAShell) {
  TempFolder other;
  // The path reaches /bin/cp as a single argument, so the spaces, quotes and backticks stay plain
  // characters. Getting 13.7 rather than the kernel's 6.1.0 shows that the copy was made and read.
  std::string hostile = other / "it's $(touch pwned) `x`";
  ScopedEnv moved("XDG_CACHE_HOME", hostile.c_str());
  temp.WriteFile("os-release", "VERSION_ID=\"13.7\"\n");
  Use();
  EXPECT_EQ(Current(), (Version{13, 7, 0}));
  std::ifstream pwned(other / "pwned");
  EXPECT_FALSE(pwned.good());
}

TEST_F(LOSVersionSourceTest, LaterThanSupportedComparesTheNumbers) {
  // "14.10" and "100.1" sort before "14.6" as text but are later as numbers: 10 > 6 and 100 > 14.
  // "14" has minor 0, so it is not later.
  const struct {
    const char* id;
    bool later;
  } cases[] = {{"14.6", false}, {"13.7", false}, {"14.7", true}, {"15.0", true},
               {"14.10", true}, {"14", false},   {"100.1", true}};
  for (const auto& c : cases) {
    temp.WriteFile("os-release", std::string("VERSION_ID=") + c.id + "\n");
    Use();
    EXPECT_EQ(IsOSLaterThanSupported(), c.later) << c.id;
  }
  EXPECT_STREQ(LGetOSLatestSupported(), "14.6");
}

TEST(LOSVersionSystem, TheRunningSystemHasAVersionAndAFamily) {
  _LSetOSVersionSource(nullptr);
  Version v = Current();
  EXPECT_GE(v.major, 1);  // either the distribution's version or the kernel's
  // Exactly "Linux" and its terminator, the 6 bytes that LGetOSFamily writes.
  char family[6];
  LGetOSFamily(family);
  EXPECT_STREQ(family, "Linux");
}

TEST(LRunCommandLine, TrueOnlyForANormalExitWithStatusZero) {
  // In a shell $$ is the shell's own process id, so the two kill commands end it by a signal
  // instead of an exit status.
  const struct {
    const char* command;
    bool ok;
  } cases[] = {
      {"exit 0", true},      {"true", true},           {"exit 1", false},           {"exit 255", false},
      {"kill -9 $$", false}, {"kill -SEGV $$", false}, {"/no/such/program", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RunCommandLineProcess(c.command), c.ok) << c.command;
  }
  EXPECT_FALSE(RunCommandLineProcess(nullptr));
}

TEST(LRunCommandLine, ProgramsRunWithoutAShell) {
  const char* ok[] = {"true", nullptr};
  const char* fail[] = {"false", nullptr};
  // With sh -c, the argument after the script becomes $0. The test succeeds only if that text
  // arrives as one unchanged word.
  const char* quoted[] = {"sh", "-c", "test \"$0\" = \"a b;'c'\"", "a b;'c'", nullptr};
  EXPECT_TRUE(LRunProgramAndWait("/bin/true", ok));
  EXPECT_FALSE(LRunProgramAndWait("/bin/false", fail));
  EXPECT_TRUE(LRunProgramAndWait("/bin/sh", quoted));
  EXPECT_FALSE(LRunProgramAndWait("/no/such/program", ok));
  EXPECT_FALSE(LRunProgramAndWait(nullptr, ok));
}

}  // namespace
