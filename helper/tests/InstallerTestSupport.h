// What the installer's tests share: a private system root, bundles made to order, and a
// command runner that runs the removal and folder commands for real (inside the root) and
// records the audio server's restart commands without running them.
#pragma once

#include "helper/LVADDriverInstaller.h"
#include "lib/core/LOSVersion.h"
#include "tools/process/FileText.h"
#include "tools/process/TempFolder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace installer_test {

using pelkin::process::ReadWholeFile;
using pelkin::process::WriteWholeFile;

inline bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// The names in a folder, sorted; empty when it does not exist.
inline std::vector<std::string> Names(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// A bundle folder with an Info.plist (and a version when given) and one payload file.
inline void MakeBundle(const std::string& path, std::optional<std::string> version,
                       const std::string& payload = "code") {
  std::string contents = path + "/Contents";
  std::filesystem::create_directories(contents + "/MacOS");
  std::string plist =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
      "<key>CFBundleIdentifier</key><string>com.pelkines.test</string>";
  if (version) plist += "<key>CFBundleVersion</key><string>" + *version + "</string>";
  plist += "</dict></plist>\n";
  WriteWholeFile(contents + "/Info.plist", plist);
  WriteWholeFile(contents + "/MacOS/payload", payload);
}

class InstallerTest : public ::testing::Test {
protected:
  void SetUp() override {
    // Files made with a group-writable umask would fail the installer's trust rule.
    umask(022);
    ASSERT_TRUE(scratch_.Made());
    dir_ = scratch_.Path();
    root_ = dir_ + "/root";
    LVADInstallerSettings settings;
    settings.sSystemRoot = root_;
    settings.fnRunCommand = [this](const char* line) {
      std::string command = line;
      commands_.push_back(command);
      if (command.rfind("systemctl stop", 0) == 0 || command.rfind("systemctl kill", 0) == 0) return stopSucceeds_;
      if (command.rfind("killall", 0) == 0 || command.rfind("systemctl", 0) == 0) return true;
      return std::system(line) == 0;
    };
    ASSERT_TRUE(LVADSetInstallerSettings(std::move(settings)));
    LVADResetFirstRequest();
    UseOSVersion("24.04");
  }
  void TearDown() override { _LSetOSVersionSource(nullptr); }

  void UseOSVersion(const std::string& version) {
    WriteWholeFile(dir_ + "/os-release", "NAME=Test\nVERSION_ID=\"" + version + "\"\n");
    osRelease_ = dir_ + "/os-release";
    LOSVersionSource source;
    source.pOSReleasePath = osRelease_.c_str();
    _LSetOSVersionSource(&source);
  }
  int Count(const std::string& prefix) const {
    int n = 0;
    for (const std::string& c : commands_) n += c.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }
  std::string Installed() const { return LVADInstalledDriverPath(); }
  std::string Payload() const { return ReadWholeFile(Installed() + "/Contents/MacOS/payload"); }

  pelkin::process::TempFolder scratch_{"installer-"};  // dir_
  std::string dir_, root_, osRelease_;
  std::vector<std::string> commands_;
  bool stopSucceeds_ = true;
};

}  // namespace installer_test
