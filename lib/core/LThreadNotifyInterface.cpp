/*
 * Calls made on the worker become numbered notifications, and EvQueuedNotifyData turns each number
 * back into the matching call on pTarget. Error text and percent travel inside the notification.
 * Status text stays behind in arStatus, which both threads reach under mtxStatus.
 */
#include "lib/core/LThreadNotifyInterface.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

namespace {

// Copies at most size - 1 bytes, never ending inside a UTF-8 sequence.
void CopyLine(char* out, size_t size, const char* text) {
  size_t length = text != nullptr ? std::strlen(text) : 0;
  if (length > size - 1) {
    // text[length] is the first byte left out. If it continues a character, the cut moves back to
    // that character's start: with size 260 and a two-byte character at 258 and 259, length goes
    // from 259 to 258.
    length = size - 1;
    while (length > 0 && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80) --length;
  }
  if (length > 0) std::memcpy(out, text, length);
  out[length] = 0;
}

}  // namespace

LThreadNotifyInterface::LThreadNotifyInterface(LProcessInterface* target) : pTarget(target), lsSender(this) {}

LThreadNotifyInterface::~LThreadNotifyInterface() {
  StopThreadAndWait();
  QueuedNotifyDataHandlerDestroy();
  // The mutex goes last, because both the body and a delivery lock it.
  pthread_mutex_destroy(&mtxStatus);
}

void LThreadNotifyInterface::SetError(const char* text) {
  if (text == nullptr) text = "";
  // Counting the zero gives even an empty text length 1, which passes the length check on
  // delivery.
  lsSender.NotifyData(kLNotifyError, text, static_cast<unsigned long>(std::strlen(text) + 1));
}

void LThreadNotifyInterface::SetStatus(const char* text, int line) {
  if (line != 0 && line != 1) return;
  pthread_mutex_lock(&mtxStatus);
  CopyLine(arStatus[line], kLStatusLineSize, text);
  pthread_mutex_unlock(&mtxStatus);
  // Posted after the text is stored, so the delivery finds this text or a later one.
  lsSender.NotifyData(line == 0 ? kLNotifyStatus0 : kLNotifyStatus1);
}

void LThreadNotifyInterface::SetProgress(double fraction) {
  // A negative or NaN fraction would reach the target as a huge unsigned number.
  if (!(fraction >= 0.0)) fraction = 0.0;
  if (fraction > 1.0) fraction = 1.0;
  // The fraction of a percent is dropped: 0.505 becomes 50 and arrives as 0.5.
  const auto percent = static_cast<int32_t>(fraction * 100.0);
  lsSender.NotifyData(kLNotifyProgress, static_cast<int64_t>(percent));
}

void LThreadNotifyInterface::EvQueuedNotifyData(unsigned int code, const void* data, unsigned long length) {
  if (pTarget == nullptr) return;
  switch (code) {
    case kLNotifyError:
      if (data != nullptr && length > 0) {
        // The payload carries its zero; a copy that ends in one whatever arrived.
        std::string text(static_cast<const char*>(data), length);
        pTarget->SetError(text.c_str());
      }
      break;
    case kLNotifyStatus0:
    case kLNotifyStatus1: {
      char line[kLStatusLineSize];
      pthread_mutex_lock(&mtxStatus);
      // Copied out so that the target runs without the mutex held.
      std::memcpy(line, arStatus[code - kLNotifyStatus0], sizeof line);
      pthread_mutex_unlock(&mtxStatus);
      pTarget->SetStatus(line, static_cast<int>(code - kLNotifyStatus0));
      break;
    }
    case kLNotifyProgress:
      pTarget->SetProgress(static_cast<double>(static_cast<uint64_t>(length)) * 0.01);
      break;
    case kLNotifyIndeterminateOn:
      pTarget->SetProgressIndeterminateOn();
      break;
    case kLNotifyIndeterminateOff:
      pTarget->SetProgressIndeterminateOff();
      break;
    default:
      break;  // unknown codes are ignored
  }
}
