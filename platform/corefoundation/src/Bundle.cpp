// Bundles: folders with an Info dictionary, an executable and resources; lookup of the
// bundles whose executables are loaded in this process.
#include <CoreFoundation/CFBundle.h>
#include <CoreFoundation/CFPropertyList.h>

#include <dlfcn.h>
#include <limits.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "BoundedFile.h"
#include "StringObject.h"
#include "URLObject.h"

struct PelkinCFBundle final : pelkin::cf::Object {
  static constexpr CFTypeID kTypeID = pelkin::cf::kBundleType;
  // Takes over the caller's reference to info_dictionary without retaining it. The url is built
  // from the member path, so path must stay declared before url: members are initialized in the
  // order of their declaration.
  PelkinCFBundle(std::string folder, CFDictionaryRef info_dictionary, std::string executable)
      : Object(kTypeID),
        path(std::move(folder)),
        url(pelkin::cf::MakeFileURL(path, true)),
        info(info_dictionary),
        fixed_executable(std::move(executable)) {}
  ~PelkinCFBundle() override {
    CFRelease(url);
    CFRelease(info);
    if (handle != nullptr) dlclose(handle);
  }
  void Describe(std::string& out, bool, int) const override { out += "<CFBundle " + path + ">"; }

  const std::string path;  // the bundle folder, without a trailing slash
  // Owned: made in the constructor and released in the destructor. Get functions lend info without
  // retaining it, Copy functions retain or make a new URL.
  const CFURLRef url;
  const CFDictionaryRef info;  // owned, never null
  // The executable of a bundle made for a program's plain folder; empty for real bundles.
  const std::string fixed_executable;

  // Not recursive: a function that holds it must not call CFBundleLoadExecutable on the same
  // bundle.
  std::mutex load_mutex;
  void* handle = nullptr;  // guarded by load_mutex
};

namespace {

using pelkin::cf::Cast;

// stat follows links, so a link to a folder counts as a folder. When the result is false,
// is_directory keeps the value the caller gave it.
bool Exists(const std::string& path, bool* is_directory = nullptr) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0) return false;
  if (is_directory != nullptr) *is_directory = S_ISDIR(info.st_mode);
  return true;
}

// Empty stands for every failure: not a URL object, or a URL without a file system path. Callers
// test for empty rather than for the cause.
std::string FolderPathOf(CFURLRef url) {
  const auto* u = Cast<PelkinCFURL>(url);
  const auto path = u == nullptr ? std::nullopt : pelkin::cf::FileSystemPath(*u);
  return path ? *path : std::string();
}

// The Info dictionary of the bundle folder; nothing when the file is missing, and null
// inside when it is present but unreadable or not a dictionary. Info.plist is read as a file
// from outside: a link, a FIFO, a device or a file over kMaxInfoPlistBytes is unreadable.
std::optional<CFDictionaryRef> ReadInfo(const std::string& folder) {
  std::vector<uint8_t> bytes;
  const pelkin::cf::BoundedFileError error = pelkin::cf::ReadBoundedFile(
      folder + "/Contents/Info.plist", {.max_bytes = pelkin::cf::kMaxInfoPlistBytes, .follow_links = false}, bytes);
  if (error == pelkin::cf::BoundedFileError::Missing) return std::nullopt;
  // This is an optional that holds null, not an empty optional. MakeBundle relies on the
  // difference: a missing file gives an empty Info dictionary, an unreadable one no bundle at all.
  if (error != pelkin::cf::BoundedFileError::None) return nullptr;
  CFDataRef data = CFDataCreate(nullptr, bytes.data(), static_cast<CFIndex>(bytes.size()));
  CFPropertyListRef plist =
      data == nullptr ? nullptr
                      : CFPropertyListCreateWithData(nullptr, data, kCFPropertyListImmutable, nullptr, nullptr);
  if (data != nullptr) CFRelease(data);
  // A property list may have another type at its top, such as an array or a string. It is released
  // here, since the cast below would otherwise pass it off as a dictionary.
  if (plist != nullptr && CFGetTypeID(plist) != CFDictionaryGetTypeID()) {
    CFRelease(plist);
    plist = nullptr;
  }
  // The caller owns the dictionary.
  return static_cast<CFDictionaryRef>(plist);
}

CFDictionaryRef EmptyDictionary() {
  return CFDictionaryCreate(nullptr, nullptr, nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                            &kCFTypeDictionaryValueCallBacks);
}

