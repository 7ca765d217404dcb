// The property tables of the plug-in (1), the box (2) and the device (3), through the
// interface table, and what setting their settable properties does.
#include "driver/tests/LVADPropertyCheck.h"

#include <gmock/gmock.h>

#include <algorithm>

namespace {

// Drives the driver through its function table as a host would and compares the answers with rows
// and codes written out here. Tests that read tables hand each row to LVADCheckPropertyCase, which
// puts the existence, settable, size and data queries to the driver. Tests that set a value read
// it back through the same table, then ask the fixture's host what was announced, stored or
// requested, and on which thread. Some of these effects come from another queue after the set has
// returned, so a test awaits them with WaitFor before it inspects the records.
constexpr UInt32 kGlob = kAudioObjectPropertyScopeGlobal;
constexpr UInt32 kIn = kAudioObjectPropertyScopeInput;
constexpr UInt32 kOut = kAudioObjectPropertyScopeOutput;
constexpr UInt32 kThru = kAudioObjectPropertyScopePlayThrough;

// The box row "buid" and the device row "uid " both expect this one string, so the string alone
// does not tell the two objects apart; the selector that asks does.
const char kUID[] = "PelkinESVirtualAudioDevice_UID";

// The rows of the three tables in the state after a plain start (box acquired, 44100 Hz).
const LVADPropertyCase kAcquiredRows[] = {
    // Plug-in.
    {1, CAFourCC("bcls"), kGlob, 0, true, false, 4, LVADU32(CAFourCC("aobj"))},
    {1, CAFourCC("clas"), kGlob, 0, true, false, 4, LVADU32(CAFourCC("aplg"))},
    {1, CAFourCC("stdv"), kGlob, 0, true, false, 4, LVADU32(0)},
    {1, CAFourCC("lmak"), kGlob, 0, true, false, 8, LVADStr("Tarvel Software.")},
    {1, CAFourCC("ownd"), kGlob, 0, true, false, 8, LVADIDs({2, 3})},
    {1, CAFourCC("box#"), kGlob, 0, true, false, 4, LVADIDs({2})},
    {1, CAFourCC("dev#"), kGlob, 0, true, false, 4, LVADIDs({3})},
    {1, CAFourCC("rsrc"), kGlob, 0, true, false, 8, LVADStr("")},
    {1, CAFourCC("cust"), kGlob, 0, true, false, 12,
     LVADFixedU32s({CAFourCC("PCst"), CAFourCC("cfst"), CAFourCC("plst")})},
    // Box.
    {2, CAFourCC("bcls"), kGlob, 0, true, false, 4, LVADU32(CAFourCC("aobj"))},
    {2, CAFourCC("clas"), kGlob, 0, true, false, 4, LVADU32(CAFourCC("abox"))},
    {2, CAFourCC("stdv"), kGlob, 0, true, false, 4, LVADU32(1)},
    {2, CAFourCC("lnam"), kGlob, 0, true, true, 8, LVADStr("Null Box")},
    {2, CAFourCC("lmod"), kGlob, 0, true, false, 8, LVADStr("Null Model")},
    {2, CAFourCC("lmak"), kGlob, 0, true, false, 8, LVADStr("Apple Inc.")},
    {2, CAFourCC("snum"), kGlob, 0, true, false, 8, LVADStr("00000001")},
    {2, CAFourCC("fwvn"), kGlob, 0, true, false, 8, LVADStr("1.0")},
    {2, CAFourCC("iden"), kGlob, 0, true, true, 4, LVADU32(0)},
    {2, CAFourCC("ownd"), kGlob, 0, true, false, 0, LVADIDs({})},
    {2, CAFourCC("buid"), kGlob, 0, true, false, 8, LVADStr(kUID)},
    {2, CAFourCC("tran"), kGlob, 0, true, false, 4, LVADU32(CAFourCC("virt"))},
    {2, CAFourCC("bhau"), kGlob, 0, true, false, 4, LVADU32(1)},
    {2, CAFourCC("bhvi"), kGlob, 0, true, false, 4, LVADU32(0)},
    {2, CAFourCC("bhmi"), kGlob, 0, true, false, 4, LVADU32(0)},
    {2, CAFourCC("bpro"), kGlob, 0, true, false, 4, LVADU32(0)},
    {2, CAFourCC("bxon"), kGlob, 0, true, true, 4, LVADU32(1)},
    {2, CAFourCC("bxof"), kGlob, 0, true, false, 4, LVADU32(0)},
    // While acquired the box's device list fails for a buffer below one ID.
    {2, CAFourCC("bdv#"), kGlob, 0, true, false, 4, LVADU32(3)},
    // Device.
    {3, CAFourCC("bcls"), kGlob, 0, true, false, 4, LVADU32(CAFourCC("aobj"))},
    {3, CAFourCC("clas"), kGlob, 0, true, false, 4, LVADU32(CAFourCC("adev"))},
    {3, CAFourCC("stdv"), kGlob, 0, true, false, 4, LVADU32(1)},
    {3, CAFourCC("lnam"), kGlob, 0, true, false, 8, LVADStr("PelkinES Virtual Device")},
    {3, CAFourCC("lmak"), kGlob, 0, true, false, 8, LVADStr("Tarvel Software")},
    {3, CAFourCC("lchn"), kOut, 0, true, false, 8, LVADStr("MasterElementName")},
    {3, CAFourCC("lchn"), kOut, 1, true, false, 8, LVADStr("LeftElementName")},
    {3, CAFourCC("lchn"), kGlob, 2, true, false, 8, LVADStr("RightElementName")},
    {3, CAFourCC("lchn"), kOut, 3, false, false, 8, LVADStr("unknown")},
    // Owned objects: sized for four, five in global scope.
    {3, CAFourCC("ownd"), kGlob, 0, true, false, 16, LVADIDs({8, 9, 10, 11, 12})},
    {3, CAFourCC("ownd"), kOut, 0, true, false, 16, LVADIDs({8, 9, 10, 11})},
    {3, CAFourCC("ownd"), kIn, 0, false, false, 0, LVADIDs({})},
    {3, CAFourCC("ownd"), kThru, 0, false, false, 0, LVADIDs({})},
    // The control list is sized for one ID.
    {3, CAFourCC("ctrl"), kGlob, 0, true, false, 4, LVADIDs({9, 10, 11, 12})},
    {3, CAFourCC("uid "), kGlob, 0, true, false, 8, LVADStr(kUID)},
    {3, CAFourCC("muid"), kGlob, 0, true, false, 8, LVADStr("PelkinESVirtualAudioDevice_ModelUID")},
    {3, CAFourCC("tran"), kGlob, 0, true, false, 4, LVADU32(CAFourCC("virt"))},
    {3, CAFourCC("akin"), kGlob, 0, true, false, 4, LVADIDs({3})},
    {3, CAFourCC("clkd"), kGlob, 0, true, false, 4, LVADU32(0)},
    {3, CAFourCC("livn"), kGlob, 0, true, false, 4, LVADU32(1)},
    {3, CAFourCC("goin"), kGlob, 0, true, false, 4, LVADU32(0)},
    {3, CAFourCC("dflt"), kOut, 0, true, false, 4, LVADU32(1)},
    {3, CAFourCC("dflt"), kIn, 0, true, false, 4, LVADU32(1)},
    {3, CAFourCC("dflt"), kGlob, 0, false, false, 4, LVADU32(1)},
    {3, CAFourCC("sflt"), kOut, 0, true, false, 4, LVADU32(1)},
    {3, CAFourCC("sflt"), kGlob, 0, false, false, 4, LVADU32(1)},
    {3, CAFourCC("ltnc"), kOut, 0, true, false, 4, LVADU32(0)},
    {3, CAFourCC("ltnc"), kGlob, 0, false, false, 4, LVADU32(0)},
    {3, CAFourCC("saft"), kIn, 0, true, false, 4, LVADU32(0)},
    {3, CAFourCC("saft"), kThru, 0, false, false, 4, LVADU32(0)},
    {3, CAFourCC("stm#"), kGlob, 0, true, false, 4, LVADIDs({8})},
    {3, CAFourCC("stm#"), kOut, 0, true, false, 4, LVADIDs({8})},
    {3, CAFourCC("stm#"), kIn, 0, false, false, 0, LVADIDs({})},
    {3, CAFourCC("nsrt"), kGlob, 0, true, true, 8, LVADF64s({44100.0})},
    // Sized for two ranges, holding one.
    {3, CAFourCC("nsr#"), kGlob, 0, true, false, 32, LVADRanges({44100.0, 44100.0})},
    {3, CAFourCC("hidn"), kGlob, 0, true, false, 4, LVADU32(0)},
    {3, CAFourCC("dch2"), kOut, 0, true, false, 8, LVADFixedU32s({1, 2})},
    {3, CAFourCC("dch2"), kGlob, 0, false, false, 8, LVADFixedU32s({1, 2})},
    // Tag, bitmap, two descriptions (label, flags, three zero coordinates).
    {3, CAFourCC("srnd"), kOut, 0, true, false, 52, LVADFixedU32s({0, 0, 2, 1, 0, 0, 0, 0, 2, 0, 0, 0, 0})},
    {3, CAFourCC("srnd"), kIn, 0, true, false, 52, LVADFixedU32s({0, 0, 2, 1, 0, 0, 0, 0, 2, 0, 0, 0, 0})},
    {3, CAFourCC("ring"), kGlob, 0, true, false, 4, LVADU32(16384)},
};

using PropertyTableTest = LVADDriverTest;

// The rows share one started driver, which works because LVADCheckPropertyCase only queries and
// leaves no state behind. Its checks are non-fatal, so a wrong row is reported and the loop goes
// on to the next.
TEST_F(PropertyTableTest, EveryRowOfThePlugInBoxAndDeviceTables) {
  for (const LVADPropertyCase& row : kAcquiredRows) LVADCheckPropertyCase(driver, row);
}

// Storage holding the number 0 leaves the box unacquired from the start: the plug-in's and the
// box's device lists are empty, the device itself still answers.
class UnacquiredTableTest : public LVADDriverTest {
  // The value has to be in storage before the driver starts, because the tests expect the flag to
  // be down without any set. It is stored as a CFNumber, whereas a set through "bxon" stores a
  // CFBoolean, so this covers the numeric form as well.
  void PrepareStorage() override {
    const SInt32 zero = 0;
    CFNumberRef number = CFNumberCreate(nullptr, kCFNumberSInt32Type, &zero);
    host.Put("box acquired", number);
    // CFNumberCreate gave this function a reference of its own, which it must give back here.
    CFRelease(number);
  }
};

// Compared with the acquired state, the plug-in's owned list shrinks from {2, 3} in 8 bytes to {2}
// in 4, and the size of "bdv#" drops from 4 to 0. The last two rows show that leaving the lists
// does not remove object 3 itself.
TEST_F(UnacquiredTableTest, DeviceListsFollowTheFlag) {
  const LVADPropertyCase rows[] = {
      {1, CAFourCC("ownd"), kGlob, 0, true, false, 4, LVADIDs({2})},
      {1, CAFourCC("dev#"), kGlob, 0, true, false, 0, LVADIDs({})},
      {2, CAFourCC("bxon"), kGlob, 0, true, true, 4, LVADU32(0)},
      {2, CAFourCC("bdv#"), kGlob, 0, true, false, 0, LVADIDs({})},
      {3, CAFourCC("lnam"), kGlob, 0, true, false, 8, LVADStr("PelkinES Virtual Device")},
      {3, CAFourCC("stm#"), kOut, 0, true, false, 4, LVADIDs({8})},
  };
  for (const LVADPropertyCase& row : rows) LVADCheckPropertyCase(driver, row);
}

// ---- Values with a qualifier ----------------------------------------------------------------

struct TranslateCase {
  // Names the case in failure output through SCOPED_TRACE.
  const char* what;
  AudioObjectPropertySelector selector;
  const char* uid;  // null: a null string
  // Passed on even when the qualifier is absent, so that the "absent qualifier" case claims 8
  // bytes with a null pointer and is refused for the pointer alone.
  UInt32 qualifierSize;
  bool qualifierPresent;
  UInt32 dataSize;
  OSStatus status;
  // Compared only when status is 0; the 0 in the failing cases is a filler.
  AudioObjectID answer;
};

// The same string gives 2 for "uidb" and 3 for "uidd". A string that matches nothing is not an
// error: the status stays 0 and the answer is object 0. Only a wrong size or an absent qualifier
// fails.
TEST_F(PropertyTableTest, TranslatingTheUID) {
  const TranslateCase cases[] = {
      {"box UID", CAFourCC("uidb"), kUID, 8, true, 4, 0, 2},
      {"device UID", CAFourCC("uidd"), kUID, 8, true, 4, 0, 3},
      {"other string to box", CAFourCC("uidb"), "SomethingElse", 8, true, 4, 0, 0},
      {"other string to device", CAFourCC("uidd"), "PelkinESVirtualAudioDevice_ModelUID", 8, true, 4, 0, 0},
      {"null string", CAFourCC("uidd"), nullptr, 8, true, 4, 0, 0},
      {"4-byte qualifier", CAFourCC("uidb"), kUID, 4, true, 4, kAudioHardwareBadPropertySizeError, 0},
      {"absent qualifier", CAFourCC("uidd"), kUID, 8, false, 4, kAudioHardwareBadPropertySizeError, 0},
      {"buffer below 4", CAFourCC("uidd"), kUID, 8, true, 3, kAudioHardwareBadPropertySizeError, 0},
  };
  for (const TranslateCase& c : cases) {
    SCOPED_TRACE(c.what);
    CFStringRef uid = c.uid ? CFStringCreateWithCString(nullptr, c.uid, kCFStringEncodingUTF8) : nullptr;
    // Starts as a value that no case expects, so an answer of 0 must have been written by the
    // driver.
    AudioObjectID answer = 0xDEADBEEF;
    UInt32 size = 0;
    // The qualifier is the address of the variable uid, so its 8 bytes are the size of the
    // reference and not the length of the text. That keeps two cases apart: a null string is a
    // valid pointer to a null reference, an absent qualifier is a null pointer.
    const OSStatus status = Get(1, c.selector, c.dataSize, &answer, &size, c.qualifierSize,
                                c.qualifierPresent ? static_cast<const void*>(&uid) : nullptr);
    EXPECT_EQ(status, c.status);
    if (c.status == 0) {
      EXPECT_EQ(answer, c.answer);
      EXPECT_EQ(size, 4u);
    }
    // The "null string" case has nothing to release, and CFRelease must not be given null.
    if (uid) CFRelease(uid);
    // The size query does not look at the qualifier.
    const AudioObjectPropertyAddress address = Address(c.selector);
    UInt32 querySize = 0;
    EXPECT_EQ(Driver().GetPropertyDataSize(driver, 1, 0, &address, 0, nullptr, &querySize), 0);
    EXPECT_EQ(querySize, 4u);
  }
}

// Here the size query checks the qualifier too, unlike the size query of the UID translation. The
// qualifier needs both the right size and a pointer: 8 bytes at an address pass, 4 bytes at an
// address fail, and so do 8 bytes with a null pointer.
TEST_F(PropertyTableTest, CustomPropertyNeedsItsPropertyListQualifier) {
  CFStringRef qualifier = CFSTR("qualifier");
  const AudioObjectPropertyAddress address = Address(CAFourCC("PCst"));
  EXPECT_TRUE(Driver().HasProperty(driver, 1, 0, &address));
  Boolean settable = false;
  EXPECT_EQ(Driver().IsPropertySettable(driver, 1, 0, &address, &settable), 0);
  EXPECT_TRUE(settable);

  UInt32 size = 0;
  EXPECT_EQ(Driver().GetPropertyDataSize(driver, 1, 0, &address, 8, &qualifier, &size), 0);
  EXPECT_EQ(size, 8u);
  EXPECT_EQ(Driver().GetPropertyDataSize(driver, 1, 0, &address, 4, &qualifier, &size),
            kAudioHardwareBadPropertySizeError);
  EXPECT_EQ(Driver().GetPropertyDataSize(driver, 1, 0, &address, 8, nullptr, &size),
            kAudioHardwareBadPropertySizeError);

  CFStringRef value = nullptr;
  EXPECT_EQ(Get(1, CAFourCC("PCst"), 8, &value, &size, 8, &qualifier), 0);
  EXPECT_EQ(LVADTestText(value), "NullAudio PlugIn Custom Property");
  // 7 is one byte less than the reference that is returned. The qualifier is valid, so the buffer
  // size alone causes the error; in the next call it is the other way round.
  EXPECT_EQ(Get(1, CAFourCC("PCst"), 7, &value, &size, 8, &qualifier), kAudioHardwareBadPropertySizeError);
  EXPECT_EQ(Get(1, CAFourCC("PCst"), 8, &value, &size, 0, nullptr), kAudioHardwareBadPropertySizeError);

  // Setting describes and changes nothing, and announces nothing.
  CFStringRef newValue = CFSTR("new value");
  EXPECT_EQ(Set(1, CAFourCC("PCst"), 8, &newValue, 8, &qualifier), 0);
  // The two failing sets each spoil one size, first the qualifier with 2 bytes, then the data with
  // 4, while the other stays at 8. Both sizes are therefore checked, even though the value itself
  // has no effect.
  EXPECT_EQ(Set(1, CAFourCC("PCst"), 8, &newValue, 2, &qualifier), kAudioHardwareBadPropertySizeError);
  EXPECT_EQ(Set(1, CAFourCC("PCst"), 4, &newValue, 8, &qualifier), kAudioHardwareBadPropertySizeError);
  EXPECT_EQ(Get(1, CAFourCC("PCst"), 8, &value, &size, 8, &qualifier), 0);
  EXPECT_EQ(LVADTestText(value), "NullAudio PlugIn Custom Property");
  EXPECT_TRUE(host.Announcements().empty());
}

// The icon is found in the bundle that carries the driver; a driver outside one answers 'what'
// and looks again next time.
TEST_F(PropertyTableTest, DeviceIcon) {
  const AudioObjectPropertyAddress address = Address(CAFourCC("icon"));
  UInt32 size = 0;
  // The size is fixed at one reference, so this query succeeds with or without a bundle.
  EXPECT_EQ(Driver().GetPropertyDataSize(driver, 3, 0, &address, 0, nullptr, &size), 0);
  EXPECT_EQ(size, 8u);
  CFURLRef url = nullptr;
  // This code is expected in both builds, so the buffer size is checked before the bundle is
  // searched: without a bundle, 7 bytes give the size error and 8 bytes give the unspecified
  // error.
  EXPECT_EQ(Get(3, CAFourCC("icon"), 7, &url, &size), kAudioHardwareBadPropertySizeError);
#ifdef PELKIN_TEST_BUNDLE_DIR
  ASSERT_EQ(Get(3, CAFourCC("icon"), 8, &url, &size), 0);
  // Stops the test here, since the path call below needs a real URL.
  ASSERT_NE(url, nullptr);
  CFStringRef path = CFURLCopyFileSystemPath(url, kCFURLPOSIXPathStyle);
  EXPECT_EQ(LVADTestText(path), std::string(PELKIN_TEST_BUNDLE_DIR) + "/Contents/Resources/DeviceIcon.icns");
  // Both references belong to the test: the path under the Copy rule, the URL as the result handed
  // to the caller of the property read.
  CFRelease(path);
  CFRelease(url);
#else
  // The second round shows that a failed search leaves nothing behind that would turn the next
  // answer into a success.
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_EQ(Get(3, CAFourCC("icon"), 8, &url, &size), kAudioHardwareUnspecifiedError);
  }
#endif
}

