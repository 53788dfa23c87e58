// The six libusbmuxd calls the USB link makes, reached through a table so
// that tests can hand in a fake usbmuxd.
#pragma once

#include <usbmuxd.h>

struct UsbMuxApi {
  decltype(&::usbmuxd_get_device_list) usbmuxd_get_device_list;
  decltype(&::usbmuxd_device_list_free) usbmuxd_device_list_free;
  decltype(&::usbmuxd_connect) usbmuxd_connect;
  decltype(&::usbmuxd_send) usbmuxd_send;
  decltype(&::usbmuxd_recv_timeout) usbmuxd_recv_timeout;
  decltype(&::usbmuxd_disconnect) usbmuxd_disconnect;
};

// The real library.
const UsbMuxApi& SystemUsbMuxApi();
