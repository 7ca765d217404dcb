// The settings stores' test fixture: a private home with its own configuration and data
// folders, a program name and a preferences domain of its own, and helpers to run a part of
// a test in a child process.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "lib/core/LFile.h"
#include "lib/settings/LSettings.h"

namespace lsettings_test {

class SettingsFixture : public ::testing::Test {
protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "lsettings-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    sRoot = pattern;
    Keep("HOME", sRoot);
    Keep("XDG_CONFIG_HOME", sRoot + "/config");
    Keep("XDG_DATA_HOME", sRoot + "/data");
    Keep("XDG_CACHE_HOME", sRoot + "/cache");
    LSetProgramName("lsettings-test");
    // A domain per test, so that no test sees another's keys.
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    sDomain = std::string("org.example.") + info->test_suite_name() + "." + info->name();
    for (char& c : sDomain) {
      if (c == '/') c = '_';
    }
    LSettingSetPreferencesDomain(sDomain.c_str());
    LSettingSetHiddenSettingsFileName(nullptr);
    nOldMask = umask(022);
  }
  void TearDown() override {
    umask(nOldMask);
    for (auto& [name, value] : vSaved) {
      if (value.second)
        setenv(name.c_str(), value.first.c_str(), 1);
      else
        unsetenv(name.c_str());
    }
    std::filesystem::remove_all(sRoot);
  }

  std::string PreferencesFile() const { return sRoot + "/config/" + sDomain + ".plist"; }
  static std::string ReadFile(const std::string& path) {
    std::stringstream text;
    text << std::ifstream(path, std::ios::binary).rdbuf();
    return text.str();
  }
  static unsigned ModeOf(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? unsigned(st.st_mode & 07777) : 0xFFFFu;
  }
  // Runs body in a child process; true when it returned true.
  template <class Body>
  static bool InChild(Body&& body) {
    pid_t pid = fork();
    if (pid == 0) _exit(body() ? 0 : 1);
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  std::string sRoot;
  std::string sDomain;

private:
  void Keep(const char* name, const std::string& value) {
    const char* old = getenv(name);
    vSaved.emplace_back(name, std::make_pair(std::string(old != nullptr ? old : ""), old != nullptr));
    setenv(name, value.c_str(), 1);
  }
  std::vector<std::pair<std::string, std::pair<std::string, bool>>> vSaved;
  mode_t nOldMask = 022;
};

}  // namespace lsettings_test
