// Colour arithmetic: single-pixel conversions, the format-independent pixel codec used by
// TQVBitmap::Pixels, and the row-by-row format conversion behind CopyAndConvertFormat.
#pragma once
#include <cstdint>

#include "image/pixel_types.h"

namespace quarvel {

class TQVBitmap;

// gray8 with the global coefficients.
int32_t QVGray8(TRGB c);

TCMYK QVRGB2CMYK(TRGB rgb);
TRGB QVCMYK2RGB(TCMYK cmyk);
TCIELab QVRGB2CIELAB(TRGB rgb);
TRGB QVCIELAB2RGB(TCIELab lab);

// Pixel x of a row of the given format, as the bitmap's Pixels property reads and writes it.
TRGB QVReadPixelRGB(TQVPixelFormat format, const uint8_t* row, int32_t x, const TRGB* palette, int32_t paletteLen);
void QVWritePixelRGB(TQVPixelFormat format, uint8_t* row, int32_t x, TRGB value);

// Fills `dest` (allocated, same size, another format) from `source` row by row.
// May convert `source` in place to qv24RGB first for pairs without a direct rule.
void QVConvertBitmapRows(TQVBitmap& source, TQVBitmap& dest);

}  // namespace quarvel
