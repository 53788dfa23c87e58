/* The part of the usbmuxd client interface the USB link uses, for Windows,
   where the usbmuxd service listens on TCP 127.0.0.1:27015. The declarations
   match libusbmuxd's, so the core's call table is the same on every system. */
#ifndef QUORVANE_USBMUXD_H
#define QUORVANE_USBMUXD_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum usbmux_connection_type { CONNECTION_TYPE_USB = 1, CONNECTION_TYPE_NETWORK };

typedef struct {
  uint32_t handle;
  uint32_t product_id;
  char udid[44];
  enum usbmux_connection_type conn_type;
  char conn_data[200];
} usbmuxd_device_info_t;

/* Fills a list ended by an entry with handle 0; the number of devices, or a
   negative errno value when usbmuxd cannot be asked (the list is then null). */
int usbmuxd_get_device_list(usbmuxd_device_info_t** device_list);
int usbmuxd_device_list_free(usbmuxd_device_info_t** device_list);

/* A socket carrying the stream to `tcp_port` on the device, or a negative errno value. */
int usbmuxd_connect(const uint32_t handle, const unsigned short tcp_port);
int usbmuxd_disconnect(int sfd);

/* 0 and the count sent, or a negative errno value; -EAGAIN while the device takes nothing. */
int usbmuxd_send(int sfd, const char* data, uint32_t len, uint32_t* sent_bytes);
/* 0 and the count received; -ETIMEDOUT when nothing came within `timeout` ms;
   another negative errno value when the stream has ended. */
int usbmuxd_recv_timeout(int sfd, char* data, uint32_t len, uint32_t* recv_bytes, unsigned int timeout);

#ifdef __cplusplus
}
#endif

#endif
