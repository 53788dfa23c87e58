// The record travels in the lParam of PostMessageA, through
// PostWindowMessage, which keeps the posted-message bound.
#include "platform/PostedRecord.h"

namespace platform {

bool PostRecordAddress(WindowHandle window, std::uint32_t message, void* record) {
  return PostWindowMessage(window, message, 0, reinterpret_cast<LPARAM>(record));
}

void* RecordAddress(LPARAM lParam) { return reinterpret_cast<void*>(lParam); }

}  // namespace platform
