// What every store keeps through a SIGKILL in the middle of a write and through two
// processes writing at once.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <random>
#include <string>

#include "lib/core/LProcessInterface.h"
#include "lib/settings/LSettings.h"
#include "lib/settings/LSettingsTestSupport.h"
#include "lib/settings/LXMLElement.h"

namespace {

using lsettings_test::SettingsFixture;

// One store as the trials see it: a write, a read, and a check that its file is whole.
struct Store {
  // Used for SCOPED_TRACE, so that a failure says which store it happened in.
  const char* name;
  // Called in the test process and in forked children alike. The function captures at most a path,
  // and the child inherits that through fork.
  std::function<bool(const char* key, const char* value)> write;
  std::function<std::string(const char* key)> read;  // "<missing>" when there is none
  std::function<bool()> fileIsWhole;
  std::string file;
};

// Temporary files ".NAME.XXXXXX" left beside file.
int CountTemporaries(const std::string& file) {
  // A match needs the exact length as well as the prefix. For "named.xml" the prefix ".named.xml."
  // has 11 characters, so a name of 17 that begins with it counts, and the settings file itself,
  // which has no leading dot, does not.
  std::filesystem::path target(file);
  std::string prefix = "." + target.filename().string() + ".";
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(target.parent_path())) {
    std::string name = entry.path().filename().string();
    if (name.size() == prefix.size() + 6 && name.compare(0, prefix.size(), prefix) == 0) ++count;
  }
  return count;
}

// Keeps an absent key apart from one that holds an empty string. Callers fill out in the first
// argument and pass it as the second; this works in either order of evaluation because the second
// is only the array's address.
std::string OrMissing(bool found, const char* out) { return found ? out : "<missing>"; }

// Whole means that the loader reports done and leaves no error text. The error buffer starts out
// empty, so one the loader never touches counts as no error.
bool XMLFileIsWhole(const std::string& path) {
  LXMLDocument document;
  LProcessInterfaceVoid never;
  char error[kLXMLBufferSize] = "";
  return LXMLLoadFile(document, never, path.c_str(), error) == kLXMLLoadDone && error[0] == 0;
}

std::string SharedPath() {
  char path[kLSettingValueSize];
  LSharedSettingsGetPath(path);
  return path;
}

std::string HiddenPath() {
  char path[kLSettingValueSize];
  LUserHiddenSettingsGetPath(path);
  return path;
}

// The parameter is the store's number, 0 to 3, as MakeStore reads it, so each test body below runs
// once per store.
class Durability : public SettingsFixture, public ::testing::WithParamInterface<int> {
protected:
  // The lambdas capture the paths by value because the returned Store outlives this function's
  // locals.
  Store MakeStore(int which) {
    std::string named = sRoot + "/named.xml";
    std::string prefs = PreferencesFile();
    switch (which) {
      case 0:
        return {"user settings", [](const char* k, const char* v) { return LUserSettingSetString("T", k, v); },
                [](const char* k) {
                  char out[kLSettingValueSize];
                  return OrMissing(_LUserSettingGetString("T", k, "", out), out);
                },
                [prefs] {
                  // Looks for the opening and closing tags as text rather than parsing the file. A
                  // file cut short has lost its "</plist>", and an empty one has neither tag.
                  std::string text = ReadFile(prefs);
                  return text.find("<plist") != std::string::npos && text.find("</plist>") != std::string::npos;
                },
                prefs};
      case 1:
        return {"shared settings", [](const char* k, const char* v) { return LSharedSettingSetString("T", k, v); },
                [](const char* k) {
                  char out[kLSettingValueSize];
                  return OrMissing(_LSharedSettingGetString("T", k, "", out), out);
                },
                [] {
                  // The path is asked for at each check rather than captured, so the check looks
                  // where the store points at that moment.
                  char path[kLSettingValueSize];
                  LSharedSettingsGetPath(path);
                  return XMLFileIsWhole(path);
                },
                SharedPath()};
      case 2:
        return {"XML settings",
                [named](const char* k, const char* v) { return LXMLSettingSetString(named.c_str(), "T", k, v); },
                [named](const char* k) {
                  char out[kLSettingValueSize];
                  return OrMissing(LXMLSettingGetString(named.c_str(), "T", k, "", out), out);
                },
                [named] { return XMLFileIsWhole(named); }, named};
      // Number 3, and also any number without a case above; a new store therefore needs its own
      // case before this one.
      default:
        return {"hidden settings", [](const char* k, const char* v) { return LUserHiddenSettingSetString("T", k, v); },
                [](const char* k) {
                  char out[kLSettingValueSize];
                  return OrMissing(_LUserHiddenSettingGetString("T", k, "", out), out);
                },
                [] {
                  char path[kLSettingValueSize];
                  LUserHiddenSettingsGetPath(path);
                  return XMLFileIsWhole(path);
                },
                HiddenPath()};
    }
  }
};

// Splits the time because the nanosecond part must stay below one second: 1,500,000 us becomes 1 s
// and 500,000,000 ns. A signal may end the sleep early, and the rest is not slept.
void SleepMicroseconds(long us) {
  struct timespec ts {
    us / 1000000, (us % 1000000) * 1000
  };
  nanosleep(&ts, nullptr);
}

