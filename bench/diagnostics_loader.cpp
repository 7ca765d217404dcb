// One load of a driver bundle as the audio server makes it, timed from inside a fresh process:
// the bundle and its property list, the factory that the list names for the plug-in type,
// loading the executable (which runs the bundle's static initialisation), the factory call,
// QueryInterface and Initialize with a host that answers everything. Prints the nanoseconds
// from the bundle to the end of Initialize and ends at once, without unloading.
//
//   bench_diagnostics_loader BUNDLE-FOLDER
//
// The loader carries the platform libraries that the audio server's host carries, so that a
// load pays only for what the bundle itself brings.
#include "driver/testing/LVADSilentHost.h"

#include <CoreAudio/AudioServerPlugIn.h>
#include <mach/mach_time.h>

#include <unistd.h>

#include <cstdio>

namespace {

using FactoryFn = void* (*)(CFAllocatorRef, CFUUIDRef);

// Exit codes the benchmark tells apart.
constexpr int kUsage = 2;
constexpr int kNoBundle = 3;
constexpr int kNoFactory = 4;
constexpr int kNoDriver = 5;
constexpr int kNotInitialised = 6;

// The factory that the bundle's property list names for the audio server plug-in type; loads
// the executable.
FactoryFn FindFactory(CFBundleRef bundle) {
  auto types = static_cast<CFDictionaryRef>(CFBundleGetValueForInfoDictionaryKey(bundle, CFSTR("CFPlugInTypes")));
  auto factories =
      static_cast<CFDictionaryRef>(CFBundleGetValueForInfoDictionaryKey(bundle, CFSTR("CFPlugInFactories")));
  if (types == nullptr || factories == nullptr) return nullptr;
  auto ids = static_cast<CFArrayRef>(CFDictionaryGetValue(types, CFSTR("443ABAB8-E7B3-491A-B985-BEB9187030DB")));
  if (ids == nullptr || CFArrayGetCount(ids) < 1) return nullptr;
  auto name = static_cast<CFStringRef>(CFDictionaryGetValue(factories, CFArrayGetValueAtIndex(ids, 0)));
  if (name == nullptr) return nullptr;
  return reinterpret_cast<FactoryFn>(CFBundleGetFunctionPointerForName(bundle, name));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s BUNDLE-FOLDER\n", argv[0]);
    return kUsage;
  }
  // Made before the clock starts: the host's own part of the call.
  const CFUUIDRef type = kAudioServerPlugInTypeUUID;
  const CFUUIDBytes interfaceID = CFUUIDGetUUIDBytes(kAudioServerPlugInDriverInterfaceUUID);
  const AudioServerPlugInHostRef host = &LVADSilentHost();
  CFStringRef path = CFStringCreateWithCString(nullptr, argv[1], kCFStringEncodingUTF8);
  CFURLRef url = CFURLCreateWithFileSystemPath(nullptr, path, kCFURLPOSIXPathStyle, true);

  const uint64_t start = mach_absolute_time();
  CFBundleRef bundle = CFBundleCreate(nullptr, url);
  if (bundle == nullptr) {
    std::fprintf(stderr, "%s is no bundle\n", argv[1]);
    return kNoBundle;
  }
  FactoryFn factory = FindFactory(bundle);
  if (factory == nullptr) {
    std::fprintf(stderr, "%s: no factory for the plug-in type, or its executable does not load\n", argv[1]);
    return kNoFactory;
  }
  void* created = factory(nullptr, type);
  void* queried = nullptr;
  if (created == nullptr ||
      (*static_cast<IUnknownVTbl**>(created))->QueryInterface(created, interfaceID, &queried) != S_OK) {
    return kNoDriver;
  }
  auto driver = static_cast<AudioServerPlugInDriverRef>(queried);
  if ((*driver)->Initialize(driver, host) != 0) return kNotInitialised;
  const uint64_t elapsed = mach_absolute_time() - start;

  std::printf("%llu\n", static_cast<unsigned long long>(elapsed));
  std::fflush(stdout);
  _exit(0);
}
