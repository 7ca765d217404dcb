// The preferences store: values through the file, concurrent writers, refusals.
#include <CoreFoundation/CFPreferences.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"

namespace {

using pelkin::cf::testing::MakeString;
using pelkin::cf::testing::Ref;
using pelkin::cf::testing::Text;

// Each test gets its own configuration folder and so its own files and domains.
class PreferencesTest : public ::testing::Test {
protected:
  // Points the store at a fresh folder. Domains live on in memory for the whole process, keyed by
  // path, so a new root also keeps one test's cached values out of the next.
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "cfprefs-XXXXXX").string();
    // mkdtemp writes the chosen name into pattern itself, which is why root_ is taken from it
    // afterwards.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    // Named but not created here, so that the store has to create it and its mode can be checked.
    config_ = root_ + "/config";
    old_config_ = getenv("XDG_CONFIG_HOME") != nullptr ? getenv("XDG_CONFIG_HOME") : "";
    setenv("XDG_CONFIG_HOME", config_.c_str(), 1);
  }
  void TearDown() override {
    // An empty saved value stands for a variable that was not set, so it is removed again.
    if (old_config_.empty())
      unsetenv("XDG_CONFIG_HOME");
    else
      setenv("XDG_CONFIG_HOME", old_config_.c_str(), 1);
    std::filesystem::remove_all(root_);
  }
  std::string FileOf(const char* domain) const { return config_ + "/" + domain + ".plist"; }

  // A null value asks for the key's removal. The change stays in memory until Sync.
  static void Set(const char* domain, const char* key, const char* value) {
    Ref<CFStringRef> d(MakeString(domain)), k(MakeString(key));
    Ref<CFStringRef> v(value != nullptr ? MakeString(value) : nullptr);
    CFPreferencesSetValue(k, v.get(), d, kCFPreferencesCurrentUser, kCFPreferencesCurrentHost);
  }
  static bool Sync(const char* domain) {
    Ref<CFStringRef> d(MakeString(domain));
    return CFPreferencesSynchronize(d, kCFPreferencesCurrentUser, kCFPreferencesCurrentHost);
  }
  // Tells an absent value from one of another type by placeholder texts, so that a failed
  // comparison shows which it was.
  static std::string Get(const char* domain, const char* key) {
    Ref<CFStringRef> d(MakeString(domain)), k(MakeString(key));
    Ref<CFPropertyListRef> v(CFPreferencesCopyValue(k, d, kCFPreferencesCurrentUser, kCFPreferencesCurrentHost));
    if (v.get() == nullptr) return "<none>";
    return CFGetTypeID(v.get()) == CFStringGetTypeID() ? Text(static_cast<CFStringRef>(v.get())) : "<not a string>";
  }
  // Gives -1 when the address has no store, which keeps that apart from an existing store with 0
  // keys.
  static CFIndex KeyCount(const char* domain) {
    Ref<CFStringRef> d(MakeString(domain));
    Ref<CFArrayRef> keys(CFPreferencesCopyKeyList(d, kCFPreferencesCurrentUser, kCFPreferencesCurrentHost));
    return keys.get() != nullptr ? CFArrayGetCount(keys) : -1;
  }
  // Runs body in a child process; true when it exited with 0.
  template <class Body>
  static bool InChild(Body&& body) {
    // The child starts with a copy of the parent's memory, including loaded domains and pending
    // changes. It leaves through _exit so that the parent's exit handlers and buffered output do
    // not run a second time.
    pid_t pid = fork();
    if (pid == 0) _exit(body() ? 0 : 1);
    int status = 0;
    // Waits for this pid alone, so another child's exit status stays available to its own waiter.
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  std::string root_, config_, old_config_;
};

