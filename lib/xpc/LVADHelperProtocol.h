// The protocol between the recorder, the helper and the driver.
//
// Two channels: the helper's named service, which the recorder and the driver both join,
// and the driver's direct connection to the recorder's endpoint. Every message carries one
// key of the tables below with a value of the key's kind.
//
// `arVADHelperTxKeys` holds what a client (recorder or driver) sends, `arVADHelperRxKeys` what
// a client receives; the helper registers them with the roles exchanged. Both tables are
// filled during static initialisation and end with an entry whose name is empty.
#pragma once

#include "lib/xpc/LXPCData.h"

// The helper's service name, also its systemd unit name and bundle identifier.
inline constexpr const char* kVADHelperServiceName = "com.pelkines.PelkinESVadHelper";
// The connections of the driver's client.
inline constexpr const char* kVADHelperConnectionName = kVADHelperServiceName;
inline constexpr unsigned long kVADHelperConnectionIndex = 0;
inline constexpr const char* kVADEndPointConnectionName = "EndPointConnection";
inline constexpr unsigned long kVADEndPointConnectionIndex = 1;

// Message keys.
inline constexpr const char* kVADKeyNewEndpoint = "NEW_ENDPOINT";
inline constexpr const char* kVADKeyCloseEndpoint = "CLOSE_ENDPOINT";
inline constexpr const char* kVADKeyRequestEndpoint = "REQUEST_ENDPOINT";
inline constexpr const char* kVADKeyAudioData = "AUDIO_DATA";
inline constexpr const char* kVADKeyLoadDriver = "LOAD_DRIVER";
inline constexpr const char* kVADKeyStartRecording = "START_RECORDING";
inline constexpr const char* kVADKeyStopRecording = "STOP_RECORDING";
inline constexpr const char* kVADKeyVolumeChanged = "VOLUME_CHANGED";
inline constexpr const char* kVADKeyNewEndpointReply = "NEW_ENDPOINT_REPLY";
inline constexpr const char* kVADKeyCloseEndpointReply = "CLOSE_ENDPOINT_REPLY";
inline constexpr const char* kVADKeySendEndpoint = "SEND_ENDPOINT";
inline constexpr const char* kVADKeyLoadDriverReply = "LOAD_DRIVER_REPLY";
// Added after the original keys, so that a peer that knows only those is unaffected: what a
// "LOAD_DRIVER" came to, beside the reply's "LOAD_DRIVER_REPLY" = true (which stays true in
// every case, as peers rely on). One of the texts below; a refusal carries its reason after
// the prefix.
inline constexpr const char* kVADKeyLoadDriverOutcome = "LOAD_DRIVER_OUTCOME";
inline constexpr const char* kVADOutcomeInstalled = "installed";
inline constexpr const char* kVADOutcomeAlreadyCurrent = "already current";
inline constexpr const char* kVADOutcomeRefusedPrefix = "refused: ";
// Added last, in both tables: the device's nominal rate in Hz, which the driver sends on its
// connection to the recorder right after linking and at every change of the rate, before the
// first buffer at the new rate. Messages of one connection keep their order, so the recorder
// knows the exact frame at which the rate changed. A peer that does not know the key ignores it.
inline constexpr const char* kVADKeySampleRate = "SAMPLE_RATE";

extern LXPCDictionaryKey arVADHelperTxKeys[10];
extern LXPCDictionaryKey arVADHelperRxKeys[11];

// The key of a table by name, for building values; null when the table has no such key.
const LXPCDictionaryKey* LVADFindKey(const LXPCDictionaryKey* table, const char* name);
