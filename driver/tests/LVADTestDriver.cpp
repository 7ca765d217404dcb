/*
 * Each failed step towards the driver interface yields null, which ends the test in SetUp;
 * otherwise the shared host is given the driver, reset and has its storage prepared before
 * Initialize receives it.
 */
#include "driver/tests/LVADTestDriver.h"

AudioServerPlugInDriverRef LVADTestQueryDriver() {
  LVADFactoryFn factory = LVADTestFactory();
  if (factory == nullptr) return nullptr;
  void* created = factory(nullptr, kAudioServerPlugInTypeUUID);
  if (created == nullptr) return nullptr;
  auto* unknown = static_cast<IUnknownVTbl**>(created);
  void* queried = nullptr;
  const CFUUIDBytes iid = CFUUIDGetUUIDBytes(kAudioServerPlugInDriverInterfaceUUID);
  if ((*unknown)->QueryInterface(created, iid, &queried) != S_OK) return nullptr;
  return static_cast<AudioServerPlugInDriverRef>(queried);
}

void LVADDriverTest::SetUp() {
  driver = LVADTestQueryDriver();
  // Must come before Driver(), which dereferences the pointer.
  ASSERT_NE(driver, nullptr);
  host.SetDriver(driver);
  host.Reset();
  PrepareStorage();
  ASSERT_EQ(Driver().Initialize(driver, host.Ref()), 0);
}
