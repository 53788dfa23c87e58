// The six libusbmuxd calls the USB link makes, reached through a table so
// that tests can hand in a fake usbmuxd, and a send on the same stream that
// never waits.
#pragma once

#include <usbmuxd.h>

#include "platform/StreamSend.h"

struct UsbMuxApi {
  decltype(&::usbmuxd_get_device_list) usbmuxd_get_device_list;
  decltype(&::usbmuxd_device_list_free) usbmuxd_device_list_free;
  decltype(&::usbmuxd_connect) usbmuxd_connect;
  decltype(&::usbmuxd_send) usbmuxd_send;
  decltype(&::usbmuxd_recv_timeout) usbmuxd_recv_timeout;
  decltype(&::usbmuxd_disconnect) usbmuxd_disconnect;
  // Not libusbmuxd's: writes what the stream takes at once (see
  // platform/StreamSend.h); null when frames must always wait for the worker.
  platform::SendWithoutWaitingFunction sendWithoutWaiting;
};

// The real library.
const UsbMuxApi& SystemUsbMuxApi();