// Turns a folder into a bundle object, or null when the path is no folder or its Info.plist is
// unreadable. A folder without any Info.plist is accepted.
PelkinCFBundle* MakeBundle(const std::string& folder) {
  bool is_directory = false;
  if (folder.empty() || !Exists(folder, &is_directory) || !is_directory) return nullptr;
  const std::optional<CFDictionaryRef> info = ReadInfo(folder);
  if (info && *info == nullptr) return nullptr;
  // "/a/B.driver//" becomes "/a/B.driver", so that paths can be built by adding "/Contents/...";
  // the root "/" keeps its only slash.
  std::string trimmed = folder;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  // The dictionary's reference passes to the bundle, whose destructor releases it.
  return new PelkinCFBundle(trimmed, info ? *info : EmptyDictionary(), std::string());
}

// The bundle folder of a file directly inside "<folder>/Contents/MacOS/", or empty.
std::string BundleFolderOfExecutable(const std::string& file) {
  static constexpr std::string_view kMarker = "/Contents/MacOS/";
  // The last marker counts, so a bundle nested in another yields the inner one.
  // "/x/A.driver/Contents/MacOS/Run" gives "/x/A.driver", while
  // "/x/A.driver/Contents/MacOS/sub/Run" gives nothing, because the file is not directly in the
  // folder. A marker at position 0 leaves no folder name.
  const size_t at = file.rfind(kMarker);
  if (at == std::string::npos || at == 0) return std::string();
  const std::string_view name = std::string_view(file).substr(at + kMarker.size());
  if (name.empty() || name.find('/') != std::string_view::npos) return std::string();
  return file.substr(0, at);
}

std::string MainExecutablePath() {
  char buffer[PATH_MAX];
  // readlink does not end its result with a NUL, so the string is built from the returned length.
  const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  return n <= 0 ? std::string() : std::string(buffer, static_cast<size_t>(n));
}

// The paths of the main program and every shared object loaded now.
std::vector<std::string> LoadedObjectPaths() {
  std::vector<std::string> paths;
  // The loader reports the main program with an empty name, which the callback skips, so its path
  // is added here.
  paths.push_back(MainExecutablePath());
  dl_iterate_phdr(
      [](struct dl_phdr_info* info, size_t, void* context) {
        auto* list = static_cast<std::vector<std::string>*>(context);
        // Returning 0 goes on to the next object; another value would end the walk.
        if (info->dlpi_name == nullptr || info->dlpi_name[0] == '\0') return 0;
        std::string name = info->dlpi_name;
        // A host that loads through a checked folder's descriptor names the object by it
        // ("/proc/self/fd/N/name"); the descriptor stays open while the object is loaded.
        if (name[0] != '/' || name.rfind("/proc/self/fd/", 0) == 0) {
          char resolved[PATH_MAX];
          // Names that do not resolve to an existing file are left out. The others become absolute
          // paths without links, from which a bundle folder can be cut.
          if (realpath(name.c_str(), resolved) == nullptr) return 0;
          name = resolved;
        }
        list->push_back(std::move(name));
        return 0;
      },
      &paths);
  return paths;
}

// Guards the map below, both its entries and the creation of bundles for it.
std::mutex gBundlesMutex;
// Bundles found through loaded objects, by folder; kept for the life of the process.
std::map<std::string, PelkinCFBundle*>& FoundBundles() {
  // Allocated and not deleted, so the bundles handed out stay valid even while static objects are
  // destroyed at exit.
  static auto* const bundles = new std::map<std::string, PelkinCFBundle*>;
  return *bundles;
}

}  // namespace

