/*
 * Checks the protocol tables entry by entry, then takes values through packing and unpacking in
 * one process, with no connection carrying them. A round trip copies a table into a key list,
 * packs a built value into an XPC dictionary under it, unpacks the dictionary and looks the value
 * up by key. Further cases cover a receiver that lacks one key and a value whose kind does not fit
 * its key.
 */
#include "lib/xpc/LVADHelperMessages.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// The names are written out as literals instead of the kVADKey constants, so that changing a
// constant's text or moving a table entry fails here.
TEST(HelperProtocol, TablesHoldTheKeysInOrderAndEndWithAnEmptyName) {
  const std::pair<const char*, LXPCDataType> tx[] = {
      {"NEW_ENDPOINT", LXPCDataTypeObject},   {"CLOSE_ENDPOINT", LXPCDataTypeBool},
      {"REQUEST_ENDPOINT", LXPCDataTypeBool}, {"AUDIO_DATA", LXPCDataTypeData},
      {"LOAD_DRIVER", LXPCDataTypeString},    {"START_RECORDING", LXPCDataTypeBool},
      {"STOP_RECORDING", LXPCDataTypeBool},   {"VOLUME_CHANGED", LXPCDataTypeDouble},
      {"SAMPLE_RATE", LXPCDataTypeDouble}};
  const std::pair<const char*, LXPCDataType> rx[] = {
      {"NEW_ENDPOINT_REPLY", LXPCDataTypeBool},    {"CLOSE_ENDPOINT_REPLY", LXPCDataTypeBool},
      {"SEND_ENDPOINT", LXPCDataTypeObject},       {"AUDIO_DATA", LXPCDataTypeData},
      {"LOAD_DRIVER_REPLY", LXPCDataTypeBool},     {"START_RECORDING", LXPCDataTypeBool},
      {"STOP_RECORDING", LXPCDataTypeBool},        {"VOLUME_CHANGED", LXPCDataTypeDouble},
      {"LOAD_DRIVER_OUTCOME", LXPCDataTypeString}, {"SAMPLE_RATE", LXPCDataTypeDouble}};
  for (int i = 0; i < 9; ++i) {
    EXPECT_STREQ(arVADHelperTxKeys[i].szName, tx[i].first);
    EXPECT_EQ(arVADHelperTxKeys[i].eType, tx[i].second) << tx[i].first;
  }
  for (int i = 0; i < 10; ++i) {
    EXPECT_STREQ(arVADHelperRxKeys[i].szName, rx[i].first);
    EXPECT_EQ(arVADHelperRxKeys[i].eType, rx[i].second) << rx[i].first;
  }
  // Index 9 follows the 9 sending keys and index 10 the 10 receiving keys, so these are the
  // terminators at which walks over the tables stop.
  EXPECT_EQ(arVADHelperTxKeys[9].szName[0], '\0');
  EXPECT_EQ(arVADHelperRxKeys[10].szName[0], '\0');
}

