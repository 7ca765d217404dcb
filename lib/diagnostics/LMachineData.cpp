// The machine described in one query text for bug and crash reports.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "lib/core/LSystemMachine.h"
#include "lib/diagnostics/LBugReport.h"

namespace {
// Collects processor, memory and graphics details as "&name=value" text. The overloads that take a
// writer append plain text; those that take a char buffer build the same text locally and then
// percent-encode the whole of it. The crash form puts two heap figures in front and reuses the bug
// form for the rest.
constexpr size_t kWriterCapacity = kLBugReportTextSize - 1;
}

// Escapes other bytes as % and two hex digits: '&' becomes %26, a space %20, and a two-byte UTF-8
// letter two escapes. A null text gives an empty result.
void LDebugPercentEncode(const char* text, char* out, size_t capacity) {
  static const char kHex[] = "0123456789ABCDEF";
  LFixedLengthStringWriterTemplate<char> writer(out, capacity);
  // Unsigned, so that bytes from 0x80 up give a table index of 8 to 15 below and not a negative
  // one.
  for (const unsigned char* at = reinterpret_cast<const unsigned char*>(text != nullptr ? text : ""); *at != 0; ++at) {
    unsigned char c = *at;
    bool keep = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '!' || c == '-' ||
                c == '.' || c == '_' || c == '~';
    if (keep) {
      writer.PushChar(char(c));
    } else {
      // Byte by byte, as the writer drops what does not fit.
      writer.PushChar('%');
      writer.PushChar(kHex[c >> 4]);
      writer.PushChar(kHex[c & 15]);
    }
  }
  writer.Terminate();
}

// GPU entries follow each other without a separator, as in "GPU0:AGPU1:B". Text beyond the local
// buffer is cut off, which hits the GPU list first as it comes last.
void _LDebugAppendMachineData(LFixedLengthStringWriterTemplate<char>& out, unsigned long physicalMB, const char* cpu,
                              long cpuCount, const LStringListTemplate<char>& gpus) {
  std::string displays;
  for (size_t i = 0; i < gpus.GetCount(); ++i) {
    displays += "GPU" + std::to_string(i) + ":" + gpus.Get(i);
  }
  char text[kLBugReportTextSize];
  std::snprintf(text, sizeof text, "&memphys=%lu&cpu=%s (%ld CPUs)&disp=%s", physicalMB, cpu, cpuCount,
                displays.c_str());
  out.Append(text);
}

void LDebugGetMachineDataForBugReport(LFixedLengthStringWriterTemplate<char>& out) {
  char cpu[260];
  LMachineGetCPUDescription(cpu);
  LStringListTemplate<char> gpus;
  LMachineGetGPUDescriptions(gpus);
  // Bytes to whole megabytes: 17179869184 >> 20 is 16384. The processor count is of those
  // configured, not just those online.
  _LDebugAppendMachineData(out, (unsigned long)(LMemoryGetPhysicalMemorySize() >> 20), cpu,
                           sysconf(_SC_NPROCESSORS_CONF), gpus);
}

void LDebugGetMachineDataForBugReport(char* out) {
  char text[kLBugReportTextSize];
  LFixedLengthStringWriterTemplate<char> writer(text, kWriterCapacity);
  LDebugGetMachineDataForBugReport(writer);
  writer.Terminate();
  // The separators are encoded too, so the result starts "%26memphys%3D". Escapes take three
  // characters for one, so a long text may lose its end here.
  LDebugPercentEncode(text, out, kWriterCapacity);
}

void LDebugGetMachineDataForCrashReport(LFixedLengthStringWriterTemplate<char>& out, int freeHeapMB,
                                        int largestFreeMB) {
  // Two ints of at most 11 characters and 17 of names make 39, which fits.
  char figures[64];
  std::snprintf(figures, sizeof figures, "memfrhp=%d&memfrlg=%d", freeHeapMB, largestFreeMB);
  out.Append(figures);
  // The bug-report data begins with '&' too: the two parts meet at "&&".
  out.PushChar('&');
  LDebugGetMachineDataForBugReport(out);
}

void LDebugGetMachineDataForCrashReport(char* out, int freeHeapMB, int largestFreeMB) {
  char text[kLBugReportTextSize];
  LFixedLengthStringWriterTemplate<char> writer(text, kWriterCapacity);
  LDebugGetMachineDataForCrashReport(writer, freeHeapMB, largestFreeMB);
  writer.Terminate();
  LDebugPercentEncode(text, out, kWriterCapacity);
}
