// Calls from the driver into the audio server's host interface.
//
// Announcements (PropertiesChanged) are made only with the state lock released. The deferred
// forms run later on the global queue of default priority; each block carries the host and the
// values it was queued with, nothing else of the driver's state.
#pragma once

#include <CoreAudio/AudioServerPlugIn.h>

#include <initializer_list>

// One PropertiesChanged call for the object, each address with scope global and element 0.
void LVADAnnounce(AudioObjectID object, std::initializer_list<AudioObjectPropertySelector> selectors);

// The same from the global queue, at once or after a delay in nanoseconds.
void LVADAnnounceLater(AudioObjectID object, AudioObjectPropertySelector selector, UInt64 delayNanoseconds = 0);

// RequestDeviceConfigurationChange for the device with the new rate, from the global queue.
void LVADRequestSampleRateChangeLater(Float64 newRate);

// Storage of the host; a missing host leaves the reference null and writes nothing.
void LVADCopyFromStorage(CFStringRef key, CFPropertyListRef* outValue);
void LVADWriteToStorage(CFStringRef key, CFPropertyListRef value);