extern "C" {

const CFStringRef kCFBundleInfoDictionaryVersionKey = CFStringMakeConstantString("CFBundleInfoDictionaryVersion");
const CFStringRef kCFBundleExecutableKey = CFStringMakeConstantString("CFBundleExecutable");
const CFStringRef kCFBundleIdentifierKey = CFStringMakeConstantString("CFBundleIdentifier");
const CFStringRef kCFBundleVersionKey = CFStringMakeConstantString("CFBundleVersion");
const CFStringRef kCFBundleNameKey = CFStringMakeConstantString("CFBundleName");
const CFStringRef kCFBundleDevelopmentRegionKey = CFStringMakeConstantString("CFBundleDevelopmentRegion");

CFTypeID CFBundleGetTypeID(void) { return PelkinCFBundle::kTypeID; }

// The caller owns the new bundle. Each call makes a separate object with its own Info dictionary
// and load handle, even for the same folder.
CFBundleRef CFBundleCreate(CFAllocatorRef, CFURLRef bundleURL) { return MakeBundle(FolderPathOf(bundleURL)); }

CFDictionaryRef CFBundleCopyInfoDictionaryForURL(CFURLRef bundleURL) {
  const std::string folder = FolderPathOf(bundleURL);
  if (folder.empty()) return nullptr;
  // A missing and an unreadable Info.plist both end as null here, unlike in CFBundleCreate, which
  // accepts a folder without one.
  return ReadInfo(folder).value_or(nullptr);
}

CFBundleRef CFBundleGetBundleWithIdentifier(CFStringRef bundleID) {
  if (Cast<PelkinCFString>(bundleID) == nullptr) return nullptr;
  // The list is taken before the lock, so gBundlesMutex is not held while the loader walks its
  // objects under its own lock.
  const std::vector<std::string> objects = LoadedObjectPaths();
  std::lock_guard<std::mutex> lock(gBundlesMutex);
  auto& found = FoundBundles();
  for (const std::string& object : objects) {
    const std::string folder = BundleFolderOfExecutable(object);
    if (folder.empty()) continue;
    // The folder is entered with null first. If MakeBundle fails, the null stays, and the folder
    // is not read again in later lookups.
    auto [it, inserted] = found.try_emplace(folder, nullptr);
    if (inserted) it->second = MakeBundle(folder);
    // The map keeps the reference, so the caller must not release the result. Only folders of
    // objects loaded now are visited: a bundle found earlier is not returned once its executable
    // has left the process, though its entry remains.
    if (it->second != nullptr && CFEqual(CFBundleGetIdentifier(it->second), bundleID)) return it->second;
  }
  return nullptr;
}

CFBundleRef CFBundleGetMainBundle(void) {
  // Made on the first call, which the language keeps to one thread, and kept for the life of the
  // process.
  static PelkinCFBundle* const main_bundle = []() -> PelkinCFBundle* {
    const std::string program = MainExecutablePath();
    const std::string folder = BundleFolderOfExecutable(program);
    if (!folder.empty()) {
      // If the folder looks like a bundle but none can be made, for example because of a broken
      // Info.plist, the plain folder below is used instead.
      if (PelkinCFBundle* bundle = MakeBundle(folder)) return bundle;
    }
    const size_t slash = program.rfind('/');
    // "/opt/tool/run" gives "/opt/tool"; "/run" has its only slash at 0 and gives "/".
    const std::string program_folder = slash == std::string::npos || slash == 0 ? "/" : program.substr(0, slash);
    // The program's own path is handed over as the executable, since the empty Info dictionary
    // cannot name one.
    return new PelkinCFBundle(program_folder, EmptyDictionary(), program);
  }();
  return main_bundle;
}

CFStringRef CFBundleGetIdentifier(CFBundleRef bundle) {
  const void* value = CFBundleGetValueForInfoDictionaryKey(bundle, kCFBundleIdentifierKey);
  // An identifier that is not a string in the Info dictionary counts as none. The result is
  // borrowed from that dictionary and lives as long as the bundle holds it.
  return Cast<PelkinCFString>(value);
}

CFDictionaryRef CFBundleGetInfoDictionary(CFBundleRef bundle) {
  const auto* b = Cast<PelkinCFBundle>(bundle);
  return b == nullptr ? nullptr : b->info;
}

CFTypeRef CFBundleGetValueForInfoDictionaryKey(CFBundleRef bundle, CFStringRef key) {
  return CFDictionaryGetValue(CFBundleGetInfoDictionary(bundle), key);
}

CFURLRef CFBundleCopyBundleURL(CFBundleRef bundle) {
  const auto* b = Cast<PelkinCFBundle>(bundle);
  // Retained because the caller releases what a Copy function returns, while the bundle keeps its
  // own reference.
  return b == nullptr ? nullptr : static_cast<CFURLRef>(CFRetain(b->url));
}

CFURLRef CFBundleCopyResourcesDirectoryURL(CFBundleRef bundle) {
  const auto* b = Cast<PelkinCFBundle>(bundle);
  // The URL is made without looking whether the folder exists.
  return b == nullptr ? nullptr : pelkin::cf::MakeFileURL(b->path + "/Contents/Resources", true);
}

CFURLRef CFBundleCopyExecutableURL(CFBundleRef bundle) {
  const auto* b = Cast<PelkinCFBundle>(bundle);
  if (b == nullptr) return nullptr;
  std::string file = b->fixed_executable;
  if (file.empty()) {
    const auto* name = Cast<PelkinCFString>(CFDictionaryGetValue(b->info, kCFBundleExecutableKey));
    // The name comes from Info.plist. A slash in it could lead out of Contents/MacOS, so it is
    // refused; ".." has no slash but is a folder and fails the check below.
    if (name == nullptr || name->text.empty() || name->text.find('/') != std::string::npos) return nullptr;
    file = b->path + "/Contents/MacOS/" + name->text;
  }
  bool is_directory = true;
  if (!Exists(file, &is_directory) || is_directory) return nullptr;
  return pelkin::cf::MakeFileURL(file, false);
}

CFURLRef CFBundleCopyResourceURL(CFBundleRef bundle, CFStringRef resourceName, CFStringRef resourceType,
                                 CFStringRef subDirName) {
  const auto* b = Cast<PelkinCFBundle>(bundle);
  const auto* name = Cast<PelkinCFString>(resourceName);
  if (b == nullptr || name == nullptr || name->text.empty()) return nullptr;
  std::string file = name->text;
  std::string_view type = pelkin::cf::TextOf(resourceType);
  // "txt" and ".txt" mean the same type: both turn "Strings" into "Strings.txt".
  if (!type.empty() && type.front() == '.') type.remove_prefix(1);
  if (!type.empty()) file += "." + std::string(type);
  std::string subfolder(pelkin::cf::TextOf(subDirName));
  if (!subfolder.empty()) subfolder += "/";
  const std::string resources = b->path + "/Contents/Resources/";
  // The first match wins: the unlocalized file, then Base, then English. The subfolder comes after
  // the localization, as in "Resources/Base.lproj/sub/Strings.txt".
  for (const char* localization : {"", "Base.lproj/", "en.lproj/"}) {
    const std::string candidate = resources + localization + subfolder + file;
    bool is_directory = false;
    // A folder is a valid resource too; its URL is marked as a directory.
    if (Exists(candidate, &is_directory)) return pelkin::cf::MakeFileURL(candidate, is_directory);
  }
  return nullptr;
}

Boolean CFBundleLoadExecutable(CFBundleRef bundle) {
  auto* b = pelkin::cf::CastMutable<PelkinCFBundle>(bundle);
  if (b == nullptr) return false;
  std::lock_guard<std::mutex> lock(b->load_mutex);
  // Repeated calls do not open the library again, so a single dlclose balances the handle however
  // often it was loaded.
  if (b->handle != nullptr) return true;
  CFURLRef executable = CFBundleCopyExecutableURL(bundle);
  const std::string file = FolderPathOf(executable);
  CFRelease(executable);
  if (file.empty()) return false;
  // RTLD_NOW makes unresolved symbols fail here instead of at a later call; RTLD_LOCAL keeps the
  // library's symbols from resolving those of libraries loaded later.
  b->handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  return b->handle != nullptr;
}

Boolean CFBundleIsExecutableLoaded(CFBundleRef bundle) {
  auto* b = pelkin::cf::CastMutable<PelkinCFBundle>(bundle);
  if (b == nullptr) return false;
  std::lock_guard<std::mutex> lock(b->load_mutex);
  // Tells only whether this object holds a handle. An executable opened by a direct dlopen, or
  // through another bundle object for the same folder, does not count.
  return b->handle != nullptr;
}

void CFBundleUnloadExecutable(CFBundleRef bundle) {
  auto* b = pelkin::cf::CastMutable<PelkinCFBundle>(bundle);
  if (b == nullptr) return;
  std::lock_guard<std::mutex> lock(b->load_mutex);
  // dlclose gives up this object's hold only; the library stays while other handles to it are
  // open. Function pointers obtained through the bundle may be invalid afterwards.
  if (b->handle != nullptr) dlclose(b->handle);
  // Cleared so that neither a second unload nor the destructor closes it twice, and so that a
  // later load opens it again.
  b->handle = nullptr;
}

void* CFBundleGetFunctionPointerForName(CFBundleRef bundle, CFStringRef functionName) {
  auto* b = pelkin::cf::CastMutable<PelkinCFBundle>(bundle);
  // Loads on demand, and before the lock is taken: CFBundleLoadExecutable locks the same mutex and
  // would deadlock under it.
  if (b == nullptr || Cast<PelkinCFString>(functionName) == nullptr || !CFBundleLoadExecutable(bundle)) {
    return nullptr;
  }
  std::lock_guard<std::mutex> lock(b->load_mutex);
  // Checked again because another thread may have unloaded the executable between the load and
  // this lock. The lock keeps the handle open during dlsym.
  return b->handle == nullptr ? nullptr : dlsym(b->handle, std::string(pelkin::cf::TextOf(functionName)).c_str());
}

}  // extern "C"
