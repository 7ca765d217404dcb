/*
 * Checks bundles against real folders: each fixture test builds one under /tmp with a copied
 * shared object, and looks it up by identifier, by URL or through its loaded executable.
 * Info.plist files that are broken, missing, oversized or not regular files are put in place of
 * the good one to see which yield no bundle. The cases that could hang or exhaust memory run in a
 * child process with a time limit. The last test needs no folder and asks for the main bundle of
 * the test program itself.
 */
#include <CoreFoundation/CoreFoundation.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

#include "BoundedFile.h"
#include "TestSupport.h"

namespace {

using pelkin::cf::testing::ChildOutcome;
using pelkin::cf::testing::MakeString;
using pelkin::cf::testing::Ref;
using pelkin::cf::testing::RunInChild;
using pelkin::cf::testing::Text;

constexpr char kIdentifier[] = "net.pelkin.test.bundle-lookup";

// Holds exactly three keys, a number the lookup test counts. The executable's name has a space, so
// paths with spaces are exercised throughout.
std::string Info(const char* identifier, const char* version) {
  return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>\n") +
         "<key>CFBundleIdentifier</key><string>" + identifier + "</string>\n" +
         "<key>CFBundleExecutable</key><string>Payload Binary</string>\n" + "<key>CFBundleVersion</key><string>" +
         version + "</string>\n</dict></plist>\n";
}

// A bundle "Test Driver.driver" in a private folder with the payload shared object as its
// executable and one resource.
class BundleTest : public ::testing::Test {
protected:
  void SetUp() override {
    // A writable array, since mkdtemp puts the real name over the X's in place.
    char name[] = "/tmp/cf-bundle-test-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    root_ = name;
    bundle_ = root_ + "/Test Driver.driver";
    // The single quotes are needed for the space in "Test Driver.driver". The Contents folder
    // comes into being with its two subfolders.
    ASSERT_EQ(
        std::system(
            ("mkdir -p '" + bundle_ + "/Contents/MacOS' '" + bundle_ + "/Contents/Resources/Base.lproj'").c_str()),
        0);
    // The unnamed stream is closed at the end of the statement, so the text is on disk before
    // anything reads it.
    std::ofstream(bundle_ + "/Contents/Info.plist") << Info(kIdentifier, "1.10");
    std::ofstream(bundle_ + "/Contents/Resources/DeviceIcon.icns") << "icon";
    std::ofstream(bundle_ + "/Contents/Resources/Base.lproj/Strings.txt") << "strings";
    executable_ = bundle_ + "/Contents/MacOS/Payload Binary";
    // The library has to lie inside Contents/MacOS, because a lookup by identifier derives the
    // bundle folder from the path of the loaded file.
    ASSERT_EQ(std::system(("cp '" BUNDLE_PAYLOAD_PATH "' '" + executable_ + "'").c_str()), 0);
  }
  void TearDown() override { std::system(("rm -rf '" + root_ + "'").c_str()); }

  // The caller owns the URL and wraps it in a Ref.
  CFURLRef URLOf(const std::string& path, bool directory) {
    Ref<CFStringRef> string(MakeString(path.c_str()));
    return CFURLCreateWithFileSystemPath(nullptr, string, kCFURLPOSIXPathStyle, directory);
  }
  std::string PathOf(CFURLRef url) {
    Ref<CFStringRef> path(CFURLCopyFileSystemPath(url, kCFURLPOSIXPathStyle));
    return Text(path);
  }

