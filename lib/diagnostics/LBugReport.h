// After a crash: the system's latest crash report of the program, the machine described for
// bug and crash reports, and the maker's bug-report page opened in the user's browser.
//
// Linux mappings:
// - the processor's brand is the "model name" of /proc/cpuinfo (LMachineGetCPUDescription of
//   the system utilities), physical memory MemTotal of /proc/meminfo;
// - the display adapters are the PCI devices of class 0x03 under /sys/bus/pci/devices, in the
//   order of their addresses, named "Vendor Device" from the PCI ID database
//   (/usr/share/misc/pci.ids, Debian's pci.ids package); without the database an adapter is
//   named by its numbers ("PCI 10de:1b80"); no adapters give an empty list;
// - crash reports are those of the report folder ("Library/Logs/DiagnosticReports" in the
//   user's home) in their text and ".ips" forms, and the core dumps that systemd-coredump
//   stored for the program's executable and the current user (read from the journal);
// - a web page opens with "xdg-open", started with an argument vector: the address is one
//   argument, never text for a shell.
//
// The scheme and host of the bug-report address are the build setting
// PELKIN_BUG_REPORT_SITE. All operations are plain calls on the caller's thread.
#pragma once

#include <cstddef>

#include "lib/core/LString.h"
#include "lib/core/LStringList.h"

struct NSView;

// The buffers of the machine data and of the bug-report address.
inline constexpr size_t kLBugReportTextSize = 8194;
// The PCI ID database Debian ships.
inline constexpr const char* kLPCIIdsPath = "/usr/share/misc/pci.ids";
// The program that opens web pages in the user's desktop.
inline constexpr const char* kLWebPageOpener = "xdg-open";
// The crash reports' folder, relative to the user's home.
inline constexpr const char* kLCrashReportsFolder = "Library/Logs/DiagnosticReports";
// How long a text report's shared lock is waited for before the report is skipped.
inline constexpr unsigned kLCrashReportLockTimeoutMs = 1000;
// A text report is read no further than this (its header lines come first).
inline constexpr size_t kLCrashReportMaxBytes = 4 * 1024 * 1024;
// At most this many reports of a folder are considered, and this many journal entries.
inline constexpr size_t kLCrashReportMaxFiles = 100000;
inline constexpr size_t kLCoredumpMaxEntries = 10000;

// --- The bug-report page ---

// Opens the bug-report page for an abnormal end of the program; both arguments are unused.
void LDebugHangDetectorBugReport(bool unused = false, NSView* view = nullptr);
// The bug-report address for the named program (the helper's form for the helper, the driver's
// otherwise) into kLBugReportTextSize bytes; installationId is percent-encoded here,
// machineData must be encoded already.
void _LDebugFormatBugReportAddress(char* out, const char* programName, const char* installationId, unsigned major,
                                   unsigned minor, const char* machineData);
// The installation id of the user's settings ("IID" under "Software"), empty when unset;
// size bytes at out.
void LDebugGetInstallationId(char* out, size_t size);

// Opens an address, or a local file ("file://..." or an absolute path), with the desktop's
// opener. False when the text cannot become a URL or the opener cannot be started or fails.
bool LOpenWebPage(const char* address);
// The URL text LOpenWebPage hands to the opener, into kLBugReportTextSize bytes; false when
// there is none.
bool _LWebPageURL(const char* address, char* out);

// --- Machine data ---

// Percent-encodes text into out (capacity bytes plus the terminator): '0'-'9', 'A'-'Z',
// 'a'-'z', '!', '-', '.', '_' and '~' stay, every other byte becomes "%XX"; what does not fit
// is dropped.
void LDebugPercentEncode(const char* text, char* out, size_t capacity);

// "&memphys=...&cpu=... (N CPUs)&disp=GPU0:...", appended unencoded.
void LDebugGetMachineDataForBugReport(LFixedLengthStringWriterTemplate<char>& out);
// The same percent-encoded into kLBugReportTextSize bytes.
void LDebugGetMachineDataForBugReport(char* out);
// "memfrhp=F&memfrlg=L&" followed by the bug-report data.
void LDebugGetMachineDataForCrashReport(LFixedLengthStringWriterTemplate<char>& out, int freeHeapMB, int largestFreeMB);
void LDebugGetMachineDataForCrashReport(char* out, int freeHeapMB, int largestFreeMB);
// The bug-report data from given figures.
void _LDebugAppendMachineData(LFixedLengthStringWriterTemplate<char>& out, unsigned long physicalMB, const char* cpu,
                              long cpuCount, const LStringListTemplate<char>& gpus);

// --- Display adapters ---

void LMachineGetGPUDescriptions(LStringListTemplate<char>& out);
// From a folder laid out like /sys/bus/pci/devices and a database in pci.ids form (either may
// be missing).
void _LMachineGetGPUDescriptionsFrom(const char* devicesFolder, const char* idsPath, LStringListTemplate<char>& out);

// --- Crash reports ---

// The path of the program's latest crash report into 260 bytes; false when there is none.
bool LMacGetLatestCrashReport(char* out);

struct LCrashReportQuery {
  const char* pProgramName;     // the name reports are filed under
  const char* pBundleName;      // the last component of the program's bundle path
  const char* pExecutablePath;  // the program's executable
  unsigned nLockTimeoutMs = kLCrashReportLockTimeoutMs;
  const char* pJournalFolder = nullptr;  // the journal files to read; null: the system's
};
// The latest report of a folder, per the rules of LMacGetLatestCrashReport; with
// includeCoredumps also the core dumps systemd-coredump stored for the executable.
bool _LGetLatestCrashReport(const char* folder, const LCrashReportQuery& query, bool includeCoredumps, char* out);
