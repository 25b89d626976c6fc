// A bitmap's rows as palette indices, for the writers of palette-based files (BMP and icons
// at 4 and 8 bits; any codec that stores up to 8 bits of index a pixel): palette images whose
// indices fit the layout keep them, gray images at 8 bits are their own ramp, everything else
// goes through the colour quantizer.
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "image/pixel_types.h"

namespace quarvel {

class TQVBitmap;

class TQVIndexedRows {
 public:
  virtual ~TQVIndexedRows() = default;
  // As many entries as the layout holds (2^bits).
  std::vector<TRGB> Palette;
  TQVBitmap* Source = nullptr;
  // Fills `indices` (one byte a pixel, width bytes) for bitmap row `row`.
  virtual void Row(int32_t row, uint8_t* indices) = 0;
};

// `bits`: 1 to 8. `reserveBlack`: index 0 is black and the quantizer's colours follow it (for
// writers that give index 0 to transparent pixels). nullptr when a copy cannot be allocated.
std::unique_ptr<TQVIndexedRows> QVMakeIndexedRows(TQVBitmap& bitmap, int32_t bits, bool reserveBlack);

}  // namespace quarvel
