/*
 * Drives the URL functions through their public C interface and compares the results with literal
 * text, paths, codes and file contents. The URLTest cases work on text alone, apart from asking
 * for the current directory, while the TempFolder cases write and read real files in a folder made
 * for each test. Created objects are held in Ref, so they are released even when an assertion ends
 * a test early. The case that could block on a FIFO runs in a child process with a time limit and
 * sends its findings back as one string.
 */
#include <CoreFoundation/CoreFoundation.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "BoundedFile.h"
#include "TestSupport.h"

namespace {

using pelkin::cf::testing::ChildOutcome;
using pelkin::cf::testing::MakeString;
using pelkin::cf::testing::Ref;
using pelkin::cf::testing::RunInChild;
using pelkin::cf::testing::Text;

// Returns an owned reference, or null for refused text, so callers wrap the result in Ref unless
// they expect null. The temporary string can go at once, as the URL keeps its own text.
CFURLRef URLFromText(const char* text) {
  Ref<CFStringRef> string(MakeString(text));
  return CFURLCreateWithString(nullptr, string, nullptr);
}

// A URL without a local path yields "<null>", so a comparison fails with readable output.
std::string PathOf(CFURLRef url) {
  Ref<CFStringRef> path(CFURLCopyFileSystemPath(url, kCFURLPOSIXPathStyle));
  return Text(path);
}

class TempFolder : public ::testing::Test {
protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char name[] = "/tmp/cf-url-test-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    folder_ = name;
  }
  // Removes the folder with whatever a test left in it, including subfolders and the FIFO. The
  // quotes keep the name one word for the shell.
  void TearDown() override { std::system(("rm -rf '" + folder_ + "'").c_str()); }
  std::string folder_;
};

