/*
 * Spells out both property lists at compile time from adjacent string literals, so nothing is put
 * together at run time. The bundle identifier, the launchd label and the Mach service key all take
 * the one service macro, so they cannot drift apart.
 */
#include "helper/LVADHelperInfo.h"

// The service name here must stay equal to kVADHelperServiceName; a test checks it.
#define PELKIN_HELPER_SERVICE "com.pelkines.PelkinESVadHelper"
#ifndef PELKIN_HELPER_DEFAULT_CLIENTS
// The same fallback stands in helper/LVADHelperOptions.cpp; a build that sets another value must
// set it for both files, or the embedded list would name other clients than the helper admits.
#define PELKIN_HELPER_DEFAULT_CLIENTS "/usr/bin/vad"
#endif

#define PLIST_HEAD                               \
  "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" \
  "<plist version=\"1.0\">\n"

__attribute__((section(".pelkin.launchd_plist"), used)) const char kVADHelperLaunchdPlist[] = PLIST_HEAD
    "<dict>\n"
    "\t<key>Label</key>\n\t<string>" PELKIN_HELPER_SERVICE
    "</string>\n"
    "\t<key>MachServices</key>\n\t<dict>\n\t\t<key>" PELKIN_HELPER_SERVICE
    "</key>\n\t\t<true/>\n\t</dict>\n"
    "</dict>\n"
    "</plist>\n";

// The authorized clients are the programs the built-in peer requirement admits.
__attribute__((section(".pelkin.info_plist"), used)) const char kVADHelperInfoPlist[] = PLIST_HEAD
    "<dict>\n"
    "\t<key>CFBundleIdentifier</key>\n\t<string>" PELKIN_HELPER_SERVICE
    "</string>\n"
    "\t<key>CFBundleInfoDictionaryVersion</key>\n\t<string>6.0</string>\n"
    "\t<key>CFBundleName</key>\n\t<string>PelkinESVadhelper</string>\n"
    "\t<key>CFBundleVersion</key>\n\t<string>1.1</string>\n"
    "\t<key>SMAuthorizedClients</key>\n\t<array>\n\t\t<string>executable " PELKIN_HELPER_DEFAULT_CLIENTS
    "</string>\n\t</array>\n"
    "</dict>\n"
    "</plist>\n";
