/*
 * Builds one shared table of the real stream calls on first use.
 */
#include "usb/UsbMuxApi.h"

const UsbMuxApi& SystemUsbMuxApi() {
  // Filled by position, so keep the order of the struct's fields.
  static const UsbMuxApi api{
      &::usbmuxd_get_device_list,
      &::usbmuxd_device_list_free,
      &::usbmuxd_connect,
      &::usbmuxd_send,
      &::usbmuxd_recv_timeout,
      &::usbmuxd_disconnect,
      platform::StreamSendWithoutWaiting(),
  };
  return api;
}