// Each path goes to a URL and back in two ways, as a string and as raw bytes. The cases cover a
// plain name, reserved characters with '%' itself, non-ASCII bytes, and the root, the one path
// whose trailing slash must survive.
TEST(URLTest, PathsRoundTripThroughEscapedFileURLs) {
  const struct {
    const char* path;
    bool directory;
    const char* url;
  } cases[] = {
      {"/tmp/plain", false, "file:///tmp/plain"},
      {"/tmp/with space/a#b?c%d", false, "file:///tmp/with%20space/a%23b%3Fc%25d"},
      {"/tmp/caf\xC3\xA9", true, "file:///tmp/caf%C3%A9/"},
      {"/", true, "file:///"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Ref<CFStringRef> path(MakeString(c.path));
    Ref<CFURLRef> url(CFURLCreateWithFileSystemPath(nullptr, path, kCFURLPOSIXPathStyle, c.directory));
    EXPECT_EQ(Text(CFURLGetString(url)), c.url);
    // The directory case is the telling one: its URL ends in a slash, and the path that comes back
    // does not.
    EXPECT_EQ(PathOf(url), c.path);
    EXPECT_EQ(CFURLHasDirectoryPath(url), c.directory);
    UInt8 buffer[64];
    ASSERT_TRUE(CFURLGetFileSystemRepresentation(url, true, buffer, sizeof buffer));
    EXPECT_STREQ(reinterpret_cast<char*>(buffer), c.path);
    // The length leaves out the terminator here. Equality compares the URL texts, so both ways
    // must escape alike.
    Ref<CFURLRef> from_bytes(CFURLCreateFromFileSystemRepresentation(
        nullptr, reinterpret_cast<const UInt8*>(c.path), static_cast<CFIndex>(strlen(c.path)), c.directory));
    EXPECT_TRUE(CFEqual(from_bytes, url));
  }
  UInt8 small[4];
  Ref<CFURLRef> url(URLFromText("file:///tmp/plain"));
  // /tmp/plain needs 11 bytes with its terminator, so a buffer of 4 must be refused and not filled
  // with a cut path.
  EXPECT_FALSE(CFURLGetFileSystemRepresentation(url, true, small, sizeof small));
}

// An empty host and "localhost" mean this machine. Another host, another scheme or an escaped NUL
// must give null and not a path that looks usable.
TEST(URLTest, LocalhostAndOtherHostsAndRelativePaths) {
  Ref<CFURLRef> with_host(URLFromText("file://localhost/Users/x/a%20b.plist"));
  EXPECT_EQ(PathOf(with_host), "/Users/x/a b.plist");
  Ref<CFURLRef> remote(URLFromText("file://elsewhere/etc/passwd"));
  EXPECT_EQ(CFURLCopyFileSystemPath(remote, kCFURLPOSIXPathStyle), nullptr);
  Ref<CFURLRef> web(URLFromText("https://example.org/a"));
  EXPECT_EQ(CFURLCopyFileSystemPath(web, kCFURLPOSIXPathStyle), nullptr);
  Ref<CFURLRef> nul(URLFromText("file:///tmp/a%00b"));
  EXPECT_EQ(CFURLCopyFileSystemPath(nul, kCFURLPOSIXPathStyle), nullptr);

  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  // The path is tied to the current directory when the URL is created, so the expected value is
  // built from getcwd.
  Ref<CFURLRef> relative(CFURLCreateWithFileSystemPath(nullptr, CFSTR("sub/file"), kCFURLPOSIXPathStyle, false));
  EXPECT_EQ(PathOf(relative), std::string(cwd) + "/sub/file");
}

TEST(URLTest, InvalidTextIsRefused) {
  // In turn: a raw space, an escape cut short, an escape with letters that are not hex, raw
  // quotes, and unescaped non-ASCII bytes.
  for (const char* text : {"file:///a b", "file:///a%2", "file:///a%zz", "http://x/\"q\"", "file:///caf\xC3\xA9"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(URLFromText(text), nullptr);
  }
  const char bytes[] = "file://localhost/tmp/x.plist";
  // sizeof counts the literal's terminator, and a NUL is no URL character, so one is taken off.
  Ref<CFURLRef> url(CFURLCreateWithBytes(nullptr, reinterpret_cast<const UInt8*>(bytes), sizeof bytes - 1,
                                         kCFStringEncodingUTF8, nullptr));
  EXPECT_EQ(PathOf(url), "/tmp/x.plist");
}

TEST(URLTest, ComponentsAndRelativeResolution) {
  Ref<CFURLRef> folder(URLFromText("file:///Library/Audio/?q#f"));
  Ref<CFURLRef> child(CFURLCreateCopyAppendingPathComponent(nullptr, folder, CFSTR("Plug-Ins HAL"), true));
  // The path already ends in a slash, so none is added before the component. Its space is escaped,
  // the directory flag adds the last slash, and the query and fragment stay at the end.
  EXPECT_EQ(Text(CFURLGetString(child)), "file:///Library/Audio/Plug-Ins%20HAL/?q#f");
  Ref<CFStringRef> last(CFURLCopyLastPathComponent(child));
  EXPECT_EQ(Text(last), "Plug-Ins HAL");
  Ref<CFURLRef> parent(CFURLCreateCopyDeletingLastPathComponent(nullptr, child));
  EXPECT_EQ(Text(CFURLGetString(parent)), "file:///Library/Audio/?q#f");
  Ref<CFURLRef> icon(URLFromText("file:///r/DeviceIcon.icns"));
  Ref<CFStringRef> extension(CFURLCopyPathExtension(icon));
  EXPECT_EQ(Text(extension), "icns");
  Ref<CFStringRef> scheme(CFURLCopyScheme(icon));
  EXPECT_EQ(Text(scheme), "file");

  // The base has a query, so the table shows when it is dropped, replaced or kept: "d" drops ?x,
  // "?y" replaces it and "#z" keeps it. "../d" merges to /a/b/../d and ends as /a/d, and a
  // reference with its own scheme ignores the base.
  Ref<CFURLRef> base(URLFromText("http://host/a/b/c?x"));
  const struct {
    const char* ref;
    const char* expected;
  } cases[] = {{"d", "http://host/a/b/d"},    {"../d", "http://host/a/d"},     {"/d/./e", "http://host/d/e"},
               {"?y", "http://host/a/b/c?y"}, {"#z", "http://host/a/b/c?x#z"}, {"//other/p", "http://other/p"},
               {"ftp://f/g", "ftp://f/g"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ref);
    Ref<CFStringRef> ref(MakeString(c.ref));
    Ref<CFURLRef> resolved(CFURLCreateWithString(nullptr, ref, base));
    EXPECT_EQ(Text(CFURLGetString(resolved)), c.expected);
  }
}

TEST(URLTest, PercentEscapes) {
  // The lone '%' at the end is no valid escape. It must pass through unchanged, since '%' counts
  // as legal when escapes are added.
  Ref<CFStringRef> text(MakeString("http://h/a b?x=\"1\"&y=caf\xC3\xA9%"));
  Ref<CFStringRef> defaults(
      CFURLCreateStringByAddingPercentEscapes(nullptr, text, nullptr, nullptr, kCFStringEncodingUTF8));
  EXPECT_EQ(Text(defaults), "http://h/a%20b?x=%221%22&y=caf%C3%A9%");
  // The set a caller uses to keep every reserved character, quotes included, as it is.
  Ref<CFStringRef> kept(CFURLCreateStringByAddingPercentEscapes(nullptr, text, CFSTR("!*'\"();:@&=+$,/?%#[]%"), nullptr,
                                                                kCFStringEncodingUTF8));
  EXPECT_EQ(Text(kept), "http://h/a%20b?x=\"1\"&y=caf%C3%A9%");
  // '/' and '&' are legal and would stay as they are; the second set forces them to be escaped.
  Ref<CFStringRef> strict(
      CFURLCreateStringByAddingPercentEscapes(nullptr, CFSTR("a/b&c"), nullptr, CFSTR("/&"), kCFStringEncodingUTF8));
  EXPECT_EQ(Text(strict), "a%2Fb%26c");
  // The same é takes two escapes in UTF-8 and one, %E9, in Latin-1.
  Ref<CFStringRef> latin(CFURLCreateStringByAddingPercentEscapes(nullptr, CFSTR("caf\xC3\xA9"), nullptr, nullptr,
                                                                 kCFStringEncodingISOLatin1));
  EXPECT_EQ(Text(latin), "caf%E9");

  // %2F stays because '/' is in the set to leave escaped, while the two escapes of é are decoded
  // together.
  Ref<CFStringRef> decoded(CFURLCreateStringByReplacingPercentEscapes(nullptr, CFSTR("a%20b%2Fc%C3%A9"), CFSTR("/")));
  EXPECT_EQ(Text(decoded), "a b%2Fc\xC3\xA9");
  // 0xFF does not occur in UTF-8, so the decoded text is refused. The next case fails earlier, on
  // its missing digit.
  EXPECT_EQ(CFURLCreateStringByReplacingPercentEscapes(nullptr, CFSTR("a%FFb"), CFSTR("")), nullptr);
  EXPECT_EQ(CFURLCreateStringByReplacingPercentEscapes(nullptr, CFSTR("a%2"), CFSTR("")), nullptr);
}

TEST_F(TempFolder, WriteReplacesAtomicallyAndReadReturnsTheData) {
  const std::string path = folder_ + "/settings file.plist";
  Ref<CFStringRef> path_string(MakeString(path.c_str()));
  Ref<CFURLRef> url(CFURLCreateWithFileSystemPath(nullptr, path_string, kCFURLPOSIXPathStyle, false));
  // Asks once without an error slot and once with one, as null is allowed there.
  EXPECT_FALSE(CFURLResourceIsReachable(url, nullptr));
  Ref<CFErrorRef> error;
  EXPECT_FALSE(CFURLResourceIsReachable(url, error.out()));
  EXPECT_EQ(CFErrorGetCode(error), ENOENT);

  Ref<CFDataRef> first(CFDataCreate(nullptr, reinterpret_cast<const UInt8*>("first"), 5));
  // Starts at 1 so that the zero checked below must have been written by the call.
  SInt32 code = 1;
  ASSERT_TRUE(CFURLWriteDataAndPropertiesToResource(url, first, nullptr, &code));
  EXPECT_EQ(code, 0);
  // A mode that a new file would not get under the common umask of 022, which gives 0644, so the
  // later check shows that it was carried over.
  ASSERT_EQ(chmod(path.c_str(), 0640), 0);
  Ref<CFDataRef> second(CFDataCreate(nullptr, reinterpret_cast<const UInt8*>("second!"), 7));
  ASSERT_TRUE(CFURLWriteDataAndPropertiesToResource(url, second, nullptr, &code));
  EXPECT_TRUE(CFURLResourceIsReachable(url, nullptr));

  struct stat info;
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0640u);  // the replaced file's permissions survive
  std::ifstream file(path);
  std::stringstream content;
  content << file.rdbuf();
  EXPECT_EQ(content.str(), "second!");
  // Nothing but the target is left in the folder.
  EXPECT_EQ(std::system(("test $(ls -A '" + folder_ + "' | wc -l) -eq 1").c_str()), 0);

  Ref<CFDataRef> read;
  ASSERT_TRUE(CFURLCreateDataAndPropertiesFromResource(nullptr, url, read.out(), nullptr, nullptr, &code));
  EXPECT_TRUE(CFEqual(read, second));
}

// One Ref serves all the reads because each of them must fail and leave it null; a success would
// overwrite a reference without releasing it.
TEST_F(TempFolder, ReadAndWriteFailuresReportCodes) {
  Ref<CFURLRef> missing(URLFromText(("file://" + folder_ + "/missing").c_str()));
  Ref<CFDataRef> data;
  SInt32 code = 0;
  EXPECT_FALSE(CFURLCreateDataAndPropertiesFromResource(nullptr, missing, data.out(), nullptr, nullptr, &code));
  EXPECT_EQ(code, kCFURLResourceNotFoundError);
  EXPECT_EQ(data.get(), nullptr);
  Ref<CFURLRef> web(URLFromText("http://example.org/x"));
  EXPECT_FALSE(CFURLCreateDataAndPropertiesFromResource(nullptr, web, data.out(), nullptr, nullptr, &code));
  EXPECT_EQ(code, kCFURLUnknownSchemeError);
  Ref<CFURLRef> folder(URLFromText(("file://" + folder_ + "/").c_str()));
  // A folder is not a regular file, so only the failure is checked here and not its code.
  EXPECT_FALSE(CFURLCreateDataAndPropertiesFromResource(nullptr, folder, data.out(), nullptr, nullptr, &code));

  Ref<CFDataRef> bytes(CFDataCreate(nullptr, reinterpret_cast<const UInt8*>("x"), 1));
  // The parent folder does not exist, so creating the temporary file already fails with ENOENT,
  // which maps to the not-found code.
  Ref<CFURLRef> no_folder(URLFromText(("file://" + folder_ + "/none/x").c_str()));
  EXPECT_FALSE(CFURLWriteDataAndPropertiesToResource(no_folder, bytes, nullptr, &code));
  EXPECT_EQ(code, kCFURLResourceNotFoundError);
  // The slash at the end together with null data makes the write call create a folder.
  Ref<CFURLRef> new_folder(URLFromText(("file://" + folder_ + "/made/").c_str()));
  EXPECT_TRUE(CFURLWriteDataAndPropertiesToResource(new_folder, nullptr, nullptr, &code));
  EXPECT_TRUE(CFURLResourceIsReachable(new_folder, nullptr));
}

// A FIFO or a file past the bound is refused at once, without allocating its size; a file at
// the bound is read. Run in a child, which would otherwise hang on the FIFO.
TEST_F(TempFolder, ReadRefusesWhatIsNoPlainFileOrTooLarge) {
  const std::string fifo = folder_ + "/fifo", large = folder_ + "/large", bound = folder_ + "/bound";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  // Creates an empty file that truncate then extends without writing data, so even a length one
  // byte past the bound costs little disk space.
  std::ofstream(large).close();
  ASSERT_EQ(truncate(large.c_str(), static_cast<off_t>(pelkin::cf::kMaxURLResourceBytes) + 1), 0);
  std::ofstream(bound).close();
  ASSERT_EQ(truncate(bound.c_str(), static_cast<off_t>(pelkin::cf::kMaxURLResourceBytes)), 0);
  const ChildOutcome outcome = RunInChild(
      [&] {
        std::string report;
        for (const std::string& path : {fifo, large, bound}) {
          Ref<CFURLRef> url(URLFromText(("file://" + path).c_str()));
          Ref<CFDataRef> data;
          SInt32 code = 0;
          const bool read = CFURLCreateDataAndPropertiesFromResource(nullptr, url, data.out(), nullptr, nullptr, &code);
          // Success adds the length and failure the code, each closed by ';', so the parent can
          // check all three results in one comparison.
          report += (read ? std::to_string(CFDataGetLength(data)) : "code " + std::to_string(code)) + ";";
        }
        return report;
      },
      std::chrono::seconds(10));
  ASSERT_TRUE(outcome.finished) << "hung or died";
  // The order follows the loop: the FIFO and the large file give the unknown-error code, and the
  // file at the bound gives its full length.
  EXPECT_EQ(outcome.report, "code " + std::to_string(kCFURLUnknownError) + ";code " +
                                std::to_string(kCFURLUnknownError) + ";" +
                                std::to_string(pelkin::cf::kMaxURLResourceBytes) + ";");
}

}  // namespace
