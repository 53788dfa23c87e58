// The usbmuxd client until the one over TCP 127.0.0.1:27015 is in: no service, so no devices and
// no streams. The USB link then keeps polling, as it does on a machine without the device service.
#include <usbmuxd.h>

#include <cerrno>

extern "C" {

int usbmuxd_get_device_list(usbmuxd_device_info_t** device_list) {
  if (device_list) *device_list = nullptr;
  return -ECONNREFUSED;
}

int usbmuxd_device_list_free(usbmuxd_device_info_t** device_list) {
  if (device_list) *device_list = nullptr;
  return 0;
}

int usbmuxd_connect(const uint32_t, const unsigned short) { return -ECONNREFUSED; }
int usbmuxd_disconnect(int) { return -EINVAL; }
int usbmuxd_send(int, const char*, uint32_t, uint32_t* sent_bytes) {
  if (sent_bytes) *sent_bytes = 0;
  return -EBADF;
}
int usbmuxd_recv_timeout(int, char*, uint32_t, uint32_t* recv_bytes, unsigned int) {
  if (recv_bytes) *recv_bytes = 0;
  return -EBADF;
}

}  // extern "C"
