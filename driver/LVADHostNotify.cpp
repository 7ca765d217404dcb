/*
 * Wraps the audio server's host interface for the rest of the driver. Each call loads the host
 * reference from the shared state and does nothing if it, or the function needed, is null.
 * Announcements go out directly or from a global queue, rate changes only from the queue, and
 * storage calls run on the caller's thread.
 */
#include "driver/LVADHostNotify.h"

#include "driver/LVADDriverState.h"
#include "driver/LVADObjectModel.h"

#include <dispatch/dispatch.h>

namespace {

AudioServerPlugInHostRef Host() { return gLVADState.pHost.load(std::memory_order_acquire); }

void AnnounceTo(AudioServerPlugInHostRef host, AudioObjectID object, const AudioObjectPropertySelector* selectors,
                UInt32 count) {
  if (host == nullptr || host->PropertiesChanged == nullptr || count == 0) return;
  AudioObjectPropertyAddress addresses[2];
  // The address array has two places, so selectors past the second are not announced.
  if (count > 2) count = 2;
  for (UInt32 i = 0; i < count; ++i) {
    addresses[i] = {selectors[i], kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
  }
  host->PropertiesChanged(host, object, count, addresses);
}

}  // namespace

void LVADAnnounce(AudioObjectID object, std::initializer_list<AudioObjectPropertySelector> selectors) {
  AnnounceTo(Host(), object, selectors.begin(), static_cast<UInt32>(selectors.size()));
}

void LVADAnnounceLater(AudioObjectID object, AudioObjectPropertySelector selector, UInt64 delayNanoseconds) {
  AudioServerPlugInHostRef host = Host();
  // The selector is captured by value, and its address is that of the captured copy, which lives
  // through the call. The host is the one loaded at queueing time, so work queued before a host is
  // set announces nothing.
  auto block = [host, object, selector] { AnnounceTo(host, object, &selector, 1); };
  dispatch_queue_t queue = dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_DEFAULT, 0);
  if (delayNanoseconds == 0) {
    dispatch_async(queue, block);
  } else {
    dispatch_after(dispatch_time(DISPATCH_TIME_NOW, static_cast<int64_t>(delayNanoseconds)), queue, block);
  }
}

void LVADRequestSampleRateChangeLater(Float64 newRate) {
  AudioServerPlugInHostRef host = Host();
  // The rate travels as the integer change action, so a fraction would be cut off; both supported
  // rates are whole, 48000.0 becoming 48000.
  const UInt64 action = static_cast<UInt64>(newRate);
  dispatch_async(dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_DEFAULT, 0), [host, action] {
    if (host != nullptr && host->RequestDeviceConfigurationChange != nullptr) {
      host->RequestDeviceConfigurationChange(host, kLVADObjectDevice, action, nullptr);
    }
  });
}

void LVADCopyFromStorage(CFStringRef key, CFPropertyListRef* outValue) {
  *outValue = nullptr;
  // The output is already null here, so the caller can test it even when no host call is made.
  AudioServerPlugInHostRef host = Host();
  if (host != nullptr && host->CopyFromStorage != nullptr) host->CopyFromStorage(host, key, outValue);
}

void LVADWriteToStorage(CFStringRef key, CFPropertyListRef value) {
  AudioServerPlugInHostRef host = Host();
  if (host != nullptr && host->WriteToStorage != nullptr) host->WriteToStorage(host, key, value);
}
