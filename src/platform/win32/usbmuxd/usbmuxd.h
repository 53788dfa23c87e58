/* The part of libusbmuxd's client interface that the USB link uses, for the Windows build, where
   libusbmuxd itself is not available: the same types and the six calls, with the same meaning. */
#ifndef USBMUXD_H
#define USBMUXD_H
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

/* The devices usbmuxd knows, as an array ended by an entry with handle 0; the count, or a negative
   errno value when usbmuxd cannot be reached. */
int usbmuxd_get_device_list(usbmuxd_device_info_t** device_list);
int usbmuxd_device_list_free(usbmuxd_device_info_t** device_list);
/* A stream to the device's TCP port: a socket, or a negative errno value. */
int usbmuxd_connect(const uint32_t handle, const unsigned short tcp_port);
int usbmuxd_disconnect(int sfd);
int usbmuxd_send(int sfd, const char* data, uint32_t len, uint32_t* sent_bytes);
int usbmuxd_recv_timeout(int sfd, char* data, uint32_t len, uint32_t* recv_bytes, unsigned int timeout);

#ifdef __cplusplus
}
#endif

#endif
