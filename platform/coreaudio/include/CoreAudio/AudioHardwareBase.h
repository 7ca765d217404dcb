// The audio server's object model as drivers see it: object IDs, property addresses, the
// property selectors, scopes and elements, class IDs, transport and terminal types, and the
// status codes, all as four-character codes.
#pragma once

#include <CoreAudio/CoreAudioTypes.h>

// These five names are aliases of one 32-bit integer type, so the compiler does not notice a
// selector passed where a scope or an object ID belongs.
typedef UInt32 AudioObjectID;
typedef UInt32 AudioClassID;
typedef UInt32 AudioObjectPropertySelector;
typedef UInt32 AudioObjectPropertyScope;
typedef UInt32 AudioObjectPropertyElement;

// Names one property of an object. The three fields count together: the same selector under the
// input and the output scope can have two different values, and so can two elements of one scope.
struct AudioObjectPropertyAddress {
  AudioObjectPropertySelector mSelector;
  AudioObjectPropertyScope mScope;
  AudioObjectPropertyElement mElement;
};
// Three 4-byte fields without padding make 12 bytes. Addresses cross the driver interface as plain
// memory, so a change of size or order would break both sides.
static_assert(sizeof(AudioObjectPropertyAddress) == 12);

// ---- Status codes ---------------------------------------------------------------------------

inline constexpr OSStatus kAudioHardwareNoError = 0;
// A status is the signed form of a four-character code. The characters here are all ASCII, so the
// top bit is clear and the errors are positive numbers; test against kAudioHardwareNoError, not
// for values below zero.
inline constexpr OSStatus kAudioHardwareNotRunningError = CAFourCCStatus("stop");
inline constexpr OSStatus kAudioHardwareUnspecifiedError = CAFourCCStatus("what");
// The usual answer for a selector that the object does not have, as opposed to
// kAudioHardwareBadObjectError, where the object ID itself is unknown.
inline constexpr OSStatus kAudioHardwareUnknownPropertyError = CAFourCCStatus("who?");
// For a caller's buffer or qualifier whose byte size does not suit the property.
inline constexpr OSStatus kAudioHardwareBadPropertySizeError = CAFourCCStatus("!siz");
inline constexpr OSStatus kAudioHardwareIllegalOperationError = CAFourCCStatus("nope");
inline constexpr OSStatus kAudioHardwareBadObjectError = CAFourCCStatus("!obj");
inline constexpr OSStatus kAudioHardwareBadDeviceError = CAFourCCStatus("!dev");
inline constexpr OSStatus kAudioHardwareBadStreamError = CAFourCCStatus("!str");
inline constexpr OSStatus kAudioHardwareUnsupportedOperationError = CAFourCCStatus("unop");
inline constexpr OSStatus kAudioDeviceUnsupportedFormatError = CAFourCCStatus("!dat");
inline constexpr OSStatus kAudioDevicePermissionsError = CAFourCCStatus("!hog");

// ---- Fixed object IDs, scopes and elements --------------------------------------------------

inline constexpr AudioObjectID kAudioObjectUnknown = 0;
// The plug-in object has a fixed ID, so the host can address it before it has learned any other ID
// from the driver.
inline constexpr AudioObjectID kAudioObjectPlugInObject = 1;
// The same number as the plug-in object. Which one 1 means depends on the side: the driver
// interface or the client interface of the audio server.
inline constexpr AudioObjectID kAudioObjectSystemObject = 1;

// The first character takes the highest byte: "glob" is 0x676C6F62, from 67, 6C, 6F and 62. The
// scope for properties that belong to the object as a whole.
inline constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeGlobal = CAFourCC("glob");
inline constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeInput = CAFourCC("inpt");
inline constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeOutput = CAFourCC("outp");
inline constexpr AudioObjectPropertyScope kAudioObjectPropertyScopePlayThrough = CAFourCC("ptru");
// Wildcards are for matching addresses, as in listener registration, and do not name a scope that
// holds a value. The selector and class wildcards have the same code, so the field it stands in
// gives it its meaning.
inline constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeWildcard = CAFourCC("****");

// Element 0 stands for the whole scope; the single channels count from 1.
inline constexpr AudioObjectPropertyElement kAudioObjectPropertyElementMain = 0;
// A second name for element 0. Being equal, the two cannot both be case labels in one switch.
inline constexpr AudioObjectPropertyElement kAudioObjectPropertyElementMaster = 0;
// All ones rather than zero, because 0 is already the main element.
inline constexpr AudioObjectPropertyElement kAudioObjectPropertyElementWildcard = 0xFFFFFFFFu;

