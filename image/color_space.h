// Row layouts the colour-space row converter and the colour profiles understand.
#pragma once
#include <cstdint>

namespace quarvel {

// The underlying type matches the forward declaration in platform/settings.h.
enum TQVColorSpace : int32_t {
  qvcmsRGB = 0,       // 3 bytes: R, G, B
  qvcmsBGR = 1,       // 3 bytes: a TRGB
  qvcmsCMYK = 2,      // 4 bytes: a TCMYK (stored inverted)
  qvcmsCMYK6 = 3,     // 6 bytes: c, m, y, k in ink form, then two ignored bytes
  qvcmsCIELab = 4,    // 3 bytes: a TCIELab
  qvcmsGray8 = 5,     // 1 byte
  qvcmsRGB48 = 6,     // 6 bytes: R, G, B little-endian words
  qvcmsRGB48_SE = 7,  // 6 bytes: R, G, B big-endian words
  qvcmsYCBCR = 8,     // 3 bytes: Y, Cb, Cr
};
constexpr int32_t kQVColorSpaceCount = 9;

// Bytes of one pixel in the layout; 0 for a value outside the enumeration.
constexpr int32_t QVColorSpaceBytes(TQVColorSpace cs) {
  constexpr int32_t bytes[kQVColorSpaceCount] = {3, 3, 4, 6, 3, 1, 6, 6, 3};
  return cs >= 0 && cs < kQVColorSpaceCount ? bytes[cs] : 0;
}

}  // namespace quarvel
