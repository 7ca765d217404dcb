// The property tables of the output stream (8) and the four controls (9 to 12), through the
// interface table, and what setting their settable properties does.
#include "driver/tests/LVADPropertyCheck.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr UInt32 kGlob = kAudioObjectPropertyScopeGlobal;

// The stream format at a rate: 'lpcm', float + packed, 8 bytes per packet and frame, one frame
// per packet, two channels of 32 bits. The reserved field is left out: the driver does not
// write it.
std::vector<uint8_t> FormatBytes(Float64 rate, bool withReserved) {
  // The result is 36 bytes, 8 for the rate and 7 fields of 4, in the order
  // AudioStreamBasicDescription declares them. The flags value 9 is float (1) plus packed (8).
  std::vector<uint8_t> bytes = LVADBytesOf<Float64>({rate});
  const std::vector<uint8_t> rest = LVADBytesOf<UInt32>({CAFourCC("lpcm"), 9, 8, 1, 8, 2, 32});
  bytes.insert(bytes.end(), rest.begin(), rest.end());
  // Padding to 40 bytes brings the value to the full size of the structure. An entry of the
  // available formats needs this, because its rate range starts at offset 40.
  if (withReserved) bytes.resize(40, 0);
  return bytes;
}

// Each row gives object, selector, scope, element, has, settable, the size query's answer and the
// value. The values are those right after Initialize, so the rows hold only while no test has set
// anything in the process. The volume rows agree with each other: scalar 0 is the bottom of the
// range, -96 dB.
const LVADPropertyCase kRows[] = {
    // Output stream.
    {8, CAFourCC("bcls"), kGlob, 0, true, false, 4, LVADU32(CAFourCC("aobj"))},
    {8, CAFourCC("clas"), kGlob, 0, true, false, 4, LVADU32(CAFourCC("astr"))},
    {8, CAFourCC("stdv"), kGlob, 0, true, false, 4, LVADU32(3)},
    {8, CAFourCC("lnam"), kGlob, 0, true, false, 8, LVADStr("OutputStreamName")},
    {8, CAFourCC("ownd"), kGlob, 0, true, false, 0, LVADIDs({})},
    {8, CAFourCC("sact"), kGlob, 0, true, true, 4, LVADU32(1)},
    {8, CAFourCC("sdir"), kGlob, 0, true, false, 4, LVADU32(0)},
    {8, CAFourCC("term"), kGlob, 0, true, false, 4, LVADU32(CAFourCC("spkr"))},
    {8, CAFourCC("schn"), kGlob, 0, true, false, 4, LVADU32(1)},
    {8, CAFourCC("ltnc"), kGlob, 0, true, false, 4, LVADU32(0)},
    // Volume control.
    {9, CAFourCC("bcls"), kGlob, 0, true, false, 4, LVADU32(CAFourCC("levl"))},
    {9, CAFourCC("clas"), kGlob, 0, true, false, 4, LVADU32(CAFourCC("vlme"))},
    {9, CAFourCC("stdv"), kGlob, 0, true, false, 4, LVADU32(3)},
    {9, CAFourCC("ownd"), kGlob, 0, true, false, 0, LVADIDs({})},
    {9, CAFourCC("cscp"), kGlob, 0, true, false, 4, LVADU32(CAFourCC("outp"))},
    {9, CAFourCC("celm"), kGlob, 0, true, false, 4, LVADU32(0)},
    {9, CAFourCC("lcsv"), kGlob, 0, true, true, 4, LVADF32(0.0f)},
    {9, CAFourCC("lcdv"), kGlob, 0, true, true, 4, LVADF32(-96.0f)},
    {9, CAFourCC("lcdr"), kGlob, 0, true, false, 16, LVADF64s({-96.0, 6.0})},
    // Mute control.
    {10, CAFourCC("bcls"), kGlob, 0, true, false, 4, LVADU32(CAFourCC("togl"))},
    {10, CAFourCC("clas"), kGlob, 0, true, false, 4, LVADU32(CAFourCC("mute"))},
    {10, CAFourCC("stdv"), kGlob, 0, true, false, 4, LVADU32(3)},
    {10, CAFourCC("ownd"), kGlob, 0, true, false, 0, LVADIDs({})},
    {10, CAFourCC("cscp"), kGlob, 0, true, false, 4, LVADU32(CAFourCC("outp"))},
    {10, CAFourCC("celm"), kGlob, 0, true, false, 4, LVADU32(0)},
    {10, CAFourCC("bcvl"), kGlob, 0, true, true, 4, LVADU32(0)},
    // Data source and data destination.
    {11, CAFourCC("bcls"), kGlob, 0, true, false, 4, LVADU32(CAFourCC("slct"))},
    {11, CAFourCC("clas"), kGlob, 0, true, false, 4, LVADU32(CAFourCC("dsrc"))},
    {11, CAFourCC("stdv"), kGlob, 0, true, false, 4, LVADU32(3)},
    {11, CAFourCC("ownd"), kGlob, 0, true, false, 0, LVADIDs({})},
    {11, CAFourCC("cscp"), kGlob, 0, true, false, 4, LVADU32(CAFourCC("outp"))},
    {11, CAFourCC("celm"), kGlob, 0, true, false, 4, LVADU32(0)},
    {11, CAFourCC("scci"), kGlob, 0, true, true, 4, LVADU32(0)},
    {11, CAFourCC("scai"), kGlob, 0, true, false, 16, LVADIDs({0, 1, 2, 3})},
    {12, CAFourCC("bcls"), kGlob, 0, true, false, 4, LVADU32(CAFourCC("slct"))},
    {12, CAFourCC("clas"), kGlob, 0, true, false, 4, LVADU32(CAFourCC("dest"))},
    {12, CAFourCC("stdv"), kGlob, 0, true, false, 4, LVADU32(3)},
    {12, CAFourCC("ownd"), kGlob, 0, true, false, 0, LVADIDs({})},
    {12, CAFourCC("cscp"), kGlob, 0, true, false, 4, LVADU32(CAFourCC("ptru"))},
    {12, CAFourCC("celm"), kGlob, 0, true, false, 4, LVADU32(0)},
    {12, CAFourCC("scci"), kGlob, 0, true, true, 4, LVADU32(0)},
    {12, CAFourCC("scai"), kGlob, 0, true, false, 16, LVADIDs({0, 1, 2, 3})},
};