inline constexpr AudioObjectPropertySelector kAudioObjectPropertySelectorWildcard = CAFourCC("****");

// ---- Class IDs ------------------------------------------------------------------------------

inline constexpr AudioClassID kAudioObjectClassID = CAFourCC("aobj");
inline constexpr AudioClassID kAudioObjectClassIDWildcard = CAFourCC("****");
inline constexpr AudioClassID kAudioPlugInClassID = CAFourCC("aplg");
// A transport manager is a specialised plug-in, so its base class is kAudioPlugInClassID.
inline constexpr AudioClassID kAudioTransportManagerClassID = CAFourCC("trpm");
inline constexpr AudioClassID kAudioBoxClassID = CAFourCC("abox");
inline constexpr AudioClassID kAudioDeviceClassID = CAFourCC("adev");
inline constexpr AudioClassID kAudioStreamClassID = CAFourCC("astr");
// The root of the control classes below. Level, boolean and selector controls derive from it, and
// each has more specific classes of its own.
inline constexpr AudioClassID kAudioControlClassID = CAFourCC("actl");
inline constexpr AudioClassID kAudioLevelControlClassID = CAFourCC("levl");
// A volume control is a level control, so it answers the level control's scalar and decibel
// properties.
inline constexpr AudioClassID kAudioVolumeControlClassID = CAFourCC("vlme");
inline constexpr AudioClassID kAudioBooleanControlClassID = CAFourCC("togl");
// A mute control is a boolean control and is read and set through
// kAudioBooleanControlPropertyValue.
inline constexpr AudioClassID kAudioMuteControlClassID = CAFourCC("mute");
inline constexpr AudioClassID kAudioSelectorControlClassID = CAFourCC("slct");
// Data source and data destination controls are both selector controls and use the selector
// properties for their items.
inline constexpr AudioClassID kAudioDataSourceControlClassID = CAFourCC("dsrc");
inline constexpr AudioClassID kAudioDataDestinationControlClassID = CAFourCC("dest");

// ---- Properties of every object -------------------------------------------------------------

inline constexpr AudioObjectPropertySelector kAudioObjectPropertyBaseClass = CAFourCC("bcls");
inline constexpr AudioObjectPropertySelector kAudioObjectPropertyClass = CAFourCC("clas");
// The owner is given as an object ID. The plug-in object is at the top of the tree and reports
// kAudioObjectUnknown.
inline constexpr AudioObjectPropertySelector kAudioObjectPropertyOwner = CAFourCC("stdv");
// Names are passed as CFString references, so the size of the value is that of a pointer, whatever
// the length of the text.
inline constexpr AudioObjectPropertySelector kAudioObjectPropertyName = CAFourCC("lnam");
inline constexpr AudioObjectPropertySelector kAudioObjectPropertyModelName = CAFourCC("lmod");
inline constexpr AudioObjectPropertySelector kAudioObjectPropertyManufacturer = CAFourCC("lmak");
inline constexpr AudioObjectPropertySelector kAudioObjectPropertyElementName = CAFourCC("lchn");
inline constexpr AudioObjectPropertySelector kAudioObjectPropertyElementCategoryName = CAFourCC("lccn");
inline constexpr AudioObjectPropertySelector kAudioObjectPropertyElementNumberName = CAFourCC("lcnn");
// An array of object IDs, with its length implied by the byte size: 12 bytes are three objects. A
// qualifier may hold class IDs that restrict the list.
inline constexpr AudioObjectPropertySelector kAudioObjectPropertyOwnedObjects = CAFourCC("ownd");
inline constexpr AudioObjectPropertySelector kAudioObjectPropertyIdentify = CAFourCC("iden");
inline constexpr AudioObjectPropertySelector kAudioObjectPropertySerialNumber = CAFourCC("snum");
inline constexpr AudioObjectPropertySelector kAudioObjectPropertyFirmwareVersion = CAFourCC("fwvn");
inline constexpr AudioObjectPropertySelector kAudioObjectPropertyCustomPropertyInfoList = CAFourCC("cust");
inline constexpr AudioObjectPropertySelector kAudioObjectPropertyControlList = CAFourCC("ctrl");

// ---- Plug-in --------------------------------------------------------------------------------