TEST_P(Durability, AKillDuringAWriteLeavesTheOldValueOrTheNew) {
  constexpr int kTrials = 1000;
  constexpr int kFillerKeys = 200;  // enough text that a kill can land inside a write
  Store store = MakeStore(GetParam());
  SCOPED_TRACE(store.name);
  std::string filler(64, 'f');
  // These keys go in before the timing below, so that the measured writes work on a store of the
  // same size as the writes to be killed.
  for (int i = 0; i < kFillerKeys; ++i) {
    ASSERT_TRUE(store.write(("filler" + std::to_string(i)).c_str(), filler.c_str()));
  }
  ASSERT_TRUE(store.write("v", "initial"));

  // How long one write takes here, to spread the kills over it.
  auto start = std::chrono::steady_clock::now();
  // The mean of ten writes, plus 1 so that the modulus below cannot be zero. Ten writes in 8,000
  // us give 800 + 1 = 801.
  for (int i = 0; i < 10; ++i) store.write("probe", "x");
  long writeUs =
      long(std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count() /
           10) +
      1;

  // A fixed seed repeats the same random numbers in each run, though the delays still vary with
  // the measured write time.
  std::mt19937 random(12345);
  // The value the last trial left in the store, which is the "old" value of the next trial.
  std::string current = "initial";
  int keptOld = 0, tookNew = 0;
  for (int trial = 0; trial < kTrials; ++trial) {
    std::string fresh = "value-" + std::to_string(trial);
    // The child sends one byte through this pipe just before it writes, so the delay is counted
    // from there and not from the fork, whose cost varies.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // The child leaves only through _exit or the kill. Returning from here would run the rest of
    // the test a second time in the copied process.
    if (pid == 0) {
      close(ready[0]);
      char go = 1;
      if (write(ready[1], &go, 1) != 1) _exit(2);
      store.write("v", fresh.c_str());
      pause();  // wait for the kill, so that every trial ends the same way
      _exit(0);
    }
    // The parent drops its own writing end. Otherwise a child that died before sending its byte
    // would leave the read below blocked, instead of giving 0 and failing the assertion.
    close(ready[1]);
    char go = 0;
    ASSERT_EQ(read(ready[0], &go, 1), 1);
    close(ready[0]);
    // The delay runs from 0 to just under one and a quarter write times: with writeUs 801 the
    // bound is 801 + 200 = 1001. The extra quarter lets some writes finish before the kill.
    SleepMicroseconds(long(random() % uint32_t(writeUs + writeUs / 4)));
    kill(pid, SIGKILL);
    int status = 0;
    // Waits until the child is gone, so that the checks below read a file it can no longer change,
    // and no zombies pile up over the trials.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);

    // The file is checked before the value is read, so damage is reported as such and not as a
    // missing key.
    ASSERT_TRUE(store.fileIsWhole()) << "trial " << trial;
    std::string seen = store.read("v");
    ASSERT_TRUE(seen == current || seen == fresh) << "trial " << trial << ": " << seen;
    (seen == fresh ? tookNew : keptOld) += 1;
    // After a kill that came too early this is still the older value, so the next trial accepts
    // that one or its own fresh one, not the value that was lost.
    current = seen;
    // A key that the killed write did not concern must survive as well, since a torn file could
    // keep "v" and lose its neighbours.
    ASSERT_EQ(store.read("filler0"), filler);
  }
  // What the killed writers left behind goes with the next write.
  ASSERT_TRUE(store.write("v", "final"));
  EXPECT_EQ(CountTemporaries(store.file), 0);
  // Both outcomes occurred, so the kills did land before and after the writes' end.
  EXPECT_GT(keptOld, 0);
  EXPECT_GT(tookNew, 0);
  // The counts go into the test report, where a lopsided split shows that the delays no longer fit
  // the write time.
  RecordProperty("kept_old", keptOld);
  RecordProperty("took_new", tookNew);
}

// Two processes add 500 different keys each to one store. If one wrote back a state it had read
// before the other's write, the other's key would vanish, so all 1000 must be there at the end.
TEST_P(Durability, TwoWritersKeepEveryKey) {
  constexpr int kKeysEach = 500;
  Store store = MakeStore(GetParam());
  SCOPED_TRACE(store.name);
  auto writer = [&store](char tag) {
    for (int i = 0; i < kKeysEach; ++i) {
      std::string key = std::string(1, tag) + std::to_string(i);
      if (!store.write(key.c_str(), "v")) return false;
    }
    return true;
  };
  pid_t first = fork();
  ASSERT_GE(first, 0);
  // The 'a' writer is already running when the 'b' writer starts below, which is what makes their
  // writes overlap.
  if (first == 0) _exit(writer('a') ? 0 : 1);
  bool secondOk = InChild([&] { return writer('b'); });
  int status = 0;
  ASSERT_EQ(waitpid(first, &status, 0), first);
  // WEXITSTATUS means something only after a normal exit, so WIFEXITED is tested first.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(secondOk);
  // Missing keys are counted instead of asserted one by one, so a failure gives the size of the
  // loss in one number.
  int missing = 0;
  for (char tag : {'a', 'b'}) {
    for (int i = 0; i < kKeysEach; ++i) {
      if (store.read((std::string(1, tag) + std::to_string(i)).c_str()) != "v") ++missing;
    }
  }
  EXPECT_EQ(missing, 0);
}

// The order must match the case numbers in MakeStore. The names are written without the spaces of
// Store::name because gtest accepts only letters, digits and underscores here.
std::string StoreName(const ::testing::TestParamInfo<int>& param) {
  static const char* const kNames[] = {"UserSettings", "SharedSettings", "XMLSettings", "HiddenSettings"};
  return kNames[param.param];
}

INSTANTIATE_TEST_SUITE_P(EveryStore, Durability, ::testing::Values(0, 1, 2, 3), StoreName);

}  // namespace
