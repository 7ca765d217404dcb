/*
 * Builds each broken bundle from the same parts, a generated Info.plist and a copy of the fixture
 * module, with one thing changed or left out according to the case name. BrokenBundleCases pairs
 * the names with the phrase expected of the host, and MakeBrokenBundle branches on the same names,
 * so a new case has to be added to both. Permissions are settled last, when the files exist.
 */
#include "tools/vad/host/testdata/BrokenBundles.h"

#include "tools/vad/host/BundleTrust.h"

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

// Must match the string the host makes from its own plug-in type UUID; otherwise the cases meant
// to fail later would all stop at the missing factory entry.
constexpr const char* kTypeUUID = "443ABAB8-E7B3-491A-B985-BEB9187030DB";
constexpr const char* kFactoryUUID = "7A0C4E1D-2B3F-4C5D-8E9F-A0B1C2D3E4F5";

// Both names go into the XML unescaped, so they must not contain "<" or "&". kFactoryUUID appears
// in both dictionaries, which is what links the type to the function name.
std::string InfoPlist(const std::string& executable, const std::string& factoryFunction, bool withTypes) {
  std::string plist = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0"><dict>
<key>CFBundleIdentifier</key><string>com.pelkines.test.broken</string>
<key>CFBundleExecutable</key><string>)" +
                      executable + R"(</string>
<key>CFPlugInFactories</key><dict><key>)" +
                      std::string(kFactoryUUID) + "</key><string>" + factoryFunction + "</string></dict>\n";
  // Left out, CFPlugInFactories is still there, so the missing types dictionary is the only fault.
  if (withTypes)
    plist += "<key>CFPlugInTypes</key><dict><key>" + std::string(kTypeUUID) + "</key><array><string>" + kFactoryUUID +
             "</string></array></dict>\n";
  return plist + "</dict></plist>\n";
}

// The parent folders are made first because ofstream does not create them; an existing file is
// replaced.
void Write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

}  // namespace

const std::vector<BrokenBundleCase>& BrokenBundleCases() {
  static const std::vector<BrokenBundleCase> cases = {
      {"BadInfoPlist", "cannot be read"},
      {"NoInfoPlist", "has no Info.plist"},
      {"NoPlugInTypes", "no CFPlugInTypes"},
      {"NoExecutable", "has no executable"},
      {"MissingFactory", "does not export its factory function"},
      {"NullFactory", "returned no plug-in"},
      {"NoDriverInterface", "does not offer the driver interface"},
      // Well formed, but another user could have replaced its code: refused before loading.
      {"WritableByOthers",
       "refused, its code could have been changed by someone else: Contents/MacOS/Broken is writable by others"},
  };
  return cases;
}

// A name that matches no branch still gets a bundle folder, with an empty Contents/MacOS and no
// Info.plist.
void MakeBrokenBundle(const std::string& folder, const std::string& name, const std::string& fixtureModule) {
  const fs::path contents = fs::path(folder) / (name + ".driver") / "Contents";
  fs::create_directories(contents / "MacOS");
  auto withModule = [&](const std::string& factory, bool withTypes) {
    Write(contents / "Info.plist", InfoPlist("Broken", factory, withTypes));
    // The copy's name must equal the CFBundleExecutable written above. Overwriting lets a case be
    // made again in the same folder, where copy_file would otherwise throw.
    fs::copy_file(fixtureModule, contents / "MacOS" / "Broken", fs::copy_options::overwrite_existing);
  };
  if (name == "BadInfoPlist") {
    Write(contents / "Info.plist", "<?xml version=\"1.0\"?><plist><dict><key>unclosed");
  } else if (name == "NoInfoPlist") {
    fs::copy_file(fixtureModule, contents / "MacOS" / "Broken", fs::copy_options::overwrite_existing);
  } else if (name == "NoPlugInTypes") {
    withModule("VADTestNullFactory", false);
  } else if (name == "NoExecutable") {
    // The plist is complete but names "Missing", and nothing is put in Contents/MacOS, so the host
    // gets as far as looking for the executable.
    Write(contents / "Info.plist", InfoPlist("Missing", "VADTestNullFactory", true));
  } else if (name == "MissingFactory") {
    // The module loads, but the fixture's factories have other names, so the symbol lookup is the
    // step that fails.
    withModule("LVirtualAudioDevice_Create", true);
  } else if (name == "NullFactory") {
    withModule("VADTestNullFactory", true);
  } else if (name == "NoDriverInterface") {
    withModule("VADTestNoInterfaceFactory", true);
  } else if (name == "WritableByOthers") {
    withModule("VADTestNullFactory", true);
  }
  // Each case is broken only in its own way, whatever the umask.
  RemoveGroupAndOtherWrite((fs::path(folder) / (name + ".driver")).string());
  // Has to come after the removal of write permission above, which would take this bit away again.
  if (name == "WritableByOthers")
    fs::permissions(contents / "MacOS" / "Broken", fs::perms::others_write, fs::perm_options::add);
}