inline constexpr AudioObjectPropertySelector kAudioPlugInPropertyBundleID = CAFourCC("piid");
// Lists have variable size, so a client asks for the size first and reads afterwards. The list may
// change between the two calls, and the returned byte count decides how many entries are valid.
inline constexpr AudioObjectPropertySelector kAudioPlugInPropertyDeviceList = CAFourCC("dev#");
// The UID string comes in as the qualifier and the object ID goes out as the value;
// kAudioObjectUnknown reports that nothing matches.
inline constexpr AudioObjectPropertySelector kAudioPlugInPropertyTranslateUIDToDevice = CAFourCC("uidd");
inline constexpr AudioObjectPropertySelector kAudioPlugInPropertyBoxList = CAFourCC("box#");
inline constexpr AudioObjectPropertySelector kAudioPlugInPropertyTranslateUIDToBox = CAFourCC("uidb");
inline constexpr AudioObjectPropertySelector kAudioPlugInPropertyClockDeviceList = CAFourCC("clk#");
inline constexpr AudioObjectPropertySelector kAudioPlugInPropertyTranslateUIDToClockDevice = CAFourCC("uidc");
inline constexpr AudioObjectPropertySelector kAudioPlugInPropertyResourceBundle = CAFourCC("rsrc");

// ---- Box ------------------------------------------------------------------------------------

inline constexpr AudioObjectPropertySelector kAudioBoxPropertyBoxUID = CAFourCC("buid");
// The same code as kAudioDevicePropertyTransportType, with values from the same set of transport
// constants.
inline constexpr AudioObjectPropertySelector kAudioBoxPropertyTransportType = CAFourCC("tran");
inline constexpr AudioObjectPropertySelector kAudioBoxPropertyHasAudio = CAFourCC("bhau");
inline constexpr AudioObjectPropertySelector kAudioBoxPropertyHasVideo = CAFourCC("bhvi");
inline constexpr AudioObjectPropertySelector kAudioBoxPropertyHasMIDI = CAFourCC("bhmi");
inline constexpr AudioObjectPropertySelector kAudioBoxPropertyIsProtected = CAFourCC("bpro");
inline constexpr AudioObjectPropertySelector kAudioBoxPropertyAcquired = CAFourCC("bxon");
inline constexpr AudioObjectPropertySelector kAudioBoxPropertyAcquisitionFailed = CAFourCC("bxof");
inline constexpr AudioObjectPropertySelector kAudioBoxPropertyDeviceList = CAFourCC("bdv#");
inline constexpr AudioObjectPropertySelector kAudioBoxPropertyClockDeviceList = CAFourCC("bcl#");

// ---- Device ---------------------------------------------------------------------------------

inline constexpr AudioObjectPropertySelector kAudioDevicePropertyConfigurationApplication = CAFourCC("capp");
// The trailing space is part of the code, which needs exactly four characters. A UID identifies a
// device across restarts, while its object ID may be different each time.
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyDeviceUID = CAFourCC("uid ");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyModelUID = CAFourCC("muid");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyTransportType = CAFourCC("tran");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyRelatedDevices = CAFourCC("akin");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyClockDomain = CAFourCC("clkd");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyDeviceIsAlive = CAFourCC("livn");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyDeviceIsRunning = CAFourCC("goin");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyDeviceCanBeDefaultDevice = CAFourCC("dflt");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyDeviceCanBeDefaultSystemDevice = CAFourCC("sflt");
// Shares "ltnc" with kAudioStreamPropertyLatency, so the class of the object decides which is
// meant. One switch cannot list both. Both count frames, and a stream's total includes its
// device's share.
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyLatency = CAFourCC("ltnc");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyStreams = CAFourCC("stm#");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertySafetyOffset = CAFourCC("saft");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyNominalSampleRate = CAFourCC("nsrt");
// An array of ranges, each with a minimum and a maximum; a single fixed rate such as 48000 appears
// as a range with both ends at 48000.
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyAvailableNominalSampleRates = CAFourCC("nsr#");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyIcon = CAFourCC("icon");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyIsHidden = CAFourCC("hidn");
// Two channel numbers, left then right, counted from 1, so an ordinary stereo device reports 1 and
// 2.
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyPreferredChannelsForStereo = CAFourCC("dch2");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyPreferredChannelLayout = CAFourCC("srnd");
// Counted in frames, not in time: at 48000 Hz a period of 12000 frames puts the zero time stamps a
// quarter of a second apart.
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyZeroTimeStampPeriod = CAFourCC("ring");