  std::string root_, bundle_, executable_;
};

TEST_F(BundleTest, LoadedExecutableLeadsToItsBundleAndResources) {
  Ref<CFStringRef> identifier(MakeString(kIdentifier));
  // The folder exists already, but the lookup goes by loaded objects only. Nothing is remembered
  // for it either, so the lookup after dlopen starts fresh.
  EXPECT_EQ(CFBundleGetBundleWithIdentifier(identifier), nullptr);  // not loaded yet

  void* handle = dlopen(executable_.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << dlerror();
  CFBundleRef bundle = CFBundleGetBundleWithIdentifier(identifier);
  ASSERT_NE(bundle, nullptr);
  EXPECT_EQ(CFBundleGetBundleWithIdentifier(identifier), bundle);  // found once, then kept
  EXPECT_EQ(CFBundleGetBundleWithIdentifier(CFSTR("net.pelkin.test.unknown")), nullptr);

  EXPECT_TRUE(CFEqual(CFBundleGetIdentifier(bundle), identifier));
  EXPECT_TRUE(CFEqual(CFBundleGetValueForInfoDictionaryKey(bundle, kCFBundleVersionKey), CFSTR("1.10")));
  EXPECT_EQ(CFDictionaryGetCount(CFBundleGetInfoDictionary(bundle)), 3);

  Ref<CFURLRef> icon(CFBundleCopyResourceURL(bundle, CFSTR("DeviceIcon.icns"), nullptr, nullptr));
  EXPECT_EQ(PathOf(icon), bundle_ + "/Contents/Resources/DeviceIcon.icns");
  Ref<CFURLRef> typed(CFBundleCopyResourceURL(bundle, CFSTR("DeviceIcon"), CFSTR("icns"), nullptr));
  // A name with its extension and a name plus type lead to the same URL.
  EXPECT_TRUE(CFEqual(typed, icon));
  // The file exists only in Base.lproj, so the search has to go past the unlocalized place; the
  // type is given with its dot.
  Ref<CFURLRef> localized(CFBundleCopyResourceURL(bundle, CFSTR("Strings"), CFSTR(".txt"), nullptr));
  EXPECT_EQ(PathOf(localized), bundle_ + "/Contents/Resources/Base.lproj/Strings.txt");
  EXPECT_EQ(CFBundleCopyResourceURL(bundle, CFSTR("Missing.icns"), nullptr, nullptr), nullptr);
  // The icon exists, but not in "sub": a subfolder that was asked for is not dropped from the
  // search.
  EXPECT_EQ(CFBundleCopyResourceURL(bundle, CFSTR("DeviceIcon.icns"), nullptr, CFSTR("sub")), nullptr);

  Ref<CFURLRef> executable(CFBundleCopyExecutableURL(bundle));
  EXPECT_EQ(PathOf(executable), executable_);
  Ref<CFURLRef> folder(CFBundleCopyBundleURL(bundle));
  EXPECT_EQ(PathOf(folder), bundle_);

  auto answer =
      reinterpret_cast<int (*)()>(CFBundleGetFunctionPointerForName(bundle, CFSTR("PelkinTestBundlePayloadAnswer")));
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer(), 42);
  EXPECT_EQ(CFBundleGetFunctionPointerForName(bundle, CFSTR("NoSuchFunction")), nullptr);
  // Ends only the handle from the start of the test. The kept bundle still holds its own, so the
  // payload stays loaded.
  dlclose(handle);
}

TEST_F(BundleTest, InfoDictionaryForURLAndCreate) {
  Ref<CFURLRef> url(URLOf(bundle_, true));
  Ref<CFDictionaryRef> info(CFBundleCopyInfoDictionaryForURL(url));
  ASSERT_NE(info.get(), nullptr);
  EXPECT_TRUE(CFEqual(CFDictionaryGetValue(info, CFSTR("CFBundleVersion")), CFSTR("1.10")));

  Ref<CFURLRef> plain(URLOf(root_, true));
  // The folder exists but has no Contents/Info.plist, which gives null here just as a missing
  // folder does.
  EXPECT_EQ(CFBundleCopyInfoDictionaryForURL(plain), nullptr);
  Ref<CFURLRef> missing(URLOf(root_ + "/none.driver", true));
  EXPECT_EQ(CFBundleCopyInfoDictionaryForURL(missing), nullptr);
  EXPECT_EQ(CFBundleCreate(nullptr, missing), nullptr);

  Ref<CFBundleRef> bundle(CFBundleCreate(nullptr, url));
  ASSERT_NE(bundle.get(), nullptr);
  EXPECT_TRUE(CFEqual(CFBundleGetIdentifier(bundle), CFSTR("net.pelkin.test.bundle-lookup")));
  // A bundle from CFBundleCreate starts without a handle, whatever other bundle objects have
  // loaded.
  EXPECT_FALSE(CFBundleIsExecutableLoaded(bundle));
  EXPECT_TRUE(CFBundleLoadExecutable(bundle));
  EXPECT_TRUE(CFBundleIsExecutableLoaded(bundle));
  CFBundleUnloadExecutable(bundle);
  // Reports the bundle's own handle, not whether the library has left the process.
  EXPECT_FALSE(CFBundleIsExecutableLoaded(bundle));

  // A broken Info.plist makes no bundle; a missing one an empty Info dictionary.
  std::ofstream(bundle_ + "/Contents/Info.plist") << "<plist><dict><key>";
  // The URL is the same as before, so this also shows that Info.plist is read anew for each
  // created bundle.
  EXPECT_EQ(CFBundleCreate(nullptr, url), nullptr);
  EXPECT_EQ(CFBundleCopyInfoDictionaryForURL(url), nullptr);
  std::remove((bundle_ + "/Contents/Info.plist").c_str());
  Ref<CFBundleRef> bare(CFBundleCreate(nullptr, url));
  ASSERT_NE(bare.get(), nullptr);
  EXPECT_EQ(CFDictionaryGetCount(CFBundleGetInfoDictionary(bare)), 0);
  // Without an Info dictionary no executable is named, even though the file is still in
  // Contents/MacOS.
  EXPECT_EQ(CFBundleCopyExecutableURL(bare), nullptr);
}

// An Info.plist of `size` bytes that parses: the dictionary, then spaces up to the size.
std::string PaddedInfo(size_t size) {
  std::string text = Info(kIdentifier, "2.0");
  const size_t close = text.rfind("</dict>");
  // The spaces go before the closing tag, where the parser ignores them. The size must be at least
  // that of the unpadded text, since the difference is unsigned.
  text.insert(close, size - text.size(), ' ');
  return text;
}

// An Info.plist that is hostile by what it is rather than by what it holds: each makes an
// unreadable Info.plist, both for the Info dictionary and for a bundle, at once and without
// allocating its size. Run in a child, which would otherwise hang on a FIFO or die of the size.
TEST_F(BundleTest, InfoPlistThatIsNoPlainSmallFileIsUnreadable) {
  struct Case {
    const char* what;
    std::function<void(const std::string& file)> make;
  };
  // A valid property list, so when the link to it is refused, the reason is the link and not the
  // content.
  const std::string outside = root_ + "/elsewhere.plist";
  std::ofstream(outside) << Info(kIdentifier, "3.0");
  // Each case starts from a good Info.plist and changes it. The first two only extend it with
  // truncate, which sets the size without writing the data, so they cost hardly any disk space.
  const Case cases[] = {
      {"a sparse file of 1 TiB", [](const std::string& f) { ASSERT_EQ(truncate(f.c_str(), 1LL << 40), 0); }},
      {"a file of 600 MB", [](const std::string& f) { ASSERT_EQ(truncate(f.c_str(), 600LL << 20), 0); }},
      {"one byte over the bound",
       [](const std::string& f) {
         // The text would parse, so the one byte over the bound is the only reason to refuse it.
         std::ofstream(f, std::ios::trunc) << PaddedInfo(pelkin::cf::kMaxInfoPlistBytes + 1);
       }},
      {"a FIFO",
       [](const std::string& f) {
         // The good file has to go first: mkfifo fails when the name is taken, and so does symlink
         // in the next case.
         std::remove(f.c_str());
         ASSERT_EQ(mkfifo(f.c_str(), 0644), 0);
       }},
      {"a link to a good Info.plist",
       [&outside](const std::string& f) {
         std::remove(f.c_str());
         ASSERT_EQ(symlink(outside.c_str(), f.c_str()), 0);
       }},
  };
  const std::string file = bundle_ + "/Contents/Info.plist";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Removed rather than overwritten: opening the FIFO left by one case for writing would block
    // without a reader, and writing through a link would change the file it points to.
    std::remove(file.c_str());
    std::ofstream(file) << Info(kIdentifier, "1.10");
    c.make(file);
    // The child reports in words what it got, and the limit of ten seconds turns a blocked open
    // into a failed case.
    const ChildOutcome outcome = RunInChild(
        [&] {
          Ref<CFURLRef> url(URLOf(bundle_, true));
          Ref<CFDictionaryRef> info(CFBundleCopyInfoDictionaryForURL(url));
          Ref<CFBundleRef> bundle(CFBundleCreate(nullptr, url));
          return std::string(info.get() == nullptr ? "no info" : "info") + ", " +
                 (bundle.get() == nullptr ? "no bundle" : "bundle");
        },
        std::chrono::seconds(10));
    if (!outcome.finished) {
      ADD_FAILURE() << "hung or died";
      // There is no report to compare, but the remaining cases still run.
      continue;
    }
    EXPECT_EQ(outcome.report, "no info, no bundle");
    // 64 * 1024 KiB is 64 MiB, far below the 600 MB and 1 TiB files, so allocating either by its
    // size would show.
    EXPECT_LT(outcome.peakGrowthKiB, 64 * 1024) << "KiB";
  }
  // The bound itself is allowed.
  std::remove(file.c_str());
  // The last case left a link under this name, so it is removed first and a regular file of
  // exactly the allowed size is written.
  std::ofstream(file) << PaddedInfo(pelkin::cf::kMaxInfoPlistBytes);
  Ref<CFURLRef> url(URLOf(bundle_, true));
  Ref<CFBundleRef> bundle(CFBundleCreate(nullptr, url));
  ASSERT_NE(bundle.get(), nullptr);
  // Version 2.0 occurs only in the padded text, so this shows that the full-sized file was read.
  EXPECT_TRUE(CFEqual(CFBundleGetValueForInfoDictionaryKey(bundle, kCFBundleVersionKey), CFSTR("2.0")));
}

TEST(MainBundleTest, IsTheProgramFolderForAPlainProgram) {
  CFBundleRef main_bundle = CFBundleGetMainBundle();
  ASSERT_NE(main_bundle, nullptr);
  EXPECT_EQ(CFBundleGetMainBundle(), main_bundle);
  // The test program does not lie in a Contents/MacOS folder and has no Info dictionary, so this
  // URL comes from the program path stored when the main bundle was made.
  Ref<CFURLRef> executable(CFBundleCopyExecutableURL(main_bundle));
  Ref<CFStringRef> name(CFURLCopyLastPathComponent(executable));
  // Tied to the name of the test binary; renaming the build target means changing it here.
  EXPECT_EQ(Text(name), "corefoundation_bundle_test");
}

}  // namespace
