// Existence tests, file and volume properties, unique names.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "lib/core/LFile.h"
#include "tools/process/ScopedEnvironment.h"
#include "tools/process/TempFolder.h"
#include "lib/core/LFileVolume.h"

namespace {

using pelkin::process::TempFolder;

// Checks existence tests, unique names, file properties and volume facts. The file tests work on
// real files in a temporary folder. The volume parsers are given hand-written copies of the
// kernel's mount and device listings instead, so their results do not depend on the machine. Only
// the few checks that use paths such as /proc or the temporary folder's own volume look at the
// running system.
TEST(LFileExists, TellsFilesAndFoldersThatExist) {
  TempFolder temp;
  temp.WriteFile("a.txt", "x");
  temp.MakeFolder("sub");
  EXPECT_TRUE(LFile::TestFileExists((temp / "a.txt").c_str()));
  EXPECT_TRUE(LFile::TestFileExists((temp / "sub").c_str()));
  EXPECT_FALSE(LFile::TestFileExists((temp / "missing").c_str()));
  EXPECT_FALSE(LFile::TestFileExists((temp / "a.txt/x").c_str()));
  EXPECT_FALSE(LFile::TestFileExists(""));
  EXPECT_FALSE(LFile::TestFileExists(nullptr));
  EXPECT_TRUE(LFile::TestFolderExists((temp / "sub").c_str()));
  EXPECT_FALSE(LFile::TestFolderExists((temp / "nothing").c_str()));
  EXPECT_FALSE(LFile::TestFolderExists(""));
}

TEST(LFileExists, UniqueOrderedNamesCountFromZero) {
  TempFolder temp;
  char out[kLFilePathSize];
  // The function returns its output buffer, and a name that is still free is used without a
  // counter.
  EXPECT_EQ(LFile::MakeUniqueOrderedFilePath(out, temp.Path().c_str(), "a", ".txt"), out);
  EXPECT_EQ(std::string(out), temp / "a.txt");

  temp.WriteFile("a.txt", "");
  temp.WriteFile("a_0.txt", "");
  LFile::MakeUniqueOrderedFilePath(out, temp.Path().c_str(), "a", ".txt");
  // With a.txt and a_0.txt both taken, the next free counter is 1.
  EXPECT_EQ(std::string(out), temp / "a_1.txt");

  // The output may be the folder's own buffer.
  char folder[kLFilePathSize];
  std::snprintf(folder, sizeof folder, "%s", temp.Path().c_str());
  LFile::MakeUniqueOrderedFilePath(folder, folder, "a", ".txt");
  EXPECT_EQ(std::string(folder), temp / "a_1.txt");
}

TEST(LFileExists, UniqueNamesThatNoLongerFitGiveNoPath) {
  TempFolder temp;
  // A name that fills the path to the last byte: no counter fits behind it.
  const std::string name(kLFilePathMaxLength - temp.Path().size() - 1 - 4, 'n');
  // The plain name has to be taken, since otherwise it would be returned and no counter would be
  // needed. The 1 and 4 in the length above stand for the slash and ".txt".
  temp.WriteFile(name + ".txt", "");
  char out[kLFilePathSize];
  LFile::MakeUniqueOrderedFilePath(out, temp.Path().c_str(), name.c_str(), ".txt");
  // An empty string reports that nothing fits; the name is not shortened to make room.
  EXPECT_STREQ(out, "");

  // One byte shorter: "_0" does not fit either, since the extension comes after it.
  const std::string shorter = name.substr(1);
  temp.WriteFile(shorter + ".txt", "");
  LFile::MakeUniqueOrderedFilePath(out, temp.Path().c_str(), shorter.c_str(), ".txt");
  EXPECT_STREQ(out, "");

  // Two bytes shorter is just enough: "_0" takes them and the path is again exactly
  // kLFilePathMaxLength long.
  const std::string room = name.substr(2);
  temp.WriteFile(room + ".txt", "");
  LFile::MakeUniqueOrderedFilePath(out, temp.Path().c_str(), room.c_str(), ".txt");
  EXPECT_EQ(std::string(out), temp / (room + "_0.txt"));
}

TEST(LFileProperties, LastWriteAndSize) {
  TempFolder temp;
  temp.WriteFile("data", "12345");
  temp.WriteFile("empty", "");
  // Starts at a value the call must replace, so a result left unset would show.
  long lastWrite = -1;
  unsigned long long size = 0;
  EXPECT_TRUE(LFile::GetFileLastWriteAndSize64((temp / "data").c_str(), lastWrite, size));
  EXPECT_EQ(size, 5u);
  struct stat info;
  ASSERT_EQ(stat((temp / "data").c_str(), &info), 0);
  EXPECT_EQ(lastWrite, long(info.st_mtime));

  size = 99;
  // An empty file exists but still gives false; the size of 0 shows that the outputs were filled
  // in.
  EXPECT_FALSE(LFile::GetFileLastWriteAndSize64((temp / "empty").c_str(), lastWrite, size));
  EXPECT_EQ(size, 0u);
  size = 99;
  EXPECT_FALSE(LFile::GetFileLastWriteAndSize64((temp / "missing").c_str(), lastWrite, size));
  EXPECT_EQ(size, 99u);  // the size is only set for a file that exists
  EXPECT_FALSE(LFile::TestFileLocked((temp / "data").c_str()));
  EXPECT_FALSE(LFile::TestFileLocked((temp / "missing").c_str()));
}

TEST(LFileProperties, AddedTimeIsTheBirthTimeWhereTheFileSystemKeepsIt) {
  TempFolder temp;
  temp.WriteFile("f", "x");
  long added = -1;
  // Birth times depend on the file system holding the temporary folder, so both outcomes are
  // accepted and each is checked for consistency.
  if (LFile::GetFileAddedTime(added, (temp / "f").c_str())) {
    EXPECT_GT(added, 0);
    // The extra second leaves room for small differences between the file system's clock and
    // time().
    EXPECT_LE(added, long(time(nullptr)) + 1);
    EXPECT_EQ(LFile::GetFileAddedTime((temp / "f").c_str()), added);
  } else {
    EXPECT_EQ(added, 0);
  }
  EXPECT_FALSE(LFile::GetFileAddedTime(added, (temp / "missing").c_str()));
  // The short form has no success flag, so 0 stands for unknown.
  EXPECT_EQ(LFile::GetFileAddedTime((temp / "missing").c_str()), 0);
}

TEST(LFileVolume, SizeLimitFollowsTheFileSystemName) {
  // Mixed case shows that case is ignored, and "exfat" shows that names are compared whole and not
  // searched for "FAT".
  const struct {
    const char* name;
    int limit;
  } cases[] = {
      {"FAT", 0},   {"fat12", 0}, {"FAT16", 0}, {"FAT32", 1}, {"fat16b", 1}, {"NTFS", 2},
      {"EXFAT", 2}, {"exfat", 2}, {"ext4", 2},  {"", 2},      {nullptr, 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LFileSizeLimitForTypeName(c.name), c.limit) << (c.name ? c.name : "(null)");
  }
  EXPECT_EQ(LFile::GetVolumeFileSizeLimit(nullptr), 2);
  // A path on no known volume gets the same limit as an unlisted type.
  EXPECT_EQ(LFile::GetVolumeFileSizeLimit("/no/such/path"), 2);
}

TEST(LFileVolume, LocalFoldersAreLocalAndMissingPathsAreNothing) {
  TempFolder temp;
  EXPECT_TRUE(LFile::IsOnLocalDrive(temp.Path().c_str()));
  EXPECT_FALSE(LFile::IsNetworkPath(temp.Path().c_str()));
  const char* missing = "/no/such/path";
  // Local and network are both false for a missing path: neither claim can be made.
  EXPECT_FALSE(LFile::IsOnLocalDrive(missing));
  EXPECT_FALSE(LFile::IsNetworkPath(missing));
  EXPECT_FALSE(LFile::IsOnExternalDrive(missing));
  EXPECT_FALSE(LFile::IsOnRemovableMedia(missing));
  // /proc has no device behind it: nothing to take out.
  EXPECT_FALSE(LFile::IsOnRemovableMedia("/proc"));
  EXPECT_FALSE(LFile::IsOnExternalDrive("/proc"));
}

TEST(LFileVolume, DriveOfAPath) {
  char out[kLFilePathSize];
  LFile::GetHumanReadableDriveFromPath(out, "/");
  EXPECT_STREQ(out, "/");
  LFile::GetHumanReadableDriveFromPath(out, "/proc/self");
  // The answer is the mount that holds the path, not the path itself.
  EXPECT_STREQ(out, "/proc");
  // Paths that name no volume here fall back on their text.
  LFile::GetHumanReadableDriveFromPath(out, "C:\\x\\y");
  // The text up to and including the first backslash is kept.
  EXPECT_STREQ(out, "C:\\");
  LFile::GetHumanReadableDriveFromPath(out, "Disk2:\\x");
  EXPECT_STREQ(out, "Disk2:\\");
  LFile::GetHumanReadableDriveFromPath(out, "/no/such/path");
  // Any absolute path falls back to the root.
  EXPECT_STREQ(out, "/");
  LFile::GetHumanReadableDriveFromPath(out, "no-such-relative");
  EXPECT_STREQ(out, "");
  LFile::GetHumanReadableDriveFromPath(out, "C:/x");
  // A forward slash after the colon does not make a drive name, and the text does not start with
  // '/', so nothing is returned.
  EXPECT_STREQ(out, "");
}

TEST(LFileVolume, FindsTheInnermostMountAndItsType) {
  TempFolder temp;
  // In this format the mount point is the fifth field and the type follows the lone "-". The
  // number of optional fields before the dash varies from none to two here, so the type has no
  // fixed position. \040 is the octal escape for a space, and the broken last line has to be
  // passed over.
  temp.WriteFile("mountinfo",
                 "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
                 "23 22 0:5 / /proc rw - proc proc rw\n"
                 "30 22 8:17 / /media/My\\040Disk rw,nosuid shared:7 master:2 - vfat /dev/sdb1 rw\n"
                 "31 22 0:40 / /mnt/share rw - nfs4 server:/x rw\n"
                 "32 31 0:41 / /mnt/share rw - tmpfs tmpfs rw\n"
                 "33 22 8:2 / /home rw - ext4 /dev/sda2 rw\n"
                 "broken line\n");
  const struct {
    const char* path;
    const char* mountPoint;
    const char* type;
  } cases[] = {
      {"/", "/", "ext4"},
      {"/etc/passwd", "/", "ext4"},
      {"/proc/1", "/proc", "proc"},
      {"/processes", "/", "ext4"},  // a prefix of the text is not a prefix of the path
      {"/media/My Disk/a.wav", "/media/My Disk", "vfat"},
      {"/mnt/share/x", "/mnt/share", "tmpfs"},  // the later mount covers the earlier one
      {"/home", "/home", "ext4"},
  };
  for (const auto& c : cases) {
    char point[kLFilePathSize] = "";
    char type[64] = "";
    // /proc/1 lies below /proc, but /processes does not: a mount point matches only up to a whole
    // path component.
    ASSERT_TRUE(LFileFindMount((temp / "mountinfo").c_str(), c.path, point, type, sizeof type)) << c.path;
    EXPECT_STREQ(point, c.mountPoint) << c.path;
    EXPECT_STREQ(type, c.type) << c.path;
  }
  char point[kLFilePathSize];
  // A missing table gives false. The type may be left out by passing null with size 0.
  EXPECT_FALSE(LFileFindMount((temp / "none").c_str(), "/", point, nullptr, 0));
  // Mount points are absolute, so a relative path matches none of them, not even "/".
  EXPECT_FALSE(LFileFindMount((temp / "mountinfo").c_str(), "relative", point, nullptr, 0));
}

TEST(LFileVolume, ClassifiesBlockDevicesByTheirDisk) {
  TempFolder temp;
  // These imitate the kernel's sysfs device paths, in which the bus a disk hangs on shows up as a
  // folder name such as usb1.
  const std::string sata = "devices/pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0/block/sda";
  const std::string stick = "devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0/host6/block/sdb";
  const std::string usbDisk = "devices/pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host7/block/sdc";
  const std::string card = "devices/platform/mmc0/mmc_host/mmc0/mmc0:0001/block/mmcblk0";
  temp.WriteFile(sata + "/removable", "0\n");
  // A partition has no removable file of its own here; the flag lies one level up, with the disk.
  temp.WriteFile(sata + "/sda1/partition", "1\n");
  temp.WriteFile(stick + "/removable", "1\n");
  temp.WriteFile(stick + "/sdb1/partition", "1\n");
  // The flag is 0 although the disk is on USB, so external has to be told from the path and not
  // from the flag.
  temp.WriteFile(usbDisk + "/removable", "0\n");
  temp.WriteFile(card + "/removable", "1\n");
  const struct {
    std::string device;
    bool internal, removable;
  } cases[] = {
      {sata, true, false},
      {sata + "/sda1", true, false},
      {stick + "/sdb1", false, true},
      {stick, false, true},
      {usbDisk, false, false},
      {card, false, true},
      {"devices/virtual/block/dm-0", true, false},  // no flag file: fixed
  };
  for (const auto& c : cases) {
    // A new object for each case, so that no answer carries over from the one before.
    LFileVolumeFacts facts;
    LFileClassifyBlockDevice((temp / c.device).c_str(), facts);
    EXPECT_EQ(facts.bInternal, c.internal) << c.device;
    EXPECT_EQ(facts.bRemovable, c.removable) << c.device;
  }
}

TEST(LFileVolume, CountsWritableDeviceFileSystems) {
  TempFolder temp;
  // "nodev" marks file systems with no block device behind them. ext4, vfat and fuseblk are the
  // ones without that mark.
  temp.WriteFile("filesystems",
                 "nodev\tsysfs\nnodev\tproc\nnodev\ttmpfs\n\text4\n\tvfat\nnodev\tnfs4\n"
                 "nodev\tfuse\n\tfuseblk\n");
  // Only the mounts at /, /media/usb and /media/ntfs count. /boot is read-only, and /media/old
  // lists ro after rw. The proc, tmpfs and nfs4 types are marked nodev, fuse.sshfs is not among
  // the device types, and the last line has no fields to read.
  temp.WriteFile("mounts",
                 "/dev/sda1 / ext4 rw,relatime 0 0\n"
                 "proc /proc proc rw,nosuid 0 0\n"
                 "tmpfs /run tmpfs rw 0 0\n"
                 "/dev/sda2 /boot ext4 ro,relatime 0 0\n"
                 "/dev/sdb1 /media/usb vfat rw,uid=1000 0 0\n"
                 "server:/x /mnt/x nfs4 rw 0 0\n"
                 "me@host: /mnt/ssh fuse.sshfs rw 0 0\n"
                 "/dev/sdc1 /media/ntfs fuseblk rw,user_id=0 0 0\n"
                 "/dev/sdd1 /media/old ext4 rw,ro 0 0\n"
                 "garbage\n");
  EXPECT_EQ(LFileCountWritableDrives((temp / "mounts").c_str(), (temp / "filesystems").c_str()), 3);
  // Without a mount table there is nothing to count, so the answer is 0 and not an error value.
  EXPECT_EQ(LFileCountWritableDrives((temp / "none").c_str(), (temp / "filesystems").c_str()), 0);
}

}  // namespace
