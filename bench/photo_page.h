// A photo-like page for the JPEG benchmarks: gradients, edges and noise, so the entropy coder
// has real work. `shift` moves the gradients, so the pages of a document differ.
#pragma once
#include <cstdint>

#include "image/bitmap.h"

namespace quarvel {

inline void QVFillPhotoPage(TQVBitmap& b, uint32_t seed, int32_t shift = 0) {
  const int32_t width = b.Width(), height = b.Height();
  uint32_t s = seed;
  for (int32_t y = 0; y < height; ++y) {
    uint8_t* row = b.ScanLine(y);
    for (int32_t x = 0; x < width; ++x) {
      s = s * 1664525u + 1013904223u;
      const int32_t noise = static_cast<int32_t>((s >> 24) & 7) - 4;
      const bool edge = ((x / 97) + (y / 61)) % 2 == 0;
      row[3 * x + 0] = static_cast<uint8_t>(((x + y + shift) / 23) % 256 + noise);
      row[3 * x + 1] = static_cast<uint8_t>((y * 255) / height + (edge ? 30 : 0) + noise);
      row[3 * x + 2] = static_cast<uint8_t>(((x + shift) * 255) / width + noise);
    }
  }
}

}  // namespace quarvel