using StreamControlTest = LVADDriverTest;

// The rows are only read, so their order does not matter and a failing row leaves the later ones
// valid.
TEST_F(StreamControlTest, EveryRowOfTheStreamAndControlTables) {
  for (const LVADPropertyCase& row : kRows) LVADCheckPropertyCase(driver, row);
}

// The current formats are checked by hand because the driver leaves 4 of their 40 bytes unwritten,
// while a table row expects the complete value. The available formats have no such gap and go
// through the common row check.
TEST_F(StreamControlTest, FormatsAndTheirSizes) {
  for (AudioObjectPropertySelector selector : {CAFourCC("sfmt"), CAFourCC("pft ")}) {
    const LVADExpected format = LVADFixedBytes(FormatBytes(44100.0, false));
    // The reserved field is not written: compare the first 36 bytes, and size 40.
    SCOPED_TRACE(LVADTestFourCC(selector));
    const AudioObjectPropertyAddress address = Address(selector);
    UInt32 size = 0;
    EXPECT_EQ(Driver().GetPropertyDataSize(driver, 8, 0, &address, 0, nullptr, &size), 0);
    EXPECT_EQ(size, 40u);
    Boolean settable = false;
    EXPECT_EQ(Driver().IsPropertySettable(driver, 8, 0, &address, &settable), 0);
    EXPECT_TRUE(settable);
    // The fill byte shows which bytes the driver touched: after the call, bytes 36 to 39 must
    // still be 0xA5. A zeroed buffer could not tell an untouched reserved field from one written
    // as 0.
    std::vector<uint8_t> buffer(40, 0xA5);
    EXPECT_EQ(Get(8, selector, 40, buffer.data(), &size), 0);
    EXPECT_EQ(size, 40u);
    // The comparison runs over the 36 expected bytes only, so the reserved field at the end of the
    // buffer stays out of it.
    EXPECT_TRUE(std::equal(format.bytes.begin(), format.bytes.end(), buffer.begin()));
    EXPECT_TRUE(std::all_of(buffer.begin() + 36, buffer.end(), [](uint8_t b) { return b == 0xA5; }));
    // A format is a fixed value: one byte too few is an error, not a shortened copy.
    EXPECT_EQ(Get(8, selector, 39, buffer.data(), &size), kAudioHardwareBadPropertySizeError);
  }
  // One available entry of 56 bytes, sized for two.
  std::vector<uint8_t> entry = FormatBytes(44100.0, true);
  // Minimum and maximum are the same rate. These 16 bytes after the 40 of the format make the 56
  // of one AudioStreamRangedDescription.
  const std::vector<uint8_t> range = LVADBytesOf<Float64>({44100.0, 44100.0});
  entry.insert(entry.end(), range.begin(), range.end());
  for (AudioObjectPropertySelector selector : {CAFourCC("sfma"), CAFourCC("pfta")}) {
    // The size query answers 112, twice 56, while the data holds a single entry. A caller has to
    // count entries from the size that GetPropertyData reports, not from the size query.
    LVADCheckPropertyCase(
        driver, {8, selector, kGlob, 0, true, false, 112, LVADListBytes(entry, sizeof(AudioStreamRangedDescription))});
  }
}

