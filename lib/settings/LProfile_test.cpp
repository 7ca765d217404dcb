/*
 * Runs the profile functions on real files in temporary folders and compares both the values read
 * and the exact bytes on disk. The cache belongs to the process and outlives a single test, so
 * tests call LProfileFreeAll where the next read must come from disk or the number of cached files
 * must start at zero. Changes from outside are played by plain file writes, renames and held
 * locks, while forked children and threads exercise shared files, process exit and sudden death.
 * Tests that need python3 or root skip themselves without it.
 */
#include "lib/settings/LProfile.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "tools/process/TempFolder.h"

using pelkin::process::TempFolder;

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The temporary stream closes at the end of the statement, so the bytes are in the file on return.
// An existing file is truncated and rewritten in place and keeps its inode.
void WriteFile(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// Replaces the file as an outside program that writes a new file and renames it would.
void ReplaceFromOutside(const std::string& path, const std::string& bytes) {
  // Written next to the target, since rename works only within one file system. The target then
  // has a new inode, one of the things the cache compares.
  WriteFile(path + ".new", bytes);
  rename((path + ".new").c_str(), path.c_str());
}

std::string Get(const std::string& path, const char* section, const char* key, const char* fallback = "<missing>") {
  // LProfileGetString takes no size and may write kLFilePathSize bytes, so the buffer must not be
  // smaller.
  char out[260];
  LProfileGetString(path.c_str(), section, key, fallback, out);
  return out;
}

int WaitExit(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  // Death by a signal becomes 128 plus its number, as in a shell: SIGKILL gives 137 and cannot
  // pass for exit code 0.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

uint64_t gFakeNowMs = 0;
uint64_t FakeClock() { return gFakeNowMs; }

}  // namespace

TEST(LProfile, WritesTheFileFormAndReadsIgnoringCase) {
  TempFolder dir;
  std::string path = dir / "a.ini";
  ASSERT_TRUE(LProfileSetString(path.c_str(), "Audio", "Volume", "5"));
  EXPECT_EQ(ReadFile(path), "[Audio]\r\nVolume=5\r\n\r\n");
  EXPECT_EQ(Get(path, "AUDIO", "volume"), "5");
  ASSERT_TRUE(LProfileSetString(path.c_str(), "audio", "VOLUME", "6"));
  ASSERT_TRUE(LProfileSetString(path.c_str(), "Audio", "Expr", "a=b=c"));
  ASSERT_TRUE(LProfileSetString(path.c_str(), "Video", "Size", ""));
  EXPECT_EQ(ReadFile(path), "[Audio]\r\nVolume=6\r\nExpr=a=b=c\r\n\r\n[Video]\r\nSize=\r\n\r\n");
  LProfileFreeAll();
  EXPECT_EQ(Get(path, "audio", "expr"), "a=b=c");
  EXPECT_EQ(Get(path, "Video", "Size"), "");
  EXPECT_EQ(Get(path, "Video", "Other"), "<missing>");
  EXPECT_EQ(Get(path, "None", "Size"), "<missing>");
  ASSERT_TRUE(LProfileSetString(path.c_str(), "Audio", "Volume", nullptr));
  EXPECT_EQ(ReadFile(path), "[Audio]\r\nExpr=a=b=c\r\n\r\n[Video]\r\nSize=\r\n\r\n");
}

TEST(LProfile, ReadsLinesAsTheFormatSays) {
  TempFolder dir;
  std::string path = dir / "r.ini";
  std::string longValue(600, 'v');
  // One text covers many rules: a key before any section, junk after ']', a line without '=', a
  // header without ']', a line ended by "\r" alone, and a second [S] that continues the first, so
  // K=3 replaces k=1.
  WriteFile(path, "before=ignored\n[S]junk\nno equals line\n\nk=1\r\n[T\nx=2\r[S]\nk2=" + longValue + "\nK=3\n");
  EXPECT_EQ(Get(path, "S", "k"), "3") << "a later line replaces the value";
  EXPECT_EQ(Get(path, "T", "x"), "2");
  EXPECT_EQ(Get(path, "S", "before"), "<missing>");
  EXPECT_EQ(Get(path, "S", "k2"), std::string(259, 'v'));
}

TEST(LProfile, RefusesTextsThatWouldInjectLines) {
  TempFolder dir;
  std::string path = dir / "i.ini";
  ASSERT_TRUE(LProfileSetString(path.c_str(), "S", "k", "v"));
  std::string before = ReadFile(path);
  struct Case {
    const char* section;
    const char* key;
    const char* value;
  };
  // One character over the limit. The string has a name because the cases keep only its c_str()
  // pointer.
  const std::string longText(260, 'x');
  const Case cases[] = {
      {"S", "k", "v\r\n[Admin]\r\nrole=root"},
      {"S", "k", "v\n"},
      {"S", "k\r", "v"},
      {"S", "[Admin]", "v"},
      {"S", "a=b", "v"},
      {"S]x", "k", "v"},
      {"S\n", "k", "v"},
      {"S", longText.c_str(), "v"},
      {"S", "k", longText.c_str()},
      {nullptr, "k", "v"},
  };
  // Written as given, the first case would add a section [Admin] with a key of its own. Each call
  // is refused before it reaches the cache, so nothing is left pending either.
  for (const Case& c : cases) {
    EXPECT_FALSE(LProfileSetString(path.c_str(), c.section, c.key, c.value))
        << (c.section ? c.section : "null") << " / " << (c.key ? c.key : "null");
  }
  EXPECT_EQ(ReadFile(path), before);
  EXPECT_EQ(Get(path, "Admin", "role"), "<missing>");
}

TEST(LProfile, SeesOutsideEditsAndKeysDeletedOutside) {
  TempFolder dir;
  std::string path = dir / "o.ini";
  ASSERT_TRUE(LProfileSetString(path.c_str(), "S", "a", "1"));
  ASSERT_TRUE(LProfileSetString(path.c_str(), "S", "b", "2"));
  // Nothing is pending at this point, so the outside version must win completely and not be merged
  // with the cached b.
  ReplaceFromOutside(path, "[S]\r\na=10\r\n");
  EXPECT_EQ(Get(path, "S", "a"), "10");
  EXPECT_EQ(Get(path, "S", "b"), "<missing>") << "a key deleted outside stays deleted";
  // An edit in place that changes the size.
  WriteFile(path, "[S]\r\na=100\r\n");
  EXPECT_EQ(Get(path, "S", "a"), "100");
  unlink(path.c_str());
  EXPECT_EQ(Get(path, "S", "a"), "<missing>");
}

TEST(LProfile, ADeferredSectionRemovalSurvivesARereadAndIsWrittenAtTheFlush) {
  TempFolder dir;
  std::string path = dir / "d.ini";
  ASSERT_TRUE(LProfileSetString(path.c_str(), "Gone", "k", "1"));
  ASSERT_TRUE(LProfileSetString(path.c_str(), "Kept", "k", "2"));
  // A null key removes the whole section; this is only queued and returns true without writing.
  ASSERT_TRUE(LProfileSetString(path.c_str(), "Gone", nullptr, nullptr));
  EXPECT_EQ(Get(path, "Gone", "k"), "<missing>");
  EXPECT_NE(ReadFile(path).find("[Gone]"), std::string::npos) << "written only at the flush";
  // The outside version brings [Gone] back and adds [New]. The re-read has to take in the second
  // and then replay the removal on top of the first.
  ReplaceFromOutside(path, "[Gone]\r\nk=1\r\n\r\n[Kept]\r\nk=2\r\n\r\n[New]\r\nn=3\r\n\r\n");
  EXPECT_EQ(Get(path, "New", "n"), "3");
  EXPECT_EQ(Get(path, "Gone", "k"), "<missing>") << "the re-read lost the pending removal";
  ASSERT_TRUE(LProfileFlushFile(path.c_str()));
  EXPECT_EQ(ReadFile(path), "[Kept]\r\nk=2\r\n\r\n[New]\r\nn=3\r\n\r\n");
}

TEST(LProfile, AWriteWhoseLockFailedIsKeptAndWrittenLater) {
  TempFolder dir;
  std::string path = dir / "l.ini";
  ASSERT_TRUE(LProfileSetString(path.c_str(), "S", "a", "1"));
  // flock belongs to the open file description, so this separate descriptor blocks the cache
  // although both are in one process.
  int holder = open(path.c_str(), O_RDONLY);
  ASSERT_EQ(flock(holder, LOCK_EX), 0);
  // The wait for the lock ends after its time limit. False means not written yet: the change stays
  // pending.
  EXPECT_FALSE(LProfileSetString(path.c_str(), "S", "a", "2"));
  EXPECT_EQ(Get(path, "S", "a"), "2") << "this process sees its own pending change";
  EXPECT_FALSE(LProfileFlushFile(path.c_str()));
  // Someone else changes the file meanwhile (by rename, so our lock does not stop them).
  ReplaceFromOutside(path, "[S]\r\na=1\r\nb=outside\r\n");
  // Closing the descriptor releases the lock. It was on the old inode anyway, as the rename put a
  // new file at the path.
  close(holder);
  EXPECT_EQ(Get(path, "S", "a"), "2");
  ASSERT_TRUE(LProfileFlushFile(path.c_str()));
  // The flush merged both sides: b from the outside version and the pending a=2 over its a=1.
  EXPECT_EQ(ReadFile(path), "[S]\r\na=2\r\nb=outside\r\n\r\n");
}

TEST(LProfile, AFileUnusedForTenMinutesIsDroppedAtTheNextFlush) {
  TempFolder dir;
  std::string used = dir / "used.ini";
  std::string idle = dir / "idle.ini";
  LProfileFreeAll();
  gFakeNowMs = 1000000;
  LProfileSetClock(FakeClock);
  ASSERT_TRUE(LProfileSetString(idle.c_str(), "S", "k", "1"));
  ASSERT_TRUE(LProfileSetString(used.c_str(), "S", "k", "1"));
  EXPECT_EQ(LProfileGetCachedFileCount(), 2u);
  gFakeNowMs += 599999;
  // Both files were last used at 1000000. This read moves the mark of used.ini to 1599999, while
  // idle.ini has now been unused for 599999 ms.
  Get(used, "S", "k");
  EXPECT_TRUE(LProfileFlush());
  EXPECT_EQ(LProfileGetCachedFileCount(), 2u) << "599,999 ms is not yet too long";
  // idle.ini reaches 600000 ms and is dropped; used.ini stands at 1 ms.
  gFakeNowMs += 1;
  EXPECT_TRUE(LProfileFlush());
  EXPECT_EQ(LProfileGetCachedFileCount(), 1u);
  LProfileSetClock(nullptr);
  LProfileFreeAll();
}

TEST(LProfile, ProcessExitWritesPendingChanges) {
  TempFolder dir;
  std::string path = dir / "x.ini";
  ASSERT_TRUE(LProfileSetString(path.c_str(), "A", "k", "1"));
  ASSERT_TRUE(LProfileSetString(path.c_str(), "B", "k", "2"));
  // The child inherits the cache and the exit handler, which was registered when the first file
  // entered the cache.
  pid_t child = fork();
  if (child == 0) {
    LProfileSetString(path.c_str(), "A", nullptr, nullptr);
    exit(0);  // runs the exit handler
  }
  ASSERT_EQ(WaitExit(child), 0);
  EXPECT_EQ(ReadFile(path), "[B]\r\nk=2\r\n\r\n");
}

TEST(LProfileTyped, ConvertsEachTextForm) {
  TempFolder dir;
  std::string path = dir / "t.ini";
  const char* p = path.c_str();
  ASSERT_TRUE(LProfileSetDuration(p, "S", "d", 3723004));
  EXPECT_EQ(Get(path, "S", "d"), "1:02:03.004");
  EXPECT_EQ(LProfileGetDuration(p, "S", "d", 0), 3723004);
  ASSERT_TRUE(LProfileSetDuration(p, "S", "d", -1500));
  EXPECT_EQ(Get(path, "S", "d"), "-0:00:01.500");
  EXPECT_EQ(LProfileGetDuration(p, "S", "d", 0), -1500);
  // The magnitude of the smallest value does not fit int64_t; this checks that it is formatted in
  // unsigned arithmetic.
  ASSERT_TRUE(LProfileSetDuration(p, "S", "d", INT64_MIN));
  EXPECT_EQ(Get(path, "S", "d"), "-2562047788015:12:55.808");
  // The lowest level has its own text, and the parser's lowest result is -127, so -128 does not
  // come back as itself.
  ASSERT_TRUE(LProfileSetDecibels(p, "S", "db", -128));
  EXPECT_EQ(Get(path, "S", "db"), "--dB");
  EXPECT_EQ(LProfileGetDecibels(p, "S", "db", 0), -127);
  ASSERT_TRUE(LProfileSetDecibels(p, "S", "db", -6));
  EXPECT_EQ(LProfileGetDecibels(p, "S", "db", 0), -6);
  EXPECT_EQ(LProfileGetDecibels(p, "S", "missing", 9), 9);
  ASSERT_TRUE(LProfileSetTimeOfDay(p, "S", "t", 3 * 3600 + 4 * 60 + 5));
  EXPECT_EQ(Get(path, "S", "t"), "03:04:05");
  EXPECT_EQ(LProfileGetTimeOfDay(p, "S", "t", -1), 3 * 3600 + 4 * 60 + 5);
  ASSERT_TRUE(LProfileSetInt(p, "S", "i", -42));
  EXPECT_EQ(LProfileGetInt(p, "S", "i", 0), -42);
  EXPECT_EQ(LProfileGetInt(p, "S", "missing", 7), 7);
  EXPECT_TRUE(LProfileGetBool(p, "S", "missing", true));
  EXPECT_FALSE(LProfileGetBool(p, "S", "missing", false));
  ASSERT_TRUE(LProfileSetBool(p, "S", "b", false));
  EXPECT_FALSE(LProfileGetBool(p, "S", "b", true));
  EXPECT_EQ(LProfileIncrementCount(p, "S", "file"), 0);
  EXPECT_EQ(LProfileIncrementCount(p, "S", "file"), 1);
  EXPECT_EQ(Get(path, "S", "filecount"), "2");
  ASSERT_TRUE(LProfileSetString(p, "S", "item3name", "x"));
  ASSERT_TRUE(LProfileMoveIndexedKey(p, "S", "item", "name", 3, 1));
  EXPECT_EQ(Get(path, "S", "item1name"), "x");
  EXPECT_EQ(Get(path, "S", "item3name"), "<missing>");
}

TEST(LProfileTyped, ParsesNumbersAtTheirLimits) {
  struct Case {
    const char* text;
    int64_t int64;
  };
  const Case cases[] = {
      {"", 77},  // the default
      {"  \t12", 12},
      {"-5", -5},
      {"+5", 5},
      {"99999999999999999999999", INT64_MAX},
      {"-99999999999999999999999", -INT64_MAX},
      {"12abc", 12},
      {"abc", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(LProfileParseInt64(c.text, 77), c.int64) << c.text;
  // About 10^17 hours are 3.6 * 10^23 ms, far beyond INT64_MAX, so the result is clamped on both
  // sides of zero.
  EXPECT_EQ(LProfileParseDuration("99999999999999999:00:00.000", 0), INT64_MAX);
  EXPECT_EQ(LProfileParseDuration("-99999999999999999:00:00.000", 0), -INT64_MAX);
  EXPECT_EQ(LProfileParseDuration("", 5), 5);
  EXPECT_EQ(LProfileParseDecibels("300dB", 0), 127);
  EXPECT_EQ(LProfileParseDecibels("-300dB", 0), -127);
}

// configparser (Python's INI reader) and this reader agree on the common subset: lower-case
// section names, keys without '=', ':' or leading specials, values with '=', no comments, no
// spaces around '='.
TEST(LProfile, AgreesWithPythonsConfigparser) {
  if (system("python3 -c 'import configparser' 2>/dev/null") != 0) {
    GTEST_SKIP() << "python3 with configparser is not available";
  }
  constexpr int kFiles = 1000;
  TempFolder dir;
  std::mt19937 random(2024);
  auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(random); };
  const std::string keyChars = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_.-";
  const std::string valueChars = keyChars + "=:;#[]% !\"'&*()";
  auto word = [&](const std::string& alphabet, int minLength, int maxLength) {
    std::string w;
    int length = minLength + pick(maxLength - minLength + 1);
    for (int i = 0; i < length; ++i) w.push_back(alphabet[size_t(pick(int(alphabet.size())))]);
    return w;
  };
  // The keys written to each file, as spelled there. A set, so a repeated key is compared once.
  std::map<std::string, std::set<std::pair<std::string, std::string>>> universe;
  std::ofstream list(dir / "files.txt");
  for (int f = 0; f < kFiles; ++f) {
    std::string name = dir / ("f" + std::to_string(f) + ".ini");
    std::string text;
    int sections = 1 + pick(4);
    for (int s = 0; s < sections; ++s) {
      std::string section = "s" + std::to_string(pick(3));  // repeats merge in both
      text += "[" + section + "]" + (pick(2) ? "\r\n" : "\n");
      int keys = pick(6);
      for (int k = 0; k < keys; ++k) {
        std::string key = std::string(1, "abcxyz"[pick(6)]) + word(keyChars, 0, 6);
        if (pick(4) == 0) key = "Dup";  // repeated keys: the last one wins in both
        // The first and last characters come from keyChars because configparser strips white space
        // around a value, which this reader keeps.
        std::string value = pick(5) == 0 ? "" : word(keyChars, 1, 1) + word(valueChars, 0, 30) + word(keyChars, 1, 1);
        text += key + "=" + value + (pick(2) ? "\r\n" : "\n");
        universe[name].insert({section, key});
      }
      if (pick(2)) text += "\r\n";
    }
    WriteFile(name, text);
    list << name << "\n";
  }
  list.close();
  std::string script = dir / "oracle.py";
  // strict=False lets sections and keys repeat instead of raising an error, and interpolation=None
  // leaves '%' in values alone. Tabs separate the fields because no key or value contains one.
  WriteFile(script,
            "import configparser, sys\n"
            "for name in open(sys.argv[1]).read().split():\n"
            "    p = configparser.RawConfigParser(strict=False, interpolation=None)\n"
            "    p.read(name)\n"
            "    for s in p.sections():\n"
            "        for k, v in p.items(s):\n"
            "            print(name, s, k, v, sep='\\t')\n");
  std::string command = "python3 " + script + " " + (dir / "files.txt") + " > " + (dir / "oracle.txt");
  ASSERT_EQ(system(command.c_str()), 0);
  std::map<std::string, std::map<std::pair<std::string, std::string>, std::string>> oracle;
  std::ifstream answers(dir / "oracle.txt");
  std::string line;
  while (std::getline(answers, line)) {
    std::stringstream fields(line);
    std::string name, section, key, value;
    std::getline(fields, name, '\t');
    std::getline(fields, section, '\t');
    std::getline(fields, key, '\t');
    std::getline(fields, value);
    oracle[name][{section, key}] = value;
  }
  int compared = 0;
  for (const auto& [name, keys] : universe) {
    for (const auto& [section, key] : keys) {
      // configparser lower-cases keys by default, so its answers are looked up in lower case,
      // while Get is asked with the spelling from the file.
      std::string lower = key;
      for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
      auto found = oracle[name].find({section, lower});
      std::string expected = found != oracle[name].end() ? found->second : "<missing>";
      ASSERT_EQ(Get(name, section.c_str(), key.c_str()), expected) << name << " [" << section << "] " << key;
      ++compared;
    }
  }
  // Keeps the test from passing on few comparisons: it wants more than two keys per file on
  // average.
  EXPECT_GT(compared, 2 * kFiles);
  LProfileFreeAll();
}

TEST(LProfile, TwoProcessesWritingOneFileKeepEveryKey) {
  TempFolder dir;
  std::string path = dir / "shared.ini";
  constexpr int kKeysEach = 500;
  pid_t children[2];
  for (int c = 0; c < 2; ++c) {
    // Each child has its own copy of the cache, so only the file lock and the re-read before each
    // write keep one from overwriting the keys of the other.
    children[c] = fork();
    if (children[c] == 0) {
      for (int i = 0; i < kKeysEach; ++i) {
        std::string key = "p" + std::to_string(c) + "k" + std::to_string(i);
        LProfileSetString(path.c_str(), "S", key.c_str(), std::to_string(i).c_str());
      }
      // A write whose lock timed out is still pending; the exit handler writes it.
      exit(0);
    }
  }
  for (pid_t child : children) ASSERT_EQ(WaitExit(child), 0);
  LProfileFreeAll();
  int found = 0;
  for (int c = 0; c < 2; ++c) {
    for (int i = 0; i < kKeysEach; ++i) {
      std::string key = "p" + std::to_string(c) + "k" + std::to_string(i);
      found += Get(path, "S", key.c_str()) == std::to_string(i);
    }
  }
  EXPECT_EQ(found, 2 * kKeysEach);
}

// A writer killed at random moments leaves a complete file: every key, every value whole.
class LProfileKilled : public testing::TestWithParam<int> {};

TEST_P(LProfileKilled, AlwaysLeavesOneCompleteVersion) {
  const int keys = GetParam();  // 4 keys of 250 bytes: about 1 KB; 4000: about 1 MB
  constexpr int kTrials = 1000;
  constexpr size_t kValueLength = 250;
  TempFolder dir;
  std::string path = dir / "k.ini";
  std::string expected;
  expected += "[S]\r\n";
  // Built in the layout that Serialize writes, so each later write changes letters only and the
  // size stays the same.
  for (int k = 0; k < keys; ++k) expected += "k" + std::to_string(k) + "=" + std::string(kValueLength, 'a') + "\r\n";
  expected += "\r\n";
  WriteFile(path, expected);
  std::mt19937 random(777);
  // Writes of the large file take longer, so the kill is spread over a longer time.
  int maxDelayUs = keys > 100 ? 60000 : 3000;
  for (int trial = 0; trial < kTrials; ++trial) {
    pid_t child = fork();
    if (child == 0) {
      for (int i = 0;; ++i) {
        std::string key = "k" + std::to_string(i % keys);
        // Letters run from 'b' to 'u', so a written value differs from the initial 'a'. 250
        // characters stay under the 259 that are accepted.
        LProfileSetString(path.c_str(), "S", key.c_str(), std::string(kValueLength, char('b' + i % 20)).c_str());
      }
    }
    usleep(useconds_t(std::uniform_int_distribution<int>(0, maxDelayUs)(random)));
    // SIGKILL cannot be caught, so no exit handler or destructor of the child runs.
    kill(child, SIGKILL);
    WaitExit(child);
    std::string content = ReadFile(path);
    // Same layout as the first version; only value letters differ.
    ASSERT_EQ(content.size(), expected.size()) << "trial " << trial;
    size_t at = 0;
    for (int k = 0; k < keys; ++k) {
      // Values hold no '=', so the next one belongs to the next key. The run of one letter must
      // end exactly after 250 characters; a mix of two versions inside a value would break it
      // earlier.
      at = content.find("=", at) + 1;
      ASSERT_EQ(content.find_first_not_of(content[at], at), at + kValueLength) << "trial " << trial;
    }
    ASSERT_EQ(content.substr(content.size() - 4), "\r\n\r\n");
    for (const auto& entry : std::filesystem::directory_iterator(dir.Path())) {
      if (entry.path().filename().string()[0] == '.') std::filesystem::remove(entry.path());
    }
  }
}

// The sizes lie on both sides of the 100 keys at which the longest delay changes.
INSTANTIATE_TEST_SUITE_P(Sizes, LProfileKilled, testing::Values(4, 4000));

TEST(LProfile, AFullFileSystemFailsTheWriteAndKeepsTheOldFile) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
  TempFolder dir;
  std::string mountPoint = dir / "full";
  mkdir(mountPoint.c_str(), 0755);
  // Each key adds over 200 bytes, so 16 KB fill well before the loop's limit of 200 keys.
  if (mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "size=16k") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  }
  std::string path = mountPoint + "/p.ini";
  ASSERT_TRUE(LProfileSetString(path.c_str(), "S", "k0", std::string(200, 'o').c_str()));
  std::string old = ReadFile(path);
  bool failed = false;
  for (int i = 1; i < 200 && !failed; ++i) {
    std::string key = "k" + std::to_string(i);
    // Taken before each attempt, so after the failure it holds the last version that was written
    // completely.
    old = ReadFile(path);
    failed = !LProfileSetString(path.c_str(), "S", key.c_str(), std::string(200, 'n').c_str());
  }
  EXPECT_TRUE(failed) << "the file system never filled";
  EXPECT_EQ(ReadFile(path), old);
  umount2(mountPoint.c_str(), MNT_DETACH);
  // The failed change is still pending; this makes a last attempt to write it and then drops it
  // from the cache.
  LProfileFreeAll();
}

TEST(LProfile, ThreadsSharingTheCacheKeepEveryKey) {
  TempFolder dir;
  std::string shared = dir / "threads.ini";
  constexpr int kThreads = 4;
  constexpr int kKeys = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::string own = dir / ("own" + std::to_string(t) + ".ini");
      for (int i = 0; i < kKeys; ++i) {
        std::string key = "t" + std::to_string(t) + "k" + std::to_string(i);
        LProfileSetString(shared.c_str(), "S", key.c_str(), "v");
        LProfileSetInt(own.c_str(), "S", "n", i);
        char out[260];
        LProfileGetString(shared.c_str(), "S", key.c_str(), "", out);
        // Flushes run while other threads read and write, so the list of files is walked under
        // contention for its mutex.
        if (i % 10 == 0) LProfileFlush();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  LProfileFreeAll();
  int found = 0;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kKeys; ++i) {
      found += Get(shared, "S", ("t" + std::to_string(t) + "k" + std::to_string(i)).c_str()) == "v";
    }
    EXPECT_EQ(LProfileGetInt((dir / ("own" + std::to_string(t) + ".ini")).c_str(), "S", "n", -1), kKeys - 1);
  }
  EXPECT_EQ(found, kThreads * kKeys);
}