// ---- Failure codes ----------------------------------------------------------------------------

TEST_F(PropertyTableTest, FailedChecksAnswerTheirCodes) {
  struct Case {
    const char* what;
    AudioObjectID object;
    AudioObjectPropertySelector selector;
    OSStatus status;  // of IsPropertySettable, GetPropertyDataSize, GetPropertyData, SetPropertyData
  };
  // The unknown object IDs sit at the edges of those the tables use: 0 and 4 enclose 1 to 3, and 7
  // and 13 enclose 8 to 12. The foreign selectors "lnam" and "nsrt" do exist on other objects, so
  // a lookup that ignored the object would be caught.
  const Case cases[] = {
      {"object 0", 0, CAFourCC("clas"), kAudioHardwareBadObjectError},
      {"object 4", 4, CAFourCC("clas"), kAudioHardwareBadObjectError},
      {"object 5", 5, CAFourCC("clas"), kAudioHardwareBadObjectError},
      {"object 7", 7, CAFourCC("clas"), kAudioHardwareBadObjectError},
      {"object 13", 13, CAFourCC("clas"), kAudioHardwareBadObjectError},
      {"plug-in, foreign selector", 1, CAFourCC("lnam"), kAudioHardwareUnknownPropertyError},
      {"box, foreign selector", 2, CAFourCC("nsrt"), kAudioHardwareUnknownPropertyError},
      {"device, foreign selector", 3, CAFourCC("zzzz"), kAudioHardwareUnknownPropertyError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const AudioObjectPropertyAddress address = Address(c.selector);
    // HasProperty has no status to return, so both an unknown object and an unknown selector
    // appear as false.
    EXPECT_FALSE(Driver().HasProperty(driver, c.object, 0, &address));
    Boolean settable = false;
    EXPECT_EQ(Driver().IsPropertySettable(driver, c.object, 0, &address, &settable), c.status);
    UInt32 size = 0;
    EXPECT_EQ(Driver().GetPropertyDataSize(driver, c.object, 0, &address, 0, nullptr, &size), c.status);
    // 16 bytes are more than the 4 that "clas" needs, so a buffer error cannot take the place of
    // the expected code.
    UInt32 data[4] = {};
    EXPECT_EQ(Driver().GetPropertyData(driver, c.object, 0, &address, 0, nullptr, sizeof(data), &size, data), c.status);
    EXPECT_EQ(Driver().SetPropertyData(driver, c.object, 0, &address, 0, nullptr, 4, data), c.status);
  }
}

TEST_F(PropertyTableTest, NullPointersAndAWrongDriver) {
  // Object 3 has this property and it fits the 4 bytes of data, so in the read calls below the one
  // null argument is the only reason to fail.
  const AudioObjectPropertyAddress address = Address(CAFourCC("clas"));
  UInt32 size = 0;
  UInt32 data = 0;
  Boolean settable = false;
  EXPECT_FALSE(Driver().HasProperty(driver, 3, 0, nullptr));
  EXPECT_EQ(Driver().IsPropertySettable(driver, 3, 0, nullptr, &settable), kAudioHardwareIllegalOperationError);
  EXPECT_EQ(Driver().IsPropertySettable(driver, 3, 0, &address, nullptr), kAudioHardwareIllegalOperationError);
  EXPECT_EQ(Driver().GetPropertyDataSize(driver, 3, 0, nullptr, 0, nullptr, &size),
            kAudioHardwareIllegalOperationError);
  EXPECT_EQ(Driver().GetPropertyDataSize(driver, 3, 0, &address, 0, nullptr, nullptr),
            kAudioHardwareIllegalOperationError);
  EXPECT_EQ(Driver().GetPropertyData(driver, 3, 0, nullptr, 0, nullptr, 4, &size, &data),
            kAudioHardwareIllegalOperationError);
  EXPECT_EQ(Driver().GetPropertyData(driver, 3, 0, &address, 0, nullptr, 4, nullptr, &data),
            kAudioHardwareIllegalOperationError);
  EXPECT_EQ(Driver().GetPropertyData(driver, 3, 0, &address, 0, nullptr, 4, &size, nullptr),
            kAudioHardwareIllegalOperationError);
  EXPECT_EQ(Driver().SetPropertyData(driver, 3, 0, nullptr, 0, nullptr, 8, &data), kAudioHardwareIllegalOperationError);

  // Any other driver reference, even one pointing at the same table.
  AudioServerPlugInDriverInterface* table = *driver;
  // &table is the address of a local copy of the table pointer. Following it leads to the same
  // functions, so the driver can refuse it only by comparing the reference itself.
  AudioServerPlugInDriverRef other = &table;
  EXPECT_FALSE(Driver().HasProperty(other, 3, 0, &address));
  EXPECT_EQ(Driver().IsPropertySettable(other, 3, 0, &address, &settable), kAudioHardwareBadObjectError);
  EXPECT_EQ(Driver().GetPropertyDataSize(other, 3, 0, &address, 0, nullptr, &size), kAudioHardwareBadObjectError);
  EXPECT_EQ(Driver().GetPropertyData(other, 3, 0, &address, 0, nullptr, 4, &size, &data), kAudioHardwareBadObjectError);
  // With the right reference, setting the box's class gives the unknown-property code. Getting the
  // bad-object code here shows that the driver reference is checked before the property.
  EXPECT_EQ(Driver().SetPropertyData(other, 2, 0, &address, 0, nullptr, 4, &data), kAudioHardwareBadObjectError);
}

// Three refusals have three codes: a property that can be read but not set counts as unknown, a
// wrong size is a size error, and null data of the right size is an illegal operation.
TEST_F(PropertyTableTest, SetChecksSettableSizeAndData) {
  struct Case {
    const char* what;
    AudioObjectID object;
    AudioObjectPropertySelector selector;
    UInt32 dataSize;
    // Replaces the data pointer with null while dataSize stays correct, so that the size check
    // passes and the pointer check is reached.
    bool nullData;
    OSStatus status;
  };
  const Case cases[] = {
      {"device name is not settable", 3, CAFourCC("lnam"), 8, false, kAudioHardwareUnknownPropertyError},
      {"box class is not settable", 2, CAFourCC("clas"), 4, false, kAudioHardwareUnknownPropertyError},
      {"plug-in device list is not settable", 1, CAFourCC("dev#"), 4, false, kAudioHardwareUnknownPropertyError},
      {"box name of 4 bytes", 2, CAFourCC("lnam"), 4, false, kAudioHardwareBadPropertySizeError},
      {"box name, null data", 2, CAFourCC("lnam"), 8, true, kAudioHardwareIllegalOperationError},
      {"identify of 8 bytes", 2, CAFourCC("iden"), 8, false, kAudioHardwareBadPropertySizeError},
      {"acquired of 8 bytes", 2, CAFourCC("bxon"), 8, false, kAudioHardwareBadPropertySizeError},
      {"acquired, null data", 2, CAFourCC("bxon"), 4, true, kAudioHardwareIllegalOperationError},
      {"sample rate of 4 bytes", 3, CAFourCC("nsrt"), 4, false, kAudioHardwareBadPropertySizeError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Eight bytes cover the largest dataSize in the cases. Being zero, they would release the box
    // if one of the "bxon" cases were accepted, and the checks after the loop would notice.
    const uint64_t zero = 0;
    EXPECT_EQ(Set(c.object, c.selector, c.dataSize, c.nullData ? nullptr : &zero), c.status);
  }
  // A set that got through would show up in one of three places: the flag in memory, the
  // announcements, or the writes to storage.
  EXPECT_EQ(GetValue<UInt32>(2, CAFourCC("bxon")), 1u);
  EXPECT_TRUE(host.Announcements().empty());
  EXPECT_EQ(host.WriteCount("box acquired"), 0);
}

// ---- Setting ----------------------------------------------------------------------------------

bool HasAnnouncement(const std::vector<LVADTestAnnouncement>& records, AudioObjectID object,
                     std::vector<AudioObjectPropertySelector> selectors) {
  // The selector lists must be equal in length and order. A notice carrying "bxon" and "bdv#" is
  // not found by a search for "bxon" alone. With no records the result is false, so a WaitFor
  // built on it keeps waiting.
  return std::any_of(records.begin(), records.end(),
                     [&](const LVADTestAnnouncement& a) { return a.object == object && a.selectors == selectors; });
}

// One set has two notices with different timing. The box's notice is looked for without waiting,
// because it is due before the set returns; the plug-in's notice must be awaited first.
TEST_F(PropertyTableTest, ReleasingTheBoxUnpublishesTheDevice) {
  // Kept to tell notices sent from inside the set call from those sent by a queue.
  const std::thread::id self = std::this_thread::get_id();
  ASSERT_EQ(SetValue<UInt32>(2, CAFourCC("bxon"), 0), 0);

  // Stored, in memory and in the host's storage.
  EXPECT_EQ(GetValue<UInt32>(2, CAFourCC("bxon")), 0u);
  // Comparing pointers is enough, as Core Foundation has just one true and one false object.
  EXPECT_EQ(host.Get("box acquired"), static_cast<CFPropertyListRef>(kCFBooleanFalse));
  EXPECT_EQ(host.WriteCount("box acquired"), 1);

  // At once, on this thread, without the state lock: the box's flag and device list.
  auto records = host.Announcements();
  ASSERT_FALSE(records.empty());
  const auto boxNotice =
      std::find_if(records.begin(), records.end(), [](const LVADTestAnnouncement& a) { return a.object == 2; });
  ASSERT_NE(boxNotice, records.end());
  EXPECT_EQ(boxNotice->selectors, (std::vector<AudioObjectPropertySelector>{CAFourCC("bxon"), CAFourCC("bdv#")}));
  EXPECT_EQ(boxNotice->thread, self);
  EXPECT_TRUE(boxNotice->stateLockFree);
  EXPECT_TRUE(boxNotice->addressesGlobalMain);

  // Later, from the global queue: the plug-in's device list.
  ASSERT_TRUE(host.WaitFor([](const auto& a, const auto&) { return HasAnnouncement(a, 1, {CAFourCC("dev#")}); }));
  // The earlier list was copied before the wait and may lack the plug-in's notice, so it is
  // fetched again.
  records = host.Announcements();
  // WaitFor has just seen a notice from object 1, so the iterator is used without a comparison
  // with end().
  const auto plugInNotice =
      std::find_if(records.begin(), records.end(), [](const LVADTestAnnouncement& a) { return a.object == 1; });
  EXPECT_NE(plugInNotice->thread, self);
  EXPECT_TRUE(plugInNotice->stateLockFree);
  EXPECT_TRUE(plugInNotice->addressesGlobalMain);

  // These are the answers the driver also gives when it starts with a stored 0: releasing while
  // running and starting released lead to the same state.
  const LVADPropertyCase rows[] = {
      {1, CAFourCC("ownd"), kGlob, 0, true, false, 4, LVADIDs({2})},
      {1, CAFourCC("dev#"), kGlob, 0, true, false, 0, LVADIDs({})},
      {2, CAFourCC("bdv#"), kGlob, 0, true, false, 0, LVADIDs({})},
      {3, CAFourCC("clas"), kGlob, 0, true, false, 4, LVADU32(CAFourCC("adev"))},
  };
  for (const LVADPropertyCase& row : rows) LVADCheckPropertyCase(driver, row);

  // Acquiring again with any non-zero value writes true.
  ASSERT_EQ(SetValue<UInt32>(2, CAFourCC("bxon"), 7), 0);
  EXPECT_EQ(host.Get("box acquired"), static_cast<CFPropertyListRef>(kCFBooleanTrue));
  // The list follows the flag as soon as the set returns; only the notice about it is deferred.
  EXPECT_EQ(GetIDs(1, CAFourCC("dev#")), std::vector<AudioObjectID>{3});
}

TEST_F(PropertyTableTest, AcquiringAnAcquiredBoxDoesNothing) {
  // As a number 5 differs from the 1 that "bxon" reads, but both mean acquired. The driver has to
  // compare the states and not the numbers, or this would count as a change and be written to
  // storage.
  ASSERT_EQ(SetValue<UInt32>(2, CAFourCC("bxon"), 5), 0);
  EXPECT_EQ(host.WriteCount("box acquired"), 0);
  // The deferred notice would have been queued before this one; a later deferred notice
  // arriving alone shows none was.
  ASSERT_EQ(SetValue<Float64>(3, CAFourCC("nsrt"), 48000.0), 0);
  ASSERT_TRUE(host.WaitFor([](const auto&, const auto& r) { return !r.empty(); }));
  // The loop rules out a notice from the box itself, the line after it the plug-in's deferred one.
  for (const auto& a : host.Announcements()) EXPECT_NE(a.object, 2u) << LVADTestFourCC(a.selectors[0]);
  EXPECT_FALSE(HasAnnouncement(host.Announcements(), 1, {CAFourCC("dev#")}));
}

TEST_F(PropertyTableTest, RenamingTheBoxAnnouncesEvenTheSameName) {
  CFStringRef name = CFStringCreateWithCString(nullptr, "Studio Box", kCFStringEncodingUTF8);
  // The data is the reference itself, so the size is that of a pointer and has nothing to do with
  // the length of the name.
  ASSERT_EQ(Set(2, CAFourCC("lnam"), sizeof(name), &name), 0);
  ASSERT_EQ(Set(2, CAFourCC("lnam"), sizeof(name), &name), 0);
  CFRelease(name);  // the driver keeps its own reference

  // Read without waiting: both notices are due before their sets return. Exactly two records for
  // two sets show that an unchanged name is not filtered out, unlike an unchanged acquired flag.
  const auto records = host.Announcements();
  ASSERT_EQ(records.size(), 2u);
  for (const auto& a : records) {
    EXPECT_EQ(a.object, 2u);
    EXPECT_EQ(a.selectors, std::vector<AudioObjectPropertySelector>{CAFourCC("lnam")});
    EXPECT_TRUE(a.stateLockFree);
  }
  LVADCheckPropertyCase(driver, {2, CAFourCC("lnam"), kGlob, 0, true, true, 8, LVADStr("Studio Box")});
  // Kept for the next start of the audio server.
  EXPECT_EQ(LVADTestText(static_cast<CFStringRef>(host.Get("box name"))), "Studio Box");

  // The next start of the audio server (Initialize again) brings the name back.
  ASSERT_EQ(Driver().Initialize(driver, host.Ref()), 0);
  LVADCheckPropertyCase(driver, {2, CAFourCC("lnam"), kGlob, 0, true, true, 8, LVADStr("Studio Box")});

  // A null name is answered as null and stored as the default name it becomes at the next
  // start; nothing is ever deleted from storage.
  CFStringRef none = nullptr;
  ASSERT_EQ(Set(2, CAFourCC("lnam"), sizeof(none), &none), 0);
  // Starts as a real string, so the null seen below must have been written by the driver.
  CFStringRef read = CFSTR("x");
  ASSERT_EQ(Get(2, CAFourCC("lnam"), sizeof(read), &read), 0);
  EXPECT_EQ(read, nullptr);
  EXPECT_EQ(LVADTestText(static_cast<CFStringRef>(host.Get("box name"))), "Null Box");
  // Three sets make three writes: "Studio Box" twice and then the default in place of null.
  // Initialize adds none, although it ran in between.
  EXPECT_EQ(host.WriteCount("box name"), 3);
  EXPECT_EQ(host.DeleteCount("box name"), 0);
  ASSERT_EQ(Driver().Initialize(driver, host.Ref()), 0);
  LVADCheckPropertyCase(driver, {2, CAFourCC("lnam"), kGlob, 0, true, true, 8, LVADStr("Null Box")});
}

TEST_F(PropertyTableTest, IdentifyAnnouncesTwoSecondsLater) {
  // Taken before the set, so the measured time cannot come out shorter than the driver's delay.
  // The bound of 1900 ms leaves 100 ms of tolerance below two seconds, and there is no upper
  // bound.
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(SetValue<UInt32>(2, CAFourCC("iden"), 12345), 0);
  EXPECT_TRUE(host.Announcements().empty());
  ASSERT_TRUE(host.WaitFor([](const auto& a, const auto&) { return HasAnnouncement(a, 2, {CAFourCC("iden")}); }));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1900));
  const auto records = host.Announcements();
  EXPECT_EQ(records.size(), 1u);
  EXPECT_NE(records[0].thread, std::this_thread::get_id());
  EXPECT_TRUE(records[0].addressesGlobalMain);
  // The 12345 is not kept: the property reads 0, just as in the table before any set.
  EXPECT_EQ(GetValue<UInt32>(2, CAFourCC("iden")), 0u);
}

