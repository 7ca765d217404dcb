/*
 * Fills the two key tables from constant lists during static initialisation, and searches a table
 * by name. Each list pairs a key with its kind, and the copy appends an entry with an empty name,
 * which is how the search knows where to stop.
 */
#include "lib/xpc/LVADHelperProtocol.h"

#include <cstring>

namespace {

struct KeySpec {
  const char* name;
  LXPCDataType type;
};

// Table order is part of the protocol: values of one message arrive in this order.
constexpr KeySpec kTx[] = {
    {kVADKeyNewEndpoint, LXPCDataTypeObject},   {kVADKeyCloseEndpoint, LXPCDataTypeBool},
    {kVADKeyRequestEndpoint, LXPCDataTypeBool}, {kVADKeyAudioData, LXPCDataTypeData},
    {kVADKeyLoadDriver, LXPCDataTypeString},    {kVADKeyStartRecording, LXPCDataTypeBool},
    {kVADKeyStopRecording, LXPCDataTypeBool},   {kVADKeyVolumeChanged, LXPCDataTypeDouble},
    {kVADKeySampleRate, LXPCDataTypeDouble},
};
constexpr KeySpec kRx[] = {
    {kVADKeyNewEndpointReply, LXPCDataTypeBool},    {kVADKeyCloseEndpointReply, LXPCDataTypeBool},
    {kVADKeySendEndpoint, LXPCDataTypeObject},      {kVADKeyAudioData, LXPCDataTypeData},
    {kVADKeyLoadDriverReply, LXPCDataTypeBool},     {kVADKeyStartRecording, LXPCDataTypeBool},
    {kVADKeyStopRecording, LXPCDataTypeBool},       {kVADKeyVolumeChanged, LXPCDataTypeDouble},
    {kVADKeyLoadDriverOutcome, LXPCDataTypeString}, {kVADKeySampleRate, LXPCDataTypeDouble},
};

// N is deduced from both arguments, so a table must have exactly one entry more than its list: the
// 9 keys of kTx need a table of 10. Adding a key without resizing the table, here and in the
// header, fails to compile.
template <size_t N>
void Fill(LXPCDictionaryKey (&table)[N + 1], const KeySpec (&spec)[N]) {
  for (size_t i = 0; i < N; ++i) {
    LXPCCopyName(table[i].szName, spec[i].name);
    table[i].eType = spec[i].type;
  }
  table[N].szName[0] = '\0';
  table[N].eType = LXPCDataTypeNone;
}

}  // namespace

LXPCDictionaryKey arVADHelperTxKeys[10];
LXPCDictionaryKey arVADHelperRxKeys[11];

namespace {

// Filled by this image's static initialisation, before any entry point runs.
const bool gTablesFilled = [] {
  Fill(arVADHelperTxKeys, kTx);
  Fill(arVADHelperRxKeys, kRx);
  return true;
}();

}  // namespace

// Walks up to the empty name, so the table passed in must have one; an empty search name finds
// nothing.
const LXPCDictionaryKey* LVADFindKey(const LXPCDictionaryKey* table, const char* name) {
  for (const LXPCDictionaryKey* key = table; key->szName[0] != '\0'; ++key) {
    if (std::strcmp(key->szName, name) == 0) return key;
  }
  return nullptr;
}
