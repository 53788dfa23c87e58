// The application icon as ARGB32 pixels in network byte order, one image
// per size, generated at build time from resources/icon.
#pragma once

#include <cstddef>

namespace platform {

struct TrayIconPixels {
  int width;
  int height;
  const unsigned char* argb;  // width * height * 4 bytes, row by row
};

extern const TrayIconPixels kTrayIconPixels[];
extern const std::size_t kTrayIconPixelsCount;

}  // namespace platform
