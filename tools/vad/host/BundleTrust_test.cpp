/*
 * Builds small bundles on disk, spoils one thing in each, and checks both the verdict of
 * IsBundleTrusted and the text it leaves in `why`. The first fixture makes a private folder below
 * /tmp with a good bundle in it; its tests spoil modes, links and owners of the bundle's own
 * files. The second fixture empties that folder for each case and lets the case lay out the
 * folders above the bundle or above a link's target. Cases are rows of a table: an empty expected
 * text means the bundle must pass, otherwise the text must occur somewhere in `why`. Cases that
 * need files of another user or a root-owned sticky folder run only as root.
 */
#include "tools/vad/host/BundleTrust.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

namespace fs = std::filesystem;

namespace {

// A bundle at `path`, its own files writable only by their owner, whatever the folders above.
void MakeBundleAt(const std::string& path) {
  // Starting from nothing lets a test call this again after a case has changed modes or put links
  // in the bundle. remove_all deletes a symbolic link itself and leaves its target alone.
  fs::remove_all(path);
  fs::create_directories(path + "/Contents/MacOS");
  std::ofstream(path + "/Contents/Info.plist") << "<plist/>";
  std::ofstream(path + "/Contents/MacOS/Test") << "code";
  // New files and folders take their modes from the umask: under 002 a file comes out as 0664, and
  // even an untouched bundle would then be refused for its group write bit.
  RemoveGroupAndOtherWrite(path);
}

// A folder `name` below `folder` with exactly `mode`, whatever the umask.
std::string MakeFolder(const std::string& folder, const std::string& name, fs::perms mode) {
  const std::string path = folder + "/" + name;
  fs::create_directories(path);
  // The mode given at creation is cut by the umask, so it is set again here and replaces all the
  // bits. Under umask 022 a folder meant to be 0777 would otherwise be 0755, and a case that
  // expects a refusal would find nothing to refuse.
  fs::permissions(path, mode);
  return path;
}

// Each test gets its own folder, so tests running side by side do not meet. The folder lies in
// /tmp, so these tests also rely on a root-owned sticky folder being accepted above the bundle.
class BundleTrustTest : public ::testing::Test {
protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/vad-trust-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder_ = pattern;
    bundle_ = folder_ + "/Test.driver";
    MakeBundle();
  }
  void TearDown() override { fs::remove_all(folder_); }

  void MakeBundle() {
    MakeBundleAt(bundle_);
    // The folder above the bundle falls under the same rule as the bundle, so it must have no
    // group or other write bit either, or each case would be refused for that.
    RemoveGroupAndOtherWrite(folder_);
  }

  std::string folder_, bundle_;
};

