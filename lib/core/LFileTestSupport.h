// Test helpers for the LFile tests: a private temporary folder and scoped environment
// variables.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <filesystem>

namespace lfile_test {

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempFolder {
public:
  TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "lfile-XXXXXX").string();
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back(0);
    if (mkdtemp(buffer.data()) != nullptr) sPath = buffer.data();
  }
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(sPath, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::string& Path() const { return sPath; }
  std::string operator/(const std::string& name) const { return sPath + "/" + name; }

  void WriteFile(const std::string& name, const std::string& content) const {
    std::filesystem::create_directories(std::filesystem::path(*this / name).parent_path());
    std::ofstream(*this / name, std::ios::binary) << content;
  }
  void MakeFolder(const std::string& name) const {
    std::filesystem::create_directories(*this / name);
  }

private:
  std::string sPath;
};

// Sets (or, with null, unsets) an environment variable for the scope's lifetime.
class ScopedEnv {
public:
  ScopedEnv(const char* name, const char* value) : sName(name) {
    const char* old = std::getenv(name);
    bHad = old != nullptr;
    if (bHad) sOld = old;
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (bHad) {
      setenv(sName.c_str(), sOld.c_str(), 1);
    } else {
      unsetenv(sName.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
  std::string sName;
  std::string sOld;
  bool bHad = false;
};

}  // namespace lfile_test
