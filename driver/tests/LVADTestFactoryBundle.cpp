// The variant of the tests that loads the built bundle: the factory is the function that the
// bundle's Info.plist names for the audio server plug-in type.
#include "driver/tests/LVADTestDriver.h"

#include <string>

namespace {

CFStringRef CopyString(const char* text) { return CFStringCreateWithCString(nullptr, text, kCFStringEncodingUTF8); }

}  // namespace

CFBundleRef LVADTestBundle() {
  static CFBundleRef bundle = [] {
    CFStringRef path = CopyString(PELKIN_TEST_BUNDLE_DIR);
    CFURLRef url = CFURLCreateWithFileSystemPath(nullptr, path, kCFURLPOSIXPathStyle, true);
    CFBundleRef made = CFBundleCreate(nullptr, url);
    CFRelease(url);
    CFRelease(path);
    return made;
  }();
  return bundle;
}

LVADFactoryFn LVADTestFactory() {
  CFBundleRef bundle = LVADTestBundle();
  if (bundle == nullptr) return nullptr;
  // CFPlugInTypes: plug-in type UUID -> factory UUIDs; CFPlugInFactories: factory UUID -> name.
  auto types = static_cast<CFDictionaryRef>(CFBundleGetValueForInfoDictionaryKey(bundle, CFSTR("CFPlugInTypes")));
  auto factories =
      static_cast<CFDictionaryRef>(CFBundleGetValueForInfoDictionaryKey(bundle, CFSTR("CFPlugInFactories")));
  if (types == nullptr || factories == nullptr) return nullptr;
  auto factoryIDs = static_cast<CFArrayRef>(CFDictionaryGetValue(types, CFSTR("443ABAB8-E7B3-491A-B985-BEB9187030DB")));
  if (factoryIDs == nullptr || CFArrayGetCount(factoryIDs) < 1) return nullptr;
  auto name = static_cast<CFStringRef>(CFDictionaryGetValue(factories, CFArrayGetValueAtIndex(factoryIDs, 0)));
  if (name == nullptr) return nullptr;
  return reinterpret_cast<LVADFactoryFn>(CFBundleGetFunctionPointerForName(bundle, name));
}
