// Fuzzes the XML parser on any bytes, then the writers, copying and a second parse of what
// was written. Nothing may crash, leak, overflow or recurse without bound; the error buffer
// must stay terminated within its 260 bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "lib/core/LProcessInterface.h"
#include "lib/settings/LXMLElement.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  LProcessInterfaceVoid never;
  LXMLDocument document;
  char error[kLXMLBufferSize + 1];
  error[kLXMLBufferSize] = 0x5A;
  document.Parse(reinterpret_cast<const char*>(data), size, error, never);
  if (error[kLXMLBufferSize] != 0x5A || memchr(error, 0, kLXMLBufferSize) == nullptr) abort();

  LStringLongTemplate<char> formatted;
  document.Save(formatted);
  LStringLongTemplate<char> compact;
  for (const LXMLElement* top = document.GetFirstChild(); top != nullptr; top = top->GetNext()) {
    top->SaveToBufferNoFormatting(compact);
    top->SaveToBuffer(compact, -1);
  }

  LXMLDocument copy(document);
  LStringLongTemplate<char> copied;
  copy.Save(copied);
  if (!(copied == formatted)) abort();

  LXMLDocument reparsed;
  reparsed.Parse(formatted.GetString(), formatted.GetLength(), error, never);
  return 0;
}
