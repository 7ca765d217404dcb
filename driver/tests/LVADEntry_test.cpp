// The factory, the IUnknown operations, Initialize with what storage holds, and the operations
// of the table that are neither properties nor I/O.
#include "driver/tests/LVADPropertyCheck.h"

#include <functional>

namespace {

// The caller owns the UUID returned and must release it; the string made on the way is released
// here.
CFUUIDRef MakeUUID(const char* text) {
  CFStringRef string = CFStringCreateWithCString(nullptr, text, kCFStringEncodingUTF8);
  CFUUIDRef uuid = CFUUIDCreateFromString(nullptr, string);
  CFRelease(string);
  return uuid;
}

// The answer depends on the value of the type UUID: the same text gives the same driver pointer on
// every call, while a UUID that differs only in its last digit (DC for DB), the driver interface's
// UUID and null all give null.
TEST(FactoryTest, AnswersOnlyTheAudioServerPlugInType) {
  LVADFactoryFn factory = LVADTestFactory();
  ASSERT_NE(factory, nullptr);
  void* first = factory(nullptr, kAudioServerPlugInTypeUUID);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(factory(nullptr, kAudioServerPlugInTypeUUID), first);
  // A UUID made afresh from the type's text is the same type.
  CFUUIDRef sameType = MakeUUID("443ABAB8-E7B3-491A-B985-BEB9187030DB");
  EXPECT_EQ(factory(nullptr, sameType), first);
  CFRelease(sameType);
  CFUUIDRef other = MakeUUID("443ABAB8-E7B3-491A-B985-BEB9187030DC");
  EXPECT_EQ(factory(nullptr, other), nullptr);
  CFRelease(other);
  EXPECT_EQ(factory(nullptr, kAudioServerPlugInDriverInterfaceUUID), nullptr);
  EXPECT_EQ(factory(nullptr, nullptr), nullptr);
  // The factory does not count references: the first QueryInterface makes the count 1.
  auto* driver = static_cast<AudioServerPlugInDriverRef>(first);
  // No reference has been taken yet, so this Release finds the count at 0 and must answer 0
  // instead of wrapping round to a huge unsigned number.
  EXPECT_EQ((*driver)->Release(driver), 0u);
}

// The count runs on through the whole test, so the order of the steps matters. It starts at 0, the
// two accepted interfaces take it to 1 and 2, each refusal leaves it at 2, and the Releases at the
// end take it back to 0.
TEST(FactoryTest, QueryInterfaceCountsTheInterfacesItHandsOut) {
  auto* driver = static_cast<AudioServerPlugInDriverRef>(LVADTestFactory()(nullptr, kAudioServerPlugInTypeUUID));
  ASSERT_NE(driver, nullptr);
  struct Case {
    const char* what;
    const char* iid;
    HRESULT result;
    ULONG countAfter;
  };
  // countAfter is the running total after the row, not the row's own share; moving or adding an
  // accepted row changes the numbers of those below it. The two refused UUIDs are a near miss of
  // the driver interface and the plug-in type, which the factory takes but QueryInterface does
  // not.
  const Case cases[] = {
      {"IUnknown", "00000000-0000-0000-C000-000000000046", S_OK, 1},
      {"driver interface", "EEA5773D-CC43-49F1-8E00-8F96E7D23B17", S_OK, 2},
      {"another interface", "EEA5773D-CC43-49F1-8E00-8F96E7D23B18", E_NOINTERFACE, 2},
      {"the plug-in type", "443ABAB8-E7B3-491A-B985-BEB9187030DB", E_NOINTERFACE, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CFUUIDRef uuid = MakeUUID(c.iid);
    // A marker that is neither null nor the driver: after a refusal it must still be there, so
    // even writing null to the output would fail the row.
    void* out = reinterpret_cast<void*>(0x1);
    EXPECT_EQ((*driver)->QueryInterface(driver, CFUUIDGetUUIDBytes(uuid), &out), c.result);
    EXPECT_EQ(out, c.result == S_OK ? static_cast<void*>(driver) : reinterpret_cast<void*>(0x1));
    CFRelease(uuid);
    // AddRef then Release shows the count without changing it.
    EXPECT_EQ((*driver)->AddRef(driver), c.countAfter + 1);
    EXPECT_EQ((*driver)->Release(driver), c.countAfter);
  }
  const CFUUIDBytes iid = CFUUIDGetUUIDBytes(kAudioServerPlugInDriverInterfaceUUID);
  EXPECT_EQ((*driver)->QueryInterface(driver, iid, nullptr), kAudioHardwareIllegalOperationError);
  // The address of this local copy is a different driver reference although it leads to the same
  // function table. The refusal therefore has to come from comparing the reference itself, not the
  // table behind it.
  AudioServerPlugInDriverInterface* table = *driver;
  void* out = nullptr;
  EXPECT_EQ((*driver)->QueryInterface(&table, iid, &out), kAudioHardwareBadObjectError);
  EXPECT_EQ(out, nullptr);

  // Release stops at 0.
  EXPECT_EQ((*driver)->Release(driver), 1u);
  EXPECT_EQ((*driver)->Release(driver), 0u);
  EXPECT_EQ((*driver)->Release(driver), 0u);
  // Had the extra Release taken the count below 0, this AddRef would not give 1.
  EXPECT_EQ((*driver)->AddRef(driver), 1u);
}

using EntryTest = LVADDriverTest;

// The foreign reference is the address of a local copy of the table pointer. The other arguments
// are mostly ones the driver would accept, such as device 3 and a rate of 48000, so the bad-object
// status points to the reference.
TEST_F(EntryTest, EveryOperationRefusesAForeignDriver) {
  AudioServerPlugInDriverInterface* table = *driver;
  AudioServerPlugInDriverRef other = &table;
  const AudioObjectPropertyAddress address = Address(CAFourCC("clas"));
  UInt32 u32 = 0;
  Float64 f64 = 0;
  UInt64 u64 = 0;
  Boolean flag = false;
  AudioObjectID id = 0;
  UInt32 buffer[16] = {};
  // The calls are stored and run only in the loop below. They capture the locals by reference and
  // share them as outputs, which is enough because only the status is checked.
  const std::pair<const char*, std::function<OSStatus()>> cases[] = {
      {"Initialize", [&] { return table->Initialize(other, host.Ref()); }},
      {"CreateDevice", [&] { return table->CreateDevice(other, nullptr, nullptr, &id); }},
      {"DestroyDevice", [&] { return table->DestroyDevice(other, 3); }},
      {"AddDeviceClient", [&] { return table->AddDeviceClient(other, 3, nullptr); }},
      {"RemoveDeviceClient", [&] { return table->RemoveDeviceClient(other, 3, nullptr); }},
      {"PerformDeviceConfigurationChange",
       [&] { return table->PerformDeviceConfigurationChange(other, 3, 48000, nullptr); }},
      {"AbortDeviceConfigurationChange",
       [&] { return table->AbortDeviceConfigurationChange(other, 3, 48000, nullptr); }},
      {"IsPropertySettable", [&] { return table->IsPropertySettable(other, 3, 0, &address, &flag); }},
      {"GetPropertyDataSize", [&] { return table->GetPropertyDataSize(other, 3, 0, &address, 0, nullptr, &u32); }},
      {"GetPropertyData", [&] { return table->GetPropertyData(other, 3, 0, &address, 0, nullptr, 4, &u32, buffer); }},
      {"SetPropertyData", [&] { return table->SetPropertyData(other, 3, 0, &address, 0, nullptr, 4, buffer); }},
      {"StartIO", [&] { return table->StartIO(other, 3, 0); }},
      {"StopIO", [&] { return table->StopIO(other, 3, 0); }},
      {"GetZeroTimeStamp", [&] { return table->GetZeroTimeStamp(other, 3, 0, &f64, &u64, &u64); }},
      {"WillDoIOOperation",
       [&] { return table->WillDoIOOperation(other, 3, 0, kAudioServerPlugInIOOperationWriteMix, &flag, &flag); }},
      {"BeginIOOperation", [&] { return table->BeginIOOperation(other, 3, 0, 0, 512, nullptr); }},
      {"DoIOOperation",
       [&] {
         return table->DoIOOperation(other, 3, 8, 0, kAudioServerPlugInIOOperationWriteMix, 2, nullptr, buffer,
                                     nullptr);
       }},
      {"EndIOOperation", [&] { return table->EndIOOperation(other, 3, 0, 0, 512, nullptr); }},
  };
  for (const auto& [name, call] : cases) EXPECT_EQ(call(), kAudioHardwareBadObjectError) << name;
  // These three return no OSStatus, so they stay out of the table: a foreign driver gets false
  // from HasProperty and a count of 0 from AddRef and Release.
  EXPECT_FALSE(table->HasProperty(other, 3, 0, &address));
  EXPECT_EQ(table->AddRef(other), 0u);
  EXPECT_EQ(table->Release(other), 0u);
  EXPECT_EQ(table->AddRef(driver), 2u);  // nothing above touched the count
}

TEST_F(EntryTest, DevicesAndClientsAndConfigurationChanges) {
  AudioObjectID id = 0;
  EXPECT_EQ(Driver().CreateDevice(driver, nullptr, nullptr, &id), kAudioHardwareUnsupportedOperationError);
  EXPECT_EQ(Driver().DestroyDevice(driver, 3), kAudioHardwareUnsupportedOperationError);
  const AudioServerPlugInClientInfo client{7, 1234, true, nullptr};
  EXPECT_EQ(Driver().AddDeviceClient(driver, 3, &client), 0);
  EXPECT_EQ(Driver().RemoveDeviceClient(driver, 3, &client), 0);
  // Objects 2 and 8 exist but are not the device, so a known ID is not enough: clients are taken
  // for device 3 only.
  EXPECT_EQ(Driver().AddDeviceClient(driver, 2, &client), kAudioHardwareBadObjectError);
  EXPECT_EQ(Driver().RemoveDeviceClient(driver, 8, &client), kAudioHardwareBadObjectError);

  struct Case {
    AudioObjectID device;
    UInt64 action;
    OSStatus status;
    Float64 rateAfter;
  };
  // The action carries the new rate in Hz. The rows build on each other, since a refused row must
  // leave the rate of the row before: 96000 is refused while the device runs at 48000, and 48000
  // stays. The last row returns to 44100, which the check after the abort relies on.
  const Case cases[] = {
      {3, 32000, kAudioHardwareBadObjectError, 44100.0},
      {2, 48000, kAudioHardwareBadObjectError, 44100.0},
      {3, 48000, 0, 48000.0},
      {3, 96000, kAudioHardwareBadObjectError, 48000.0},
      {3, 44100, 0, 44100.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.device) + " " + std::to_string(c.action));
    EXPECT_EQ(Driver().PerformDeviceConfigurationChange(driver, c.device, c.action, nullptr), c.status);
    EXPECT_EQ(GetValue<Float64>(3, CAFourCC("nsrt")), c.rateAfter);
  }
  // Aborting is accepted for the device but applies nothing: the rate named here is 48000, and the
  // device still reads 44100 below.
  EXPECT_EQ(Driver().AbortDeviceConfigurationChange(driver, 3, 48000, nullptr), 0);
  EXPECT_EQ(Driver().AbortDeviceConfigurationChange(driver, 9, 48000, nullptr), kAudioHardwareBadObjectError);
  EXPECT_EQ(GetValue<Float64>(3, CAFourCC("nsrt")), 44100.0);
  EXPECT_TRUE(host.Announcements().empty());
}

// What "box acquired" holds when Initialize runs decides the flag: a Boolean its value, a
// number whether it is not 0, anything else or nothing leaves the flag as it was.
TEST_F(EntryTest, InitializeRestoresTheBoxAcquiredFlag) {
  struct Case {
    const char* what;
    // A value made here carries one reference that belongs to the loop below, which releases it at
    // the end of the row.
    std::function<CFPropertyListRef()> make;  // a new value, or null for nothing
    bool before;
    bool after;
  };
  auto number = [](SInt32 n) {
    return [n] { return static_cast<CFPropertyListRef>(CFNumberCreate(nullptr, kCFNumberSInt32Type, &n)); };
  };
  // The Boolean constants are shared objects, so they are retained here to balance the release
  // that the loop makes for every value.
  auto boolean = [](bool b) {
    return [b] { return static_cast<CFPropertyListRef>(CFRetain(b ? kCFBooleanTrue : kCFBooleanFalse)); };
  };
  // Where the stored value decides, before and after differ, so a flag that Initialize left alone
  // would fail the row. The string "yes" starts from false and must not count as true.
  const Case cases[] = {
      {"true", boolean(true), false, true},
      {"false", boolean(false), true, false},
      {"number 0", number(0), true, false},
      {"number 5", number(5), false, true},
      {"number -1", number(-1), false, true},
      {"nothing, was acquired", [] { return CFPropertyListRef{}; }, true, true},
      {"nothing, was not", [] { return CFPropertyListRef{}; }, false, false},
      {"a string",
       [] { return static_cast<CFPropertyListRef>(CFStringCreateWithCString(nullptr, "yes", kCFStringEncodingUTF8)); },
       false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The order matters: the flag gets its starting state first and the storage is filled after
    // it, so that whatever setting the flag may store, Initialize finds the row's value.
    // Initialize runs once per row on the same driver and must read the storage afresh each time.
    ASSERT_EQ(SetValue<UInt32>(2, CAFourCC("bxon"), c.before ? 1 : 0), 0);
    CFPropertyListRef value = c.make();
    host.Put("box acquired", value);
    ASSERT_EQ(Driver().Initialize(driver, host.Ref()), 0);
    EXPECT_EQ(GetValue<UInt32>(2, CAFourCC("bxon")), c.after ? 1u : 0u);
    // The plug-in's device list follows the flag: device 3 is listed while the box is acquired,
    // and the list is empty otherwise.
    EXPECT_EQ(GetIDs(1, CAFourCC("dev#")), c.after ? std::vector<AudioObjectID>{3} : std::vector<AudioObjectID>{});
    if (value != nullptr) {
      // The copy Initialize received was given back: the host's own and ours remain.
      if (CFGetTypeID(value) != CFBooleanGetTypeID()) {
        EXPECT_EQ(CFGetRetainCount(value), 2);
      }
      CFRelease(value);
    }
  }
}

class BoxNameRestoreTest : public LVADDriverTest {
  // The name is stored through this hook because the test body reads it before making any
  // Initialize call of its own. The host keeps its own reference, so ours can be released at once.
  void PrepareStorage() override {
    CFStringRef name = CFStringCreateWithCString(nullptr, "Kitchen", kCFStringEncodingUTF8);
    host.Put("box name", name);
    CFRelease(name);
  }
};

TEST_F(BoxNameRestoreTest, TheStoredNameComesBack) {
  LVADCheckPropertyCase(driver,
                        {2, CAFourCC("lnam"), kAudioObjectPropertyScopeGlobal, 0, true, true, 8, LVADStr("Kitchen")});
  // Something other than a string under the key is dropped and the box keeps its name.
  const SInt32 seven = 7;
  CFNumberRef number = CFNumberCreate(nullptr, kCFNumberSInt32Type, &seven);
  host.Put("box name", number);
  ASSERT_EQ(Driver().Initialize(driver, host.Ref()), 0);
  // One reference is the test's and one the host's. A third would mean that Initialize kept the
  // copy it rejected.
  EXPECT_EQ(CFGetRetainCount(number), 2);
  CFRelease(number);
  CFStringRef name = nullptr;
  ASSERT_EQ(Get(2, CAFourCC("lnam"), sizeof(name), &name), 0);
  EXPECT_EQ(LVADTestText(name), "Kitchen");
  // Reading the name hands the caller a reference, which has to be released here.
  CFRelease(name);
}

TEST_F(EntryTest, WithoutStoredNameTheBoxIsNullBox) {
  EXPECT_EQ(host.Get("box name"), nullptr);
  CFStringRef name = nullptr;
  ASSERT_EQ(Get(2, CAFourCC("lnam"), sizeof(name), &name), 0);
  EXPECT_EQ(LVADTestText(name), "Null Box");
  CFRelease(name);
  // With nothing stored, Initialize falls back on its defaults without writing them: neither key
  // has been written by the time the name is read.
  EXPECT_EQ(host.WriteCount("box acquired"), 0);
  EXPECT_EQ(host.WriteCount("box name"), 0);
}

}  // namespace