TEST_F(BundleTrustTest, RefusesWhatAnotherUserCouldChangeAndNamesIt) {
  struct Case {
    const char* what;
    std::function<void(const std::string& bundle, const std::string& outside)> spoil;
    const char* expected;  // "" when the bundle stays trusted
  };
  // A row changes only what it is about, so the expected text can come from no other cause. The
  // texts are fragments because the full message also holds paths that differ from run to run.
  const Case cases[] = {
      {"an untouched bundle", [](const std::string&, const std::string&) {}, ""},
      {"a group-writable executable",
       [](const std::string& b, const std::string&) {
         // Adding the bit keeps the others as they were, for example 0644 becomes 0664, so the
         // group write bit is the single difference from the trusted bundle.
         fs::permissions(b + "/Contents/MacOS/Test", fs::perms::group_write, fs::perm_options::add);
       },
       "Contents/MacOS/Test is writable by its group"},
      {"an Info.plist anyone may write",
       [](const std::string& b, const std::string&) {
         fs::permissions(b + "/Contents/Info.plist", fs::perms::others_write, fs::perm_options::add);
       },
       "Contents/Info.plist is writable by others"},
      {"a writable bundle folder",
       [](const std::string& b, const std::string&) {
         fs::permissions(b, fs::perms::others_write, fs::perm_options::add);
       },
       "the bundle folder is writable by others"},
      {"a link to a file anyone may write",
       [](const std::string& b, const std::string& outside) {
         std::ofstream(outside + "/shared") << "code";
         fs::permissions(outside + "/shared", fs::perms::others_write, fs::perm_options::add);
         // The plain file has to go first, since a link cannot be created under a name that
         // exists. The link stands in our own folder; what is wrong is the mode of the file it
         // leads to.
         fs::remove(b + "/Contents/MacOS/Test");
         fs::create_symlink(outside + "/shared", b + "/Contents/MacOS/Test");
       },
       "the target of Contents/MacOS/Test is writable by others"},
      {"a linked folder holding a writable file",
       [](const std::string& b, const std::string& outside) {
         fs::create_directories(outside + "/lib");
         std::ofstream(outside + "/lib/code") << "code";
         fs::permissions(outside + "/lib/code", fs::perms::group_write, fs::perm_options::add);
         // The linked folder itself passes, and only the file in it is group-writable. The case
         // fails unless the check goes through the link and looks at what the folder holds.
         fs::create_symlink(outside + "/lib", b + "/Contents/Resources");
       },
       "lib/code is writable by its group"},
      {"a link to a root-owned file that only root may write",
       [](const std::string& b, const std::string&) { fs::create_symlink("/etc/hostname", b + "/Contents/hostname"); },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MakeBundle();
    const std::string outside = folder_ + "/outside";
    fs::create_directories(outside);
    // Under a permissive umask this folder would itself be writable by others, and the link cases
    // would then be refused for the folder instead of for the file they spoil.
    fs::permissions(outside, fs::perms::group_write | fs::perms::others_write, fs::perm_options::remove);
    c.spoil(bundle_, outside);
    std::string why;
    const bool trusted = IsBundleTrusted(bundle_, geteuid(), why);
    if (*c.expected == 0) {
      EXPECT_TRUE(trusted) << why;
    } else {
      EXPECT_FALSE(trusted);
      EXPECT_NE(why.find(c.expected), std::string::npos) << why;
    }
    // The next case must find an empty outside folder, so that files made by this one cannot
    // influence it.
    fs::remove_all(outside);
  }
}

TEST_F(BundleTrustTest, RefusesFilesOfAnotherUser) {
  // As root the file is given away; otherwise the host is taken to run as someone else, so
  // that the files (ours, not root's) belong to neither root nor the host.
  uid_t host = geteuid();
  if (geteuid() == 0) {
    ASSERT_EQ(chown((bundle_ + "/Contents/MacOS/Test").c_str(), 65534, 65534), 0);
  } else {
    // With files of user 1000, for instance, the host is taken to be 1001, so the owner is neither
    // root nor the host. Nothing has to be given away, which only root could do.
    host = geteuid() + 1;
  }
  std::string why;
  EXPECT_FALSE(IsBundleTrusted(bundle_, host, why));
  EXPECT_NE(why.find("neither root nor the audio server's user " + std::to_string(host)), std::string::npos) << why;
}

// Whoever may write a folder above the bundle, or above what one of its links leads to, may
// put other code in its place: every folder up to / counts, and a root-owned sticky folder
// (like /tmp) passes because others may add to it but not replace what is ours.
struct PlaceCase {
  const char* what;
  // Lays out the case below the test's private folder and gives the bundle path to check.
  std::function<std::string(const std::string& folder)> place;
  const char* expected;  // "" when the bundle is trusted
};

// Runs a table of folder layouts. The bundle that the inherited SetUp makes is not used: it is
// deleted before the first case, and each case builds its own and returns the path to check, which
// may be a link.
class BundlePlaceTest : public BundleTrustTest {
protected:
  void CheckAll(const PlaceCase* cases, size_t count) {
    for (size_t i = 0; i < count; ++i) {
      const PlaceCase& c = cases[i];
      SCOPED_TRACE(c.what);
      fs::remove_all(folder_);
      fs::create_directories(folder_);
      // The folder was just created again with a mode that depends on the umask. Setting 0700
      // makes it pass, so that a refusal can only come from what the case puts below it.
      fs::permissions(folder_, fs::perms::owner_all);
      const std::string bundle = c.place(folder_);
      std::string why;
      const bool trusted = IsBundleTrusted(bundle, geteuid(), why);
      if (*c.expected == 0) {
        EXPECT_TRUE(trusted) << why;
      } else {
        EXPECT_FALSE(trusted);
        EXPECT_NE(why.find(c.expected), std::string::npos) << why;
      }
    }
  }
};

constexpr fs::perms kShared = fs::perms::all;  // 0777
constexpr fs::perms kGroupShared =
    fs::perms::owner_all | fs::perms::group_all | fs::perms::others_read | fs::perms::others_exec;  // 0775
constexpr fs::perms kPrivate = fs::perms::owner_all;                                                // 0700
constexpr fs::perms kSticky = fs::perms::all | fs::perms::sticky_bit;                               // 1777

TEST_F(BundlePlaceTest, RefusesABundleBelowOrLinkedIntoAFolderOthersMayWrite) {
  const PlaceCase cases[] = {
      {"a bundle below a group-writable folder",
       [](const std::string& f) {
         // The bundle's own files pass. Write permission on the folder above is enough for a group
         // member to move the bundle away and put another under its name.
         const std::string shared = MakeFolder(f, "group", kGroupShared);
         MakeBundleAt(shared + "/Test.driver");
         return shared + "/Test.driver";
       },
       "/group is writable by its group"},
      {"a bundle two folders below an other-writable folder",
       [](const std::string& f) {
         const std::string shared = MakeFolder(f, "open", kShared);
         // The direct parent is private at 0700, but whoever may write "open" can rename "inner"
         // and make a new one. Checking only the nearest folder would miss this.
         const std::string inner = MakeFolder(f, "open/inner", kPrivate);
         MakeBundleAt(inner + "/Test.driver");
         return inner + "/Test.driver";
       },
       "/open is writable by others"},
      {"a path to the bundle through a link into an other-writable folder",
       [](const std::string& f) {
         const std::string shared = MakeFolder(f, "open", kShared);
         MakeBundleAt(shared + "/Test.driver");
         // The link stands in the private folder, so its own path shows nothing wrong. The open
         // folder is met only on the way to the link's target.
         fs::create_symlink(shared + "/Test.driver", f + "/Linked.driver");
         return f + "/Linked.driver";
       },
       "/open is writable by others"},
      {"an executable linked to our own file in an other-writable folder",
       [](const std::string& f) {
         const std::string shared = MakeFolder(f, "open", kShared);
         std::ofstream(shared + "/code.so") << "code";
         // At 0600 the target passes the rule for files, which leaves the folder around it as the
         // only reason to refuse.
         fs::permissions(shared + "/code.so", fs::perms::owner_read | fs::perms::owner_write);
         const std::string bundle = f + "/Test.driver";
         MakeBundleAt(bundle);
         fs::remove(bundle + "/Contents/MacOS/Test");
         fs::create_symlink(shared + "/code.so", bundle + "/Contents/MacOS/Test");
         return bundle;
       },
       "Contents/MacOS/Test leads to what someone else could change: the folder "},
      {"a link through a linked folder whose target is below an other-writable folder",
       [](const std::string& f) {
         const std::string shared = MakeFolder(f, "open", kShared);
         MakeFolder(f, "open/lib", kPrivate);
         std::ofstream(shared + "/lib/code.so") << "code";
         fs::create_symlink(shared + "/lib", f + "/lib");  // our own link, in our folder
         const std::string bundle = f + "/Test.driver";
         MakeBundleAt(bundle);
         fs::remove(bundle + "/Contents/MacOS/Test");
         // Read as text, this target lies below the private folder only. Since "lib" is itself a
         // link, the file really is open/lib/code.so, so links in the middle of a target must be
         // resolved too.
         fs::create_symlink(f + "/lib/code.so", bundle + "/Contents/MacOS/Test");
         return bundle;
       },
       "/open is writable by others"},
      {"an executable linked to our own file in a private folder",
       [](const std::string& f) {
         const std::string own = MakeFolder(f, "own", kPrivate);
         std::ofstream(own + "/code.so") << "code";
         const std::string bundle = f + "/Test.driver";
         MakeBundleAt(bundle);
         fs::remove(bundle + "/Contents/MacOS/Test");
         // A relative target counts from the folder that holds the link: three steps up from
         // Test.driver/Contents/MacOS lead to the case's folder, and from there to own/code.so.
         fs::create_symlink("../../../own/code.so", bundle + "/Contents/MacOS/Test");  // relative, too
         return bundle;
       },
       ""},
  };
  CheckAll(cases, std::size(cases));
}

// A root-owned sticky folder is what /tmp is; one of our own making needs root, as does a link
// in it owned by someone else.
TEST_F(BundlePlaceTest, AcceptsABundleBelowARootOwnedStickyFolderButNothingOthersPutThere) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: a root-owned sticky folder and files of another user are made";
  const PlaceCase cases[] = {
      {"a bundle below a root-owned sticky folder",
       [](const std::string& f) {
         const std::string sticky = MakeFolder(f, "sticky", kSticky);
         MakeBundleAt(sticky + "/Test.driver");
         return sticky + "/Test.driver";
       },
       ""},
      {"a bundle below a sticky folder of another user",
       [](const std::string& f) {
         const std::string sticky = MakeFolder(f, "sticky", kSticky);
         // The sticky bit does not bind the folder's owner, who may still rename or delete entries
         // of others, so such a folder passes only when root owns it. EXPECT is used because
         // ASSERT cannot return from a lambda that gives back a string.
         EXPECT_EQ(chown(sticky.c_str(), 65534, 65534), 0);
         MakeBundleAt(sticky + "/Test.driver");
         return sticky + "/Test.driver";
       },
       "/sticky belongs to user 65534"},
      {"a link in a sticky folder that another user owns",
       [](const std::string& f) {
         const std::string sticky = MakeFolder(f, "sticky", kSticky);
         const std::string own = MakeFolder(f, "own", kPrivate);
         MakeBundleAt(own + "/Test.driver");
         fs::create_symlink(own + "/Test.driver", sticky + "/Test.driver");
         // lchown changes the owner of the link itself; chown would follow it and give away the
         // bundle folder. Whoever owns the link can point it elsewhere, even though its present
         // target passes.
         EXPECT_EQ(lchown((sticky + "/Test.driver").c_str(), 65534, 65534), 0);
         return sticky + "/Test.driver";
       },
       "the link "},
      {"a link to a file not yet made in a sticky folder",
       [](const std::string& f) {
         const std::string sticky = MakeFolder(f, "sticky", kSticky);
         const std::string bundle = f + "/Test.driver";
         MakeBundleAt(bundle);
         // The target does not exist yet. The sticky bit protects existing entries but lets anyone
         // add new ones, so another user could supply this file later.
         fs::create_symlink(sticky + "/later.so", bundle + "/Contents/MacOS/Later");
         return bundle;
       },
       "where anyone could create it"},
      {"a root-owned shared object reached through a link into an other-writable folder",
       [](const std::string& f) {
         const std::string shared = MakeFolder(f, "open", kShared);
         std::ofstream(shared + "/code.so") << "code";
         fs::permissions(shared + "/code.so", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                                  fs::perms::others_read);
         // Owner root and mode 0644 make the file itself pass. The folder is 0777 without the
         // sticky bit, so anyone could still put another file in its place.
         EXPECT_EQ(chown((shared + "/code.so").c_str(), 0, 0), 0);
         const std::string bundle = f + "/Test.driver";
         MakeBundleAt(bundle);
         fs::remove(bundle + "/Contents/MacOS/Test");
         fs::create_symlink(shared + "/code.so", bundle + "/Contents/MacOS/Test");
         return bundle;
       },
       "/open is writable by others"},
  };
  CheckAll(cases, std::size(cases));
}

}  // namespace
