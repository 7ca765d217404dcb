// Reaching the driver as an audio server does: the factory (found per test variant: linked in,
// or named by the built bundle's Info.plist), QueryInterface for the driver interface, then
// Initialize with a recording host. Each test case runs in a process of its own (CTest runs
// them so), since the driver's state exists once per process.
#pragma once

#include "driver/tests/LVADTestHost.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

using LVADFactoryFn = void* (*)(CFAllocatorRef, CFUUIDRef);

// The factory of the variant under test: the static core's, or the bundle's.
LVADFactoryFn LVADTestFactory();

// Factory, then QueryInterface with the driver interface UUID.
AudioServerPlugInDriverRef LVADTestQueryDriver();

class LVADDriverTest : public ::testing::Test {
protected:
  void SetUp() override;

  AudioServerPlugInDriverInterface& Driver() { return **driver; }

  // Shorthands over the interface table, with scope global and element 0 unless given.
  static AudioObjectPropertyAddress Address(AudioObjectPropertySelector selector,
                                            AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal,
                                            AudioObjectPropertyElement element = 0) {
    return {selector, scope, element};
  }
  OSStatus Get(AudioObjectID object, AudioObjectPropertySelector selector, UInt32 dataSize, void* data,
               UInt32* outSize = nullptr, UInt32 qualifierSize = 0, const void* qualifier = nullptr) {
    UInt32 written = 0;
    const AudioObjectPropertyAddress address = Address(selector);
    OSStatus status =
        Driver().GetPropertyData(driver, object, 0, &address, qualifierSize, qualifier, dataSize, &written, data);
    if (outSize != nullptr) *outSize = written;
    return status;
  }
  template <typename T>
  T GetValue(AudioObjectID object, AudioObjectPropertySelector selector) {
    T value{};
    UInt32 size = 0;
    EXPECT_EQ(Get(object, selector, sizeof(T), &value, &size), 0) << LVADTestFourCC(selector);
    EXPECT_EQ(size, sizeof(T));
    return value;
  }
  // The entries of a list of object IDs.
  std::vector<AudioObjectID> GetIDs(AudioObjectID object, AudioObjectPropertySelector selector) {
    AudioObjectID ids[16] = {};
    UInt32 size = 0;
    EXPECT_EQ(Get(object, selector, sizeof(ids), ids, &size), 0) << LVADTestFourCC(selector);
    return std::vector<AudioObjectID>(ids, ids + size / sizeof(AudioObjectID));
  }
  OSStatus Set(AudioObjectID object, AudioObjectPropertySelector selector, UInt32 dataSize, const void* data,
               UInt32 qualifierSize = 0, const void* qualifier = nullptr) {
    const AudioObjectPropertyAddress address = Address(selector);
    return Driver().SetPropertyData(driver, object, 0, &address, qualifierSize, qualifier, dataSize, data);
  }
  template <typename T>
  OSStatus SetValue(AudioObjectID object, AudioObjectPropertySelector selector, T value) {
    return Set(object, selector, sizeof(T), &value);
  }

  // Storage to have in place before Initialize; a test may fill it in its own SetUp.
  virtual void PrepareStorage() {}

  // Blocks the driver queued may run after a test ends: the host they call lives on.
  LVADTestHost& host = LVADTestHost::Shared();
  AudioServerPlugInDriverRef driver = nullptr;
};
