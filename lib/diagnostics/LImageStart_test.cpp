// An image that links the driver's start objects says it is the driver, whatever the name of
// the program that holds it (the audio server's host has a name of its own).
#include "lib/core/LFile.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

TEST(ImageStart, TheProgramNameIsTheDeliverablesBeforeMainAndItsDataFolderFollows) {
  EXPECT_STREQ(LGetProgramName(), "PelkinESVADPlugin");
  const std::string data = (std::filesystem::temp_directory_path() / "image-start-test-data").string();
  std::filesystem::remove_all(data);
  ASSERT_EQ(setenv("XDG_DATA_HOME", data.c_str(), 1), 0);
  char folder[kLFilePathSize] = {};
  LFile::GetUserDataFolderApp(folder);
  const std::string path = folder;
  EXPECT_EQ(std::filesystem::path(path).filename(), "PelkinESVADPlugin") << path;
  EXPECT_EQ(path.rfind(data, 0), 0u) << path;
  std::filesystem::remove_all(data);
}

}  // namespace
