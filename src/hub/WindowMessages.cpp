/*
 * Posts a window message whose two parameters are both zero.
 */
#include "hub/WindowMessages.h"

bool PostNotification(platform::WindowHandle window, std::uint32_t message) {
  return platform::PostWindowMessage(window, message, 0, 0);
}