// The configuration change is performed directly here, as the host would do it, with the new rate
// in Hz as the action. The list of available formats must not follow the current rate, while both
// current formats must.
TEST_F(StreamControlTest, AvailableFormatsStayAt44100WhileTheRateIs48000) {
  ASSERT_EQ(Driver().PerformDeviceConfigurationChange(driver, 3, 48000, nullptr), 0);
  AudioStreamRangedDescription available{};
  UInt32 size = 0;
  ASSERT_EQ(Get(8, CAFourCC("sfma"), sizeof(available), &available, &size), 0);
  EXPECT_EQ(size, 56u);
  EXPECT_EQ(available.mFormat.mSampleRate, 44100.0);
  EXPECT_EQ(GetValue<AudioStreamBasicDescription>(8, CAFourCC("sfmt")).mSampleRate, 48000.0);
  EXPECT_EQ(GetValue<AudioStreamBasicDescription>(8, CAFourCC("pft ")).mSampleRate, 48000.0);
}

// ---- The volume mapping -----------------------------------------------------------------------

// The expected values are the Float32 results themselves (0.70710677f is 0x3F3504F3); the
// seven-digit decimals of the scale's examples round them.
struct ConversionCase {
  // 'lcsd' turns a scalar into decibels and 'lcds' turns decibels into a scalar; neither changes
  // the stored volume.
  AudioObjectPropertySelector selector;
  Float32 in;
  Float32 out;  // compared bit for bit
};

