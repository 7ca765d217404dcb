// Building and recognising the messages of the helper protocol.
//
// Each message carries one key of the protocol's tables. The builders give the one value of a
// message, ready for the array form of sending (or for a value list through LVADNewValue); a
// pointer value (string, data, endpoint) is borrowed from the caller until the send returns.
// The readers find a key among received values and check its kind, so that a value of the
// wrong kind is never taken for the key's.
#pragma once

#include "lib/xpc/LVADHelperProtocol.h"
#include "lib/xpc/LXPCData.h"

#include <xpc/xpc.h>

#include <cstdint>

// A value of `key` (a protocol key) carrying `value`, of the key's kind in the tables.
LXPCData LVADMakeBool(const char* key, bool value);
LXPCData LVADMakeEndpoint(const char* key, xpc_object_t endpoint);
LXPCData LVADMakeString(const char* key, const char* value);
LXPCData LVADMakeData(const char* key, const void* bytes, uint64_t size);
LXPCData LVADMakeDouble(const char* key, double value);

// The messages by name.
inline LXPCData LVADRequestEndpoint() { return LVADMakeBool(kVADKeyRequestEndpoint, true); }
inline LXPCData LVADNewEndpoint(xpc_object_t endpoint) { return LVADMakeEndpoint(kVADKeyNewEndpoint, endpoint); }
inline LXPCData LVADNewEndpointReply() { return LVADMakeBool(kVADKeyNewEndpointReply, true); }
inline LXPCData LVADSendEndpoint(xpc_object_t endpoint) { return LVADMakeEndpoint(kVADKeySendEndpoint, endpoint); }
inline LXPCData LVADLoadDriver(const char* bundlePath) { return LVADMakeString(kVADKeyLoadDriver, bundlePath); }
inline LXPCData LVADLoadDriverReply() { return LVADMakeBool(kVADKeyLoadDriverReply, true); }
inline LXPCData LVADLoadDriverOutcome(const char* text) { return LVADMakeString(kVADKeyLoadDriverOutcome, text); }
inline LXPCData LVADAudioData(const void* bytes, uint64_t size) { return LVADMakeData(kVADKeyAudioData, bytes, size); }
inline LXPCData LVADVolumeChanged(double scalar) { return LVADMakeDouble(kVADKeyVolumeChanged, scalar); }
inline LXPCData LVADSampleRate(double hz) { return LVADMakeDouble(kVADKeySampleRate, hz); }

// A heap copy of a value for the list form; the list owns it.
LXPCDataListable* LVADNewValue(const LXPCData& value);

// The value of `key` among received values, provided it has the key's kind; null otherwise.
const LXPCData* LVADFindValue(const LXPCData* values, unsigned long count, const char* key);
const LXPCData* LVADFindValue(const LList<LXPCDataListable>& values, const char* key);

// Readers of a found value.
inline bool LVADBoolValue(const LXPCData& value) { return value.nValue != 0; }
inline xpc_object_t LVADObjectValue(const LXPCData& value) { return reinterpret_cast<xpc_object_t>(value.nValue); }
inline const char* LVADStringValue(const LXPCData& value) { return reinterpret_cast<const char*>(value.nValue); }
inline const void* LVADDataBytes(const LXPCData& value) { return reinterpret_cast<const void*>(value.nValue); }