TEST_F(PreferencesTest, ValuesReachTheFileAndAnotherProcessWithPrivateModes) {
  Set("org.example.a", "greeting", "hello");
  EXPECT_EQ(Get("org.example.a", "greeting"), "hello");  // before any synchronise
  ASSERT_TRUE(Sync("org.example.a"));

  struct stat st {};
  ASSERT_EQ(stat(FileOf("org.example.a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(stat(config_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  EXPECT_TRUE(InChild([] { return Get("org.example.a", "greeting") == "hello"; }));
  // A removal in another process is seen here once the file was replaced.
  EXPECT_TRUE(InChild([] {
    Set("org.example.a", "greeting", nullptr);
    return Sync("org.example.a");
  }));
  // The child's replacement gave the file a new version, so this read loads it again; nothing is
  // pending here that could cover the removal.
  EXPECT_EQ(Get("org.example.a", "greeting"), "<none>");
  // Zero rather than -1: the file remains and holds an empty dictionary.
  EXPECT_EQ(KeyCount("org.example.a"), 0);
}

TEST_F(PreferencesTest, SynchroniseAppliesOnlyThisProcessesChanges) {
  Set("org.example.b", "kept", "1");
  Set("org.example.b", "removed-elsewhere", "1");
  // Empties the pending record. Were "removed-elsewhere" still pending here, the second
  // synchronise below would write it back after the child removed it.
  ASSERT_TRUE(Sync("org.example.b"));
  Set("org.example.b", "mine", "A");  // pending here while another process writes
  ASSERT_TRUE(InChild([] {
    Set("org.example.b", "theirs", "B");
    Set("org.example.b", "removed-elsewhere", nullptr);
    return Sync("org.example.b");
  }));
  // Merges "mine" into the contents the child left, so "theirs" stays and the removed key does not
  // return.
  ASSERT_TRUE(Sync("org.example.b"));
  EXPECT_TRUE(InChild([] {
    return Get("org.example.b", "kept") == "1" && Get("org.example.b", "mine") == "A" &&
           Get("org.example.b", "theirs") == "B" && Get("org.example.b", "removed-elsewhere") == "<none>";
  }));
}

TEST_F(PreferencesTest, TwoWritersKeepEveryKey) {
  constexpr int kKeysEach = 500;
  auto writer = [](char tag) {
    return [tag] {
      for (int i = 0; i < kKeysEach; ++i) {
        std::string key = std::string(1, tag) + std::to_string(i);
        Set("org.example.c", key.c_str(), "v");
        // Synchronising after each key gives 500 separate merges per writer, so the two contend
        // for the lock throughout. A lock timeout also ends the writer with a failure.
        if (!Sync("org.example.c")) return false;
      }
      return true;
    };
  };
  // Started without waiting, so that it runs beside the second writer; InChild below returns when
  // that one has finished.
  pid_t a = fork();
  if (a == 0) _exit(writer('a')() ? 0 : 1);
  bool b_ok = InChild(writer('b'));
  int status = 0;
  ASSERT_EQ(waitpid(a, &status, 0), a);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(b_ok);
  // The parent has not touched this domain before, so the count comes from the file: a0 to a499
  // and b0 to b499 make 1000. A lost update would lower it.
  EXPECT_EQ(KeyCount("org.example.c"), 2 * kKeysEach);
}

TEST_F(PreferencesTest, ThreadsShareTheStore) {
  constexpr int kThreads = 4;
  constexpr int kKeysEach = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kKeysEach; ++i) {
        std::string key = "t" + std::to_string(t) + "-" + std::to_string(i);
        Set("org.example.threads", key.c_str(), "v");
        // Must hold even when another thread synchronises in between, because written values stay
        // in the copy after pending is emptied.
        EXPECT_EQ(Get("org.example.threads", key.c_str()), "v");
        // True for i = 9, 19, 29, 39 and 49. The last one follows the thread's final key, so
        // nothing is left pending when the threads are joined.
        if (i % 10 == 9) {
          EXPECT_TRUE(Sync("org.example.threads"));
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(KeyCount("org.example.threads"), kThreads * kKeysEach);
  // Forking after the joins matters: a thread holding the store mutex at the fork would leave it
  // locked for good in the child.
  EXPECT_TRUE(InChild([] { return KeyCount("org.example.threads") == kThreads * kKeysEach; }));
}

TEST_F(PreferencesTest, AddressesWithoutAStoreAreRefused) {
  Ref<CFStringRef> key(MakeString("k")), value(MakeString("v")), stranger(MakeString("nobody-x"));
  struct Case {
    const char* why;
    CFStringRef domain;
    CFStringRef user;
  };
  Ref<CFStringRef> slash(MakeString("a/b")), dot(MakeString(".hidden")), empty(MakeString(""));
  // Each case breaks one rule of the address and keeps the rest valid, so a failure points at that
  // rule.
  const Case cases[] = {
      {"another user", CFSTR("org.example.d"), stranger.get()},
      {"any user", CFSTR("org.example.d"), kCFPreferencesAnyUser},
      {"a folder in the domain", slash.get(), kCFPreferencesCurrentUser},
      {"a hidden file", dot.get(), kCFPreferencesCurrentUser},
      {"an empty domain", empty.get(), kCFPreferencesCurrentUser},
      {"any application", kCFPreferencesAnyApplication, kCFPreferencesCurrentUser},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    CFPreferencesSetValue(key, value, c.domain, c.user, kCFPreferencesCurrentHost);
    EXPECT_FALSE(CFPreferencesSynchronize(c.domain, c.user, kCFPreferencesCurrentHost));
    EXPECT_EQ(CFPreferencesCopyValue(key, c.domain, c.user, kCFPreferencesCurrentHost), nullptr);
    EXPECT_EQ(CFPreferencesCopyKeyList(c.domain, c.user, kCFPreferencesCurrentHost), nullptr);
  }
  // Had "a/b" been taken as a path, locking its file would have created the folder "a".
  EXPECT_FALSE(std::filesystem::exists(config_ + "/a"));
}

TEST_F(PreferencesTest, HostileFilesAreNotFollowedNorTrusted) {
  // Made by hand because the entries below must be in place before the store first looks.
  std::filesystem::create_directories(config_);
  // A link where the file should be: neither read through nor written through.
  std::ofstream(root_ + "/elsewhere") << "outside";
  std::filesystem::create_symlink(root_ + "/elsewhere", FileOf("org.example.link"));
  // The value is held in memory as pending; the link is refused when the file is read and again
  // when it is locked.
  Set("org.example.link", "k", "v");
  EXPECT_FALSE(Sync("org.example.link"));
  std::stringstream outside;
  outside << std::ifstream(root_ + "/elsewhere").rdbuf();
  EXPECT_EQ(outside.str(), "outside");

  // A FIFO must not hold the reader.
  ASSERT_EQ(mkfifo(FileOf("org.example.fifo").c_str(), 0600), 0);
  // Opening a FIFO for reading normally waits for a writer. The store opens without blocking, sees
  // that it is not a regular file and treats the domain as empty.
  EXPECT_EQ(Get("org.example.fifo", "k"), "<none>");

  // Garbage reads as an empty store, and the next write replaces it with a valid one.
  std::ofstream(FileOf("org.example.junk")) << "<plist><dict><key>x</key>";
  EXPECT_EQ(KeyCount("org.example.junk"), 0);
  Set("org.example.junk", "k", "v");
  EXPECT_TRUE(Sync("org.example.junk"));
  EXPECT_TRUE(InChild([] { return Get("org.example.junk", "k") == "v"; }));
}

TEST_F(PreferencesTest, NonPropertyListValuesAreIgnored) {
  Ref<CFStringRef> key(MakeString("k"));
  Ref<CFUUIDRef> uuid(CFUUIDCreate(nullptr));
  CFPreferencesSetAppValue(key, uuid.get(), CFSTR("org.example.e"));
  EXPECT_EQ(CFPreferencesCopyAppValue(key, CFSTR("org.example.e")), nullptr);
  // The refused value left nothing pending, so this succeeds before any lock is tried.
  EXPECT_TRUE(CFPreferencesAppSynchronize(CFSTR("org.example.e")));
  EXPECT_FALSE(std::filesystem::exists(FileOf("org.example.e")));  // nothing to write
}

}  // namespace