// The expected values follow dB = -96 + 102 * scalar^2 and its inverse, scalar = sqrt((dB + 96) /
// 102). A scalar of 0.5 gives -96 + 102 * 0.25 = -70.5, and -45 dB gives sqrt(51 / 102) = 0.7071.
// Input outside 0 to 1 or -96 to 6 is clamped, not refused: 1.5 gives 6 dB and -200 dB gives 0.
TEST_F(StreamControlTest, VolumeConversionsToTheLastBit) {
  const ConversionCase cases[] = {
      {CAFourCC("lcsd"), 0.0f, -96.0f},        {CAFourCC("lcsd"), 0.5f, -70.5f},
      {CAFourCC("lcsd"), 0.75f, -38.625f},     {CAFourCC("lcsd"), 1.0f, 6.0f},
      {CAFourCC("lcsd"), 1.5f, 6.0f},          {CAFourCC("lcsd"), -1.0f, -96.0f},
      {CAFourCC("lcds"), 0.0f, 0.9701425f},    {CAFourCC("lcds"), -45.0f, 0.70710677f},
      {CAFourCC("lcds"), -20.0f, 0.86319065f}, {CAFourCC("lcds"), 10.0f, 1.0f},
      {CAFourCC("lcds"), -96.0f, 0.0f},        {CAFourCC("lcds"), -200.0f, 0.0f},
  };
  for (const ConversionCase& c : cases) {
    SCOPED_TRACE(LVADTestFourCC(c.selector) + " " + std::to_string(c.in));
    // The buffer works both ways: the driver reads the value to convert from it and writes the
    // result over it, so it must be filled before each call.
    Float32 value = c.in;
    UInt32 size = 0;
    ASSERT_EQ(Get(9, c.selector, sizeof(value), &value, &size), 0);
    EXPECT_EQ(size, 4u);
    UInt32 got = 0;
    UInt32 want = 0;
    // Comparing the bits is stricter than comparing the floats, which would accept -0.0 for 0.0.
    std::memcpy(&got, &value, 4);
    std::memcpy(&want, &c.out, 4);
    EXPECT_EQ(got, want) << value << " against " << c.out;
    Float32 small = c.in;
    EXPECT_EQ(Get(9, c.selector, 2, &small, &size), kAudioHardwareBadPropertySizeError);
  }
  // The range is two Float64 values, 16 bytes, so 15 is one short and refused.
  AudioValueRange range{};
  EXPECT_EQ(Get(9, CAFourCC("lcdr"), 15, &range), kAudioHardwareBadPropertySizeError);
}