// Every message goes out under the sender's table and is recognised under the receiver's.
TEST(HelperProtocol, EveryMessageSurvivesTheTripAndIsRecognisedByItsKey) {
  xpc_connection_t listener = xpc_connection_create(nullptr, nullptr);
  // An endpoint has to be made from a connection, so a nameless listener is created for it; no
  // message goes over that listener.
  xpc_endpoint_t endpoint = xpc_endpoint_create(listener);
  const float samples[4] = {0.25f, -0.25f, 1.0f, -1.0f};
  struct Case {
    LXPCData value;
    const LXPCDictionaryKey* table;
  } cases[] = {
      {LVADRequestEndpoint(), arVADHelperTxKeys},
      {LVADNewEndpoint(endpoint), arVADHelperTxKeys},
      {LVADLoadDriver("/tmp/x y.driver"), arVADHelperTxKeys},
      {LVADAudioData(samples, sizeof samples), arVADHelperTxKeys},
      {LVADVolumeChanged(0.625), arVADHelperTxKeys},
      {LVADNewEndpointReply(), arVADHelperRxKeys},
      {LVADSendEndpoint(endpoint), arVADHelperRxKeys},
      {LVADLoadDriverReply(), arVADHelperRxKeys},
      {LVADSampleRate(48000.0), arVADHelperTxKeys},
      {LVADSampleRate(48000.0), arVADHelperRxKeys},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.szName);
    // The receiver reads a message with the table its sender packed it with (the helper
    // receives with the clients' sending table, and the other way round).
    LList<LXPCDictionaryKeyListable> keys;
    for (const LXPCDictionaryKey* k = c.table; k->szName[0] != '\0'; ++k) {
      auto* item = new LXPCDictionaryKeyListable();
      static_cast<LXPCDictionaryKey&>(*item) = *k;
      keys.AddHead(item);
    }
    xpc_object_t message = xpc_dictionary_create(nullptr, nullptr, 0);
    LXPCPackValue(message, keys, c.value);
    LList<LXPCDataListable> received;
    GetXPCDictionary(message, keys, received);
    const LXPCData* found = LVADFindValue(received, c.value.szName);
    ASSERT_NE(found, nullptr);
    // One value was packed, so exactly one must come out; the lookup alone would not notice
    // extras.
    EXPECT_EQ(received.GetCount(), 1u);
    switch (found->eType) {
      case LXPCDataTypeBool:
        EXPECT_TRUE(LVADBoolValue(*found));
        break;
      case LXPCDataTypeDouble:
        // Two keys share the double kind, so the name picks the expected number: 48000.0 for the
        // rate, 0.625 for the volume.
        EXPECT_EQ(found->dValue, std::strcmp(found->szName, kVADKeySampleRate) == 0 ? 48000.0 : 0.625);
        break;
      case LXPCDataTypeString:
        EXPECT_STREQ(LVADStringValue(*found), "/tmp/x y.driver");
        break;
      case LXPCDataTypeData:
        // ASSERT leaves the test on a size mismatch, so memcmp runs only when the full 16 bytes (4
        // floats) have arrived.
        ASSERT_EQ(found->nSize, sizeof samples);
        EXPECT_EQ(std::memcmp(LVADDataBytes(*found), samples, sizeof samples), 0);
        break;
      case LXPCDataTypeObject:
        // Only the object's type is compared, not its identity with the endpoint sent.
        EXPECT_EQ(xpc_get_type(LVADObjectValue(*found)), XPC_TYPE_ENDPOINT);
        break;
      default:
        ADD_FAILURE() << "unexpected kind " << found->eType;
    }
    xpc_release(message);
  }
  xpc_release(endpoint);
  xpc_connection_cancel(listener);
  xpc_release(listener);
}

// A peer built before "SAMPLE_RATE" was added reads the message with a table that ends before
// it: the value is dropped as unregistered, and nothing else of the message changes.
TEST(HelperProtocol, APeerThatDoesNotKnowTheRateKeyIgnoresIt) {
  LList<LXPCDictionaryKeyListable> senderKeys, oldKeys;
  for (const LXPCDictionaryKey* k = arVADHelperTxKeys; k->szName[0] != '\0'; ++k) {
    auto* item = new LXPCDictionaryKeyListable();
    static_cast<LXPCDictionaryKey&>(*item) = *k;
    senderKeys.AddHead(item);
    // The sender's list already has the key at this point; skipping here leaves it out of oldKeys
    // alone.
    if (std::strcmp(k->szName, kVADKeySampleRate) == 0) continue;
    auto* old = new LXPCDictionaryKeyListable();
    static_cast<LXPCDictionaryKey&>(*old) = *k;
    oldKeys.AddHead(old);
  }
  xpc_object_t message = xpc_dictionary_create(nullptr, nullptr, 0);
  // Both values go into one message, so that losing the rate can be told apart from losing the
  // whole message.
  LXPCPackValue(message, senderKeys, LVADSampleRate(44100.0));
  LXPCPackValue(message, senderKeys, LVADVolumeChanged(0.625));
  LList<LXPCDataListable> received;
  GetXPCDictionary(message, oldKeys, received);
  EXPECT_EQ(LVADFindValue(received, kVADKeySampleRate), nullptr);
  const LXPCData* volume = LVADFindValue(received, kVADKeyVolumeChanged);
  ASSERT_NE(volume, nullptr);
  EXPECT_EQ(volume->dValue, 0.625);
  EXPECT_EQ(received.GetCount(), 1u);
  xpc_release(message);
}

TEST(HelperProtocol, AValueOfTheWrongKindIsNotTheKeysValue) {
  LXPCData wrong = LVADMakeBool(kVADKeyVolumeChanged, true);
  // LVADMakeBool takes the kind from the tables, which is double for this key, so the mismatch has
  // to be forced by hand.
  wrong.eType = LXPCDataTypeBool;
  EXPECT_EQ(LVADFindValue(&wrong, 1, kVADKeyVolumeChanged), nullptr);
  LXPCData right = LVADVolumeChanged(0.5);
  EXPECT_EQ(LVADFindValue(&right, 1, kVADKeyVolumeChanged), &right);
  // Here the kind fits the value's own key, but the name differs from the one asked for.
  EXPECT_EQ(LVADFindValue(&right, 1, kVADKeyAudioData), nullptr);
}

}  // namespace
