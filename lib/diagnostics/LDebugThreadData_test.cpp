/*
 * Tests the thread table, the XI text, stack dump headings and the debug output line. The
 * formatting cases use local entries and fixed parts, so they depend on neither the machine nor
 * the table. The others register real threads, which must stop before they end: the table is
 * shared by the whole process, and the capacity test counts on finding it empty.
 */
#include "lib/diagnostics/LDebugOutput.h"
#include "lib/diagnostics/LDebugThreadData.h"
#include "lib/diagnostics/LStackWalker.h"

#include <gtest/gtest.h>
#include <mach/mach.h>

#include <barrier>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// Size 5 keeps four characters and the terminator, the same cut the table makes for real names.
void Fill(LDebugThreadData& entry, uint32_t id, const char* name, const char* dialog) {
  entry.nThreadID = id;
  std::snprintf(entry.szName, 5, "%s", name);
  std::snprintf(entry.szLastDialog, sizeof entry.szLastDialog, "%s", dialog);
}

TEST(DebugThreadData, XIStringTable) {
  LDebugThreadData named, automatic;
  Fill(named, 1234, "Rend", "Save432");
  // The name is what an automatic one would be for id 51234; its leading digit is what keeps it
  // out of the text.
  Fill(automatic, 51234, "1234", "");
  struct Case {
    const char* what;
    LDebugXIParts parts;
    const char* expected;
  };
  const Case cases[] = {
      {"unregistered background thread", {11, 2, nullptr, false, 0, 0}, "P-MacIntel1102-D-Unknown"},
      {"named thread with dialog", {10, 15, &named, false, 3, 0}, "P-MacIntel1015-D-RendSave432"},
      {"automatic name is left out", {11, 2, &automatic, false, 0, 0}, "P-MacIntel1102-D-"},
      {"main thread, command 5", {11, 2, nullptr, true, 5, 17}, "P-MacIntel1102-D-UnknownUkn0(LstCmd17)"},
      {"main thread, command 0", {11, 2, nullptr, true, 0, 0}, "P-MacIntel1102-D-Unknown(Cmd0)"},
      {"main thread, command 1", {11, 2, nullptr, true, 1, 0}, "P-MacIntel1102-D-UnknownGloIni1"},
      {"main thread, command 4", {11, 2, nullptr, true, 4, 0}, "P-MacIntel1102-D-UnknownGloDes4"},
  };
  for (const Case& c : cases) {
    char out[260];
    _LDebugFormatXIString(out, "P", "D", c.parts);
    EXPECT_STREQ(out, c.expected) << c.what;
  }
}

// Kept out of line so that the function has a frame of its own, whose name the dump can be
// searched for.
[[gnu::noinline]] std::string DumpFromMarkedFrame(unsigned long limit, bool banners) {
  LStringLongTemplate<char> out;
  LStackWalker walker(limit);
  EXPECT_TRUE(walker.GetCallStackString(out, 0, nullptr, banners));
  return out.GetString();
}

// Counts newlines plus one, so "a\nb" gives 2 and empty text 0; a newline at the end would count
// as a further line.
int CountLines(const std::string& text) {
  int lines = text.empty() ? 0 : 1;
  for (char c : text) lines += c == '\n';
  return lines;
}