// The examples of the decibel scale, set through either property and read back through both.
TEST_F(StreamControlTest, SettingTheVolumeStoresTheScalar) {
  struct Case {
    AudioObjectPropertySelector selector;
    Float32 set;
    Float32 scalar;
    Float32 dB;
  };
  // Out-of-range values succeed and are stored clamped: 1.5 becomes 1, and -200 dB becomes scalar
  // 0, read back as -96 dB. No row sets what the row before it left, so a set that did nothing
  // would show up in the read-back.
  const Case cases[] = {
      {CAFourCC("lcsv"), 1.5f, 1.0f, 6.0f},
      {CAFourCC("lcdv"), -200.0f, 0.0f, -96.0f},
      {CAFourCC("lcdv"), -45.0f, 0.70710677f, -45.0f},
      {CAFourCC("lcsv"), 0.5f, 0.5f, -70.5f},
      {CAFourCC("lcdv"), 0.0f, 0.9701425f, 0.0f},
      {CAFourCC("lcsv"), 0.75f, 0.75f, -38.625f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(LVADTestFourCC(c.selector) + " " + std::to_string(c.set));
    ASSERT_EQ(SetValue<Float32>(9, c.selector, c.set), 0);
    // The scalar is what the driver keeps, so it must come back exactly, also when it was set in
    // decibels.
    EXPECT_EQ(GetValue<Float32>(9, CAFourCC("lcsv")), c.scalar);
    // Back through the square law the decibels may differ in the last bits (0 dB comes back as
    // -7.6e-6 dB): that is the mapping's own rounding.
    EXPECT_NEAR(GetValue<Float32>(9, CAFourCC("lcdv")), c.dB, 1e-4);
  }
}

// Three sets make two announcements. The first moves the scalar from its initial 0 to 0.25, the
// second changes nothing, and the third takes it back to 0 through the decibel property. Whichever
// property was set, one announcement names both, scalar first, since the two always change
// together.
TEST_F(StreamControlTest, VolumeChangesAnnounceBothValues) {
  ASSERT_EQ(SetValue<Float32>(9, CAFourCC("lcsv"), 0.25f), 0);
  ASSERT_EQ(SetValue<Float32>(9, CAFourCC("lcsv"), 0.25f), 0);   // the same: nothing
  ASSERT_EQ(SetValue<Float32>(9, CAFourCC("lcdv"), -96.0f), 0);  // scalar 0
  const auto records = host.Announcements();
  ASSERT_EQ(records.size(), 2u);
  for (const auto& a : records) {
    EXPECT_EQ(a.object, 9u);
    EXPECT_EQ(a.selectors, (std::vector<AudioObjectPropertySelector>{CAFourCC("lcsv"), CAFourCC("lcdv")}));
    EXPECT_TRUE(a.addressesGlobalMain);
    EXPECT_TRUE(a.stateLockFree);
    // Volume changes are announced from within the set call, on the caller's thread, which is why
    // the records can be read without waiting.
    EXPECT_EQ(a.thread, std::this_thread::get_id());
  }
}

// ---- Setting the other controls and the stream ----------------------------------------------

TEST_F(StreamControlTest, SettingStoresAnnouncesOnceAndRefusesBadValues) {
  struct Case {
    const char* what;
    AudioObjectID object;
    AudioObjectPropertySelector selector;
    UInt32 value;
    UInt32 dataSize;
    OSStatus status;
    UInt32 readBack;
    bool announced;
  };
  // The rows run in order and each starts from the state the row before it left, so moving one
  // changes the results of others. Mute with 2 is stored as 1, which is why setting 1 next is
  // silent. A refused row reads back the earlier value: item 4 lies outside 0 to 3 and leaves the
  // destination at 3.
  const Case cases[] = {
      {"mute with 2", 10, CAFourCC("bcvl"), 2, 4, 0, 1, true},
      {"mute again", 10, CAFourCC("bcvl"), 1, 4, 0, 1, false},
      {"mute off", 10, CAFourCC("bcvl"), 0, 4, 0, 0, true},
      {"mute of 2 bytes", 10, CAFourCC("bcvl"), 1, 2, kAudioHardwareBadPropertySizeError, 0, false},
      {"stream inactive", 8, CAFourCC("sact"), 0, 4, 0, 0, true},
      {"stream inactive again", 8, CAFourCC("sact"), 0, 4, 0, 0, false},
      {"stream active with 9", 8, CAFourCC("sact"), 9, 4, 0, 1, true},
      {"destination item 3", 12, CAFourCC("scci"), 3, 4, 0, 3, true},
      {"destination item 4", 12, CAFourCC("scci"), 4, 4, kAudioHardwareIllegalOperationError, 3, false},
      {"destination item 3 again", 12, CAFourCC("scci"), 3, 4, 0, 3, false},
      {"source item 2", 11, CAFourCC("scci"), 2, 4, 0, 2, true},
      {"source item of 8 bytes", 11, CAFourCC("scci"), 1, 8, kAudioHardwareBadPropertySizeError, 2, false},
      {"volume of 8 bytes", 9, CAFourCC("lcsv"), 0, 8, kAudioHardwareBadPropertySizeError, 0, false},
      {"item list is not settable", 11, CAFourCC("scai"), 0, 4, kAudioHardwareUnknownPropertyError, 0, false},
      {"direction is not settable", 8, CAFourCC("sdir"), 1, 4, kAudioHardwareUnknownPropertyError, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clearing before each row makes the count below the announcements of that row alone.
    host.ClearRecords();
    // Widening to 8 bytes keeps the rows with a data size of 8 inside valid memory. On a
    // little-endian machine the first 4 bytes still hold the value for the other rows.
    const uint64_t data = c.value;
    EXPECT_EQ(Set(c.object, c.selector, c.dataSize, &data), c.status);
    // Rows with these three selectors skip the read-back, so their readBack of 0 has no effect.
    // The volume scalar is a Float32 and the item list has several entries, so neither fits a
    // single UInt32 comparison.
    if (c.selector != CAFourCC("scai") && c.selector != CAFourCC("sdir") && c.selector != CAFourCC("lcsv")) {
      EXPECT_EQ(GetValue<UInt32>(c.object, c.selector), c.readBack);
    }
    const auto records = host.Announcements();
    // This has to be an ASSERT: the checks below index the first record, which must exist.
    ASSERT_EQ(records.size(), c.announced ? 1u : 0u);
    if (c.announced) {
      EXPECT_EQ(records[0].object, c.object);
      EXPECT_EQ(records[0].selectors, std::vector<AudioObjectPropertySelector>{c.selector});
      EXPECT_TRUE(records[0].stateLockFree);
      EXPECT_TRUE(records[0].addressesGlobalMain);
    }
  }
  // The selectors keep their own items.
  EXPECT_EQ(GetValue<UInt32>(11, CAFourCC("scci")), 2u);
  // Source and destination share the selector 'scci', so the driver must store the item per
  // object: 2 for object 11 and 3 for object 12.
  EXPECT_EQ(GetValue<UInt32>(12, CAFourCC("scci")), 3u);
}

// The item is passed in the qualifier and the name comes back as a CFStringRef in the data.
TEST_F(StreamControlTest, ItemNames) {
  struct Case {
    AudioObjectID object;
    UInt32 item;
    UInt32 qualifierSize;
    UInt32 dataSize;
    OSStatus status;
    const char* name;
  };
  // A data buffer larger than needed is accepted and 8 is still reported. The destination control,
  // 12, gives its items the same "Data Source Item" text as the source. A short qualifier or a
  // short buffer is a size error, while a well-formed item beyond 3 is an illegal operation.
  const Case cases[] = {
      {11, 2, 4, 8, 0, "Data Source Item 2"},
      {12, 0, 4, 8, 0, "Data Source Item 0"},
      {12, 3, 4, 16, 0, "Data Source Item 3"},
      {11, 2, 2, 8, kAudioHardwareBadPropertySizeError, nullptr},
      {11, 2, 4, 4, kAudioHardwareBadPropertySizeError, nullptr},
      {11, 4, 4, 8, kAudioHardwareIllegalOperationError, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.object) + " item " + std::to_string(c.item));
    CFStringRef name = nullptr;
    UInt32 size = 0;
    EXPECT_EQ(Get(c.object, CAFourCC("scin"), c.dataSize, &name, &size, c.qualifierSize, &c.item), c.status);
    if (c.status == 0) {
      ASSERT_NE(name, nullptr);
      EXPECT_EQ(size, 8u);
      EXPECT_EQ(LVADTestText(name), c.name);
      EXPECT_EQ(CFGetRetainCount(name), 1);  // the creation reference is the caller's
      CFRelease(name);
    }
  }
  CFStringRef name = nullptr;
  // A null qualifier counts as a bad size even when the stated size of 4 is right.
  EXPECT_EQ(Get(11, CAFourCC("scin"), 8, &name, nullptr, 4, nullptr), kAudioHardwareBadPropertySizeError);
}

// The one layout the stream accepts; only the rate varies. The 8 bytes per frame are two channels
// of 4 bytes, and with one frame per packet the packet is 8 bytes too.
AudioStreamBasicDescription GoodFormat(Float64 rate) { return {rate, CAFourCC("lpcm"), 9, 8, 1, 8, 2, 32, 0}; }

// Size is checked first, then layout, then rate, and each has its own error. The row with a
// foreign layout and a foreign rate proves the order of the last two: it reports the unsupported
// format, while 32000 Hz in a good layout reports an illegal operation.
TEST_F(StreamControlTest, SettingTheFormatChecksInOrderAndAsksForTheRate) {
  struct Case {
    const char* what;
    AudioStreamBasicDescription format;
    UInt32 dataSize;
    OSStatus status;
  };
  // Each layout row starts from an accepted format and changes only what it names, so a refusal
  // can be put down to that change.
  auto with = [](auto change) {
    AudioStreamBasicDescription f = GoodFormat(44100.0);
    change(f);
    return f;
  };
  const Case cases[] = {
      {"39 bytes", GoodFormat(48000.0), 39, kAudioHardwareBadPropertySizeError},
      {"16-bit integers", with([](auto& f) {
         // Flags 12 are signed integer (4) plus packed (8), and 4 bytes per frame match two 16-bit
         // channels. The format is consistent in itself and is refused for its sample type, not
         // for sizes that disagree.
         f.mFormatFlags = 12;
         f.mBitsPerChannel = 16;
         f.mBytesPerFrame = 4;
         f.mBytesPerPacket = 4;
       }),
       40, kAudioDeviceUnsupportedFormatError},
      {"not PCM", with([](auto& f) { f.mFormatID = CAFourCC("aac "); }), 40, kAudioDeviceUnsupportedFormatError},
      {"big-endian", with([](auto& f) { f.mFormatFlags = 11; }), 40, kAudioDeviceUnsupportedFormatError},
      {"two frames per packet", with([](auto& f) { f.mFramesPerPacket = 2; }), 40, kAudioDeviceUnsupportedFormatError},
      {"mono", with([](auto& f) { f.mChannelsPerFrame = 1; }), 40, kAudioDeviceUnsupportedFormatError},
      {"a foreign layout at a foreign rate", with([](auto& f) {
         f.mChannelsPerFrame = 1;
         f.mSampleRate = 32000.0;
       }),
       40, kAudioDeviceUnsupportedFormatError},
      {"32000 Hz", GoodFormat(32000.0), 40, kAudioHardwareIllegalOperationError},
      {"reserved is not looked at", with([](auto& f) { f.mReserved = 77; }), 40, 0},
      {"the current rate", GoodFormat(44100.0), 40, 0},
  };
  for (AudioObjectPropertySelector selector : {CAFourCC("sfmt"), CAFourCC("pft ")}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(LVADTestFourCC(selector) + " " + c.what);
      EXPECT_EQ(Set(8, selector, c.dataSize, &c.format), c.status);
    }
  }
  // Neither the refusals nor the accepted formats at the current rate announce anything, through
  // either selector.
  EXPECT_TRUE(host.Announcements().empty());

  const AudioStreamBasicDescription format48 = GoodFormat(48000.0);
  // Success here means only that the request was taken; the rate has not changed when the call
  // returns.
  ASSERT_EQ(Set(8, CAFourCC("pft "), sizeof(format48), &format48), 0);
  // The request reaches the host from another thread and may come after Set has returned, so the
  // test waits for it.
  ASSERT_TRUE(host.WaitFor([](const auto&, const auto& r) { return !r.empty(); }));
  const auto requests = host.ConfigRequests();
  // The records were not cleared after the table above, so a count of one also covers those rows:
  // setting the current rate asks for no change.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].device, 3u);
  // The action is the new rate in Hz, the same value that PerformDeviceConfigurationChange takes
  // when the host goes through with the change.
  EXPECT_EQ(requests[0].action, 48000u);
  EXPECT_TRUE(requests[0].changeInfoNull);
  EXPECT_NE(requests[0].thread, std::this_thread::get_id());
  EXPECT_TRUE(host.Announcements().empty());
  // This host never performs the change, so the stream still reports the old rate and nothing is
  // announced.
  EXPECT_EQ(GetValue<AudioStreamBasicDescription>(8, CAFourCC("sfmt")).mSampleRate, 44100.0);
}

}  // namespace
