// The description of a 32-bit top-down device-independent bitmap: what the
// thumbnail provider makes and what its hosts read back with GetDIBits.
// Windows only.
#pragma once

#include <windows.h>

#include <cstdint>

namespace tamsorel {

inline BITMAPINFO TopDown32BitInfo(uint32_t width, uint32_t height) {
  BITMAPINFO info = {};
  info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info.bmiHeader.biWidth = static_cast<LONG>(width);
  info.bmiHeader.biHeight = -static_cast<LONG>(height);
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  return info;
}

}  // namespace tamsorel
