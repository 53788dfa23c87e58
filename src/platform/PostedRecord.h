// A heap record handed to the window thread inside a posted message. This is
// the one place where a record's address becomes a message argument and
// back; everything above posts and takes an owned record.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/MessageWindow.h"

namespace platform {

// Posts `message` carrying the record's address (bounded like every post;
// may fail). False: nothing was posted and the record is still the caller's.
bool PostRecordAddress(WindowHandle window, std::uint32_t message, void* record);

// The address that a message posted by PostRecordAddress carries.
void* RecordAddress(LPARAM lParam);

// Hands the record to the window thread. It is released only when the post
// succeeded; otherwise it stays with `record`, whose owner destroys it.
template <class Record>
bool PostOwnedRecord(WindowHandle window, std::uint32_t message, std::unique_ptr<Record>& record) {
  if (!PostRecordAddress(window, message, record.get())) return false;
  record.release();
  return true;
}

// Takes back ownership of the record that a PostOwnedRecord of the same
// Record type carried; window thread.
template <class Record>
std::unique_ptr<Record> TakeOwnedRecord(LPARAM lParam) {
  return std::unique_ptr<Record>(static_cast<Record*>(RecordAddress(lParam)));
}

}  // namespace platform
