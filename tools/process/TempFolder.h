// TempFolder: a fresh private folder (mode 0700) under the temporary folder ($TMPDIR when it is
// an absolute path, else /tmp), removed with everything in it when the object goes, unless Keep() was called.
#pragma once

#include <string>

namespace pelkin::process {

class TempFolder {
public:
  // `prefix` starts the folder's name, a random part follows; `parent` ("" for the temporary
  // folder) is where it is made.
  explicit TempFolder(const std::string& prefix = "pelkin-", const std::string& parent = "");
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  // The folder's path; "" when it could not be made.
  const std::string& Path() const { return path_; }
  bool Made() const { return !path_.empty(); }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

  // Writes `content` to the file `name` below the folder, making the folders on its way.
  void WriteFile(const std::string& name, const std::string& content) const;
  void MakeFolder(const std::string& name) const;
  // Leaves the folder in place when the object goes (its path is the caller's to remove).
  void Keep() { keep_ = true; }

private:
  std::string path_;
  bool keep_ = false;
};

// Makes a fresh folder as TempFolder does, which the caller removes: its path, or "".
std::string MakeTempFolder(const std::string& prefix, const std::string& parent = "");

}  // namespace pelkin::process
