// The record travels in the lParam of a message of the window's own queue
// (MessageQueue.cpp), served by the window thread's poll loop.
#include "platform/PostedRecord.h"

namespace platform {

bool PostRecordAddress(WindowHandle window, std::uint32_t message, void* record) {
  return PostWindowMessage(window, message, 0, reinterpret_cast<LPARAM>(record));
}

void* RecordAddress(LPARAM lParam) { return reinterpret_cast<void*>(lParam); }

}  // namespace platform
