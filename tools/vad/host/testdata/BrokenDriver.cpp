// Factories of broken driver bundles, for the host's tests: one that makes nothing and one
// whose plug-in does not offer the driver interface.
#include <CoreFoundation/CFPlugInCOM.h>

namespace {

HRESULT NoInterface(void*, REFIID, LPVOID* out) {
  if (out != nullptr) *out = nullptr;
  return E_NOINTERFACE;
}
ULONG Count(void*) { return 1; }

IUnknownVTbl gTable = {nullptr, NoInterface, Count, Count};
IUnknownVTbl* gPlugIn = &gTable;

}  // namespace

extern "C" __attribute__((visibility("default"))) void* VADTestNullFactory(CFAllocatorRef, CFUUIDRef) {
  return nullptr;
}
extern "C" __attribute__((visibility("default"))) void* VADTestNoInterfaceFactory(CFAllocatorRef, CFUUIDRef) {
  return &gPlugIn;
}