// A set has three outcomes: 96000 is refused, 44100 equals the current rate and succeeds without a
// notice, and 48000 succeeds and leads to a change request.
TEST_F(PropertyTableTest, SampleRateIsAskedForNotChanged) {
  EXPECT_EQ(SetValue<Float64>(3, CAFourCC("nsrt"), 96000.0), kAudioHardwareIllegalOperationError);
  EXPECT_EQ(SetValue<Float64>(3, CAFourCC("nsrt"), 44100.0), 0);
  EXPECT_TRUE(host.Announcements().empty());

  ASSERT_EQ(SetValue<Float64>(3, CAFourCC("nsrt"), 48000.0), 0);
  const auto records = host.Announcements();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].object, 3u);
  EXPECT_EQ(records[0].selectors, std::vector<AudioObjectPropertySelector>{CAFourCC("nsrt")});
  EXPECT_EQ(records[0].thread, std::this_thread::get_id());
  EXPECT_TRUE(records[0].stateLockFree);

  // The request comes from another thread, so it may not be there yet when the set returns.
  ASSERT_TRUE(host.WaitFor([](const auto&, const auto& r) { return !r.empty(); }));
  const auto requests = host.ConfigRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].device, 3u);
  // The action carries the new rate as a whole number, 48000.0 becoming 48000. As the change info
  // is null, this number is all the driver gets back to know which rate to apply.
  EXPECT_EQ(requests[0].action, 48000u);
  EXPECT_TRUE(requests[0].changeInfoNull);
  EXPECT_NE(requests[0].thread, std::this_thread::get_id());
  // Until the audio server performs the change, the old rate stands.
  EXPECT_EQ(GetValue<Float64>(3, CAFourCC("nsrt")), 44100.0);

  // Plays the audio server's part by returning the action from the request unchanged. Only after
  // this call does the property read 48000.
  ASSERT_EQ(Driver().PerformDeviceConfigurationChange(driver, 3, requests[0].action, nullptr), 0);
  EXPECT_EQ(GetValue<Float64>(3, CAFourCC("nsrt")), 48000.0);
}

}  // namespace