TEST(DebugThreadData, NamesDialogsAndStackDumps) {
  // A fresh thread starts out unregistered and leaves the main thread's state alone.
  std::thread([] {
    // Starts non-empty to show that the lookup really clears it.
    char name[8] = "x";
    LDebugThreadGetName(name);
    EXPECT_STREQ(name, "") << "an unregistered thread has no name";
    LDebugThreadDataStartThread("ABCDEFG");
    LDebugThreadGetName(name);
    EXPECT_STREQ(name, "ABCD");
    LDebugThreadSetLastDialog("Save");
    const uint32_t id = mach_thread_self();
    const std::string digits =
        std::to_string(id % 10) + std::to_string(id % 100 / 10) + std::to_string(id % 1000 / 100);
    EXPECT_EQ(std::string(LDebugThreadFindData()->szLastDialog), "Save" + digits);
    {
      // The scope's name is cut to four characters like any other, and the dump heading must show
      // it in place of "ABCD".
      LBugReportBlockScope scope("Blocked");
      LDebugThreadGetName(name);
      EXPECT_STREQ(name, "Bloc");
      const std::string dump = DumpFromMarkedFrame(0, true);
      EXPECT_NE(dump.find("Stack Dump Begin for Thread: Bloc"), std::string::npos) << dump;
    }
    LDebugThreadGetName(name);
    EXPECT_STREQ(name, "ABCD");
    LDebugThreadDataStopThread();
    EXPECT_EQ(LDebugThreadFindData(), nullptr);
    // Once the entry is gone, the heading falls back to the thread's number.
    const std::string dump = DumpFromMarkedFrame(0, true);
    EXPECT_NE(dump.find("Stack Dump Begin for Thread ID: " + std::to_string(id)), std::string::npos) << dump;

    // Registering again after a stop must work, and a null name asks for the automatic one.
    LDebugThreadDataStartThread(nullptr);
    LDebugThreadGetName(name);
    char expected[8];
    std::snprintf(expected, sizeof expected, "%.4u", id % 10000);
    EXPECT_STREQ(name, expected);
    LDebugThreadDataStopThread();
  }).join();

  // One line per frame, innermost first, named from the symbols and the debug information.
  const std::string all = DumpFromMarkedFrame(0, false);
  EXPECT_NE(all.find("DumpFromMarkedFrame"), std::string::npos) << all;
  EXPECT_NE(all.find("LDebugThreadData_test.cpp:"), std::string::npos) << all;
  EXPECT_EQ(all.find("GetCallStackString"), std::string::npos) << "the walker's own frame is left out";
  // Expects exactly as many lines as the limit, which holds because the stack here is deeper than
  // three frames.
  for (unsigned long limit : {1ul, 3ul}) {
    EXPECT_EQ(CountLines(DumpFromMarkedFrame(limit, false)), static_cast<int>(limit));
  }
  const std::string framed = DumpFromMarkedFrame(2, true);
  // Searching backwards from position 0 can match only at the start, so this checks that the dump
  // begins with the banner.
  EXPECT_EQ(framed.rfind("\n" + std::string(45, '-') + "\nStack Dump Begin for Thread: MAIN\n", 0), 0u) << framed;
  EXPECT_NE(framed.find("\nStack Dump Complete\n" + std::string(45, '-') + "\n"), std::string::npos) << framed;
}

// 64 threads register at once and each finds its own entry; a 65th finds the table full.
TEST(DebugThreadData, SixtyFourThreadsAndNoMore) {
  constexpr int kThreads = kLDebugThreadCount;
  // The extra place in each barrier is for the main thread. The first holds back lookups until all
  // have registered, the second lets the main thread read the tally once it is complete, and the
  // third keeps the table full while the late thread tries.
  std::barrier registered(kThreads + 1), checked(kThreads + 1), done(kThreads + 1);
  std::vector<std::thread> threads;
  std::atomic<int> found{0};
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      char name[5];
      // Names run from T000 to T063, four characters each, so none is cut and no two are alike.
      std::snprintf(name, sizeof name, "T%03d", i);
      LDebugThreadDataStartThread(name);
      registered.arrive_and_wait();
      char own[8] = "";
      LDebugThreadGetName(own);
      if (std::strcmp(own, name) == 0) ++found;
      checked.arrive_and_wait();
      done.arrive_and_wait();
      LDebugThreadDataStopThread();
    });
  }
  registered.arrive_and_wait();
  checked.arrive_and_wait();
  EXPECT_EQ(found.load(), kThreads);
  EXPECT_EQ(gnDebugThreads.load(), uint64_t{kThreads});
  std::thread([] {
    LDebugThreadDataStartThread("LATE");
    EXPECT_EQ(LDebugThreadFindData(), nullptr);
    char out[260];
    // A thread that found no room can still build the text, with "Unknown" as its name.
    LDebugGenerateXIString(out, "P", "D");
    EXPECT_NE(std::strstr(out, "-D-Unknown"), nullptr) << out;
  }).join();
  done.arrive_and_wait();
  for (std::thread& t : threads) t.join();
  // Threads stop in no fixed order, yet the last one to stop finds only free slots below the count
  // and takes it to 0.
  EXPECT_EQ(gnDebugThreads.load(), 0u);
}

TEST(DebugOutput, LineIsCutAt511Characters) {
  testing::internal::CaptureStderr();
  // The 600 letters overrun the buffer, so the cut also takes the "|5" after them.
  OutputDebugStringF("%s|%d", std::string(600, 'a').c_str(), 5);
  LRDFAULT("nothing");
  LRDFAULT("nothing", 3);
  LRDFAULTF("%s", "nothing");
  const std::string written = testing::internal::GetCapturedStderr();
  // Equality also proves that the three fault reports wrote nothing.
  EXPECT_EQ(written, std::string(511, 'a'));
}

}  // namespace