// A plain zero among four-character codes, as with the unknown terminal type below.
inline constexpr UInt32 kAudioDeviceTransportTypeUnknown = 0;
inline constexpr UInt32 kAudioDeviceTransportTypeBuiltIn = CAFourCC("bltn");
inline constexpr UInt32 kAudioDeviceTransportTypeAggregate = CAFourCC("grup");
inline constexpr UInt32 kAudioDeviceTransportTypeVirtual = CAFourCC("virt");
inline constexpr UInt32 kAudioDeviceTransportTypeUSB = CAFourCC("usb ");

// ---- Stream ---------------------------------------------------------------------------------

inline constexpr AudioObjectPropertySelector kAudioStreamPropertyIsActive = CAFourCC("sact");
// The value is 1 for an input stream and 0 for an output stream.
inline constexpr AudioObjectPropertySelector kAudioStreamPropertyDirection = CAFourCC("sdir");
inline constexpr AudioObjectPropertySelector kAudioStreamPropertyTerminalType = CAFourCC("term");
// Counted from 1 across the device: after a first stream of two channels, the next one starts at
// 3.
inline constexpr AudioObjectPropertySelector kAudioStreamPropertyStartingChannel = CAFourCC("schn");
inline constexpr AudioObjectPropertySelector kAudioStreamPropertyLatency = CAFourCC("ltnc");
// The virtual format is what clients read and write; the physical format below is what the
// hardware side uses. The two may differ in sample type, so a change of one can require the other
// to be reported as changed too.
inline constexpr AudioObjectPropertySelector kAudioStreamPropertyVirtualFormat = CAFourCC("sfmt");
inline constexpr AudioObjectPropertySelector kAudioStreamPropertyAvailableVirtualFormats = CAFourCC("sfma");
// The fourth character is a space; "pfta" is the list of available formats, not this one.
inline constexpr AudioObjectPropertySelector kAudioStreamPropertyPhysicalFormat = CAFourCC("pft ");
inline constexpr AudioObjectPropertySelector kAudioStreamPropertyAvailablePhysicalFormats = CAFourCC("pfta");

inline constexpr UInt32 kAudioStreamTerminalTypeUnknown = 0;
inline constexpr UInt32 kAudioStreamTerminalTypeLine = CAFourCC("line");
inline constexpr UInt32 kAudioStreamTerminalTypeSpeaker = CAFourCC("spkr");
inline constexpr UInt32 kAudioStreamTerminalTypeHeadphones = CAFourCC("hdph");
inline constexpr UInt32 kAudioStreamTerminalTypeMicrophone = CAFourCC("micr");

// ---- Controls -------------------------------------------------------------------------------

inline constexpr AudioObjectPropertySelector kAudioControlPropertyScope = CAFourCC("cscp");
inline constexpr AudioObjectPropertySelector kAudioControlPropertyElement = CAFourCC("celm");
// Scalar values run from 0.0 to 1.0 over the control's range, and the decibel value is another
// view of the same setting, so setting either changes both.
inline constexpr AudioObjectPropertySelector kAudioLevelControlPropertyScalarValue = CAFourCC("lcsv");
inline constexpr AudioObjectPropertySelector kAudioLevelControlPropertyDecibelValue = CAFourCC("lcdv");
inline constexpr AudioObjectPropertySelector kAudioLevelControlPropertyDecibelRange = CAFourCC("lcdr");
// Conversion reads its input from the value buffer and writes the result over it, and the
// control's setting stays as it is.
inline constexpr AudioObjectPropertySelector kAudioLevelControlPropertyConvertScalarToDecibels = CAFourCC("lcsd");
inline constexpr AudioObjectPropertySelector kAudioLevelControlPropertyConvertDecibelsToScalar = CAFourCC("lcds");
// The value is a 32-bit integer, 0 or 1, not a one-byte bool, so its size is 4. On a mute control
// 1 means muted.
inline constexpr AudioObjectPropertySelector kAudioBooleanControlPropertyValue = CAFourCC("bcvl");
inline constexpr AudioObjectPropertySelector kAudioSelectorControlPropertyCurrentItem = CAFourCC("scci");
inline constexpr AudioObjectPropertySelector kAudioSelectorControlPropertyAvailableItems = CAFourCC("scai");
// The qualifier carries the ID of the item whose name is wanted, since one selector serves every
// item; the kind below is asked for in the same way.
inline constexpr AudioObjectPropertySelector kAudioSelectorControlPropertyItemName = CAFourCC("scin");
inline constexpr AudioObjectPropertySelector kAudioSelectorControlPropertyItemKind = CAFourCC("clkk");
