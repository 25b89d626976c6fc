// Pieces the bitmap codec's units share; not for other units.
#pragma once
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "image/pixel_types.h"
#include "platform/byte_order.h"

namespace quarvel {

class TQVStream;
class TQVBitmap;
struct TProgressRec;

namespace bmpfilt {

// Bytes of one stored row: 4-byte aligned.
inline int64_t Stride(int64_t width, int32_t bits) { return ((width * bits + 31) / 32) * 4; }

// Resolution: pels per metre to dots per inch and back, rounded half to even.
inline int32_t PelsToDpi(int32_t pels) {
  return static_cast<int32_t>(std::nearbyint(static_cast<long double>(pels) / 100.0L * 2.54L));
}
inline int32_t DpiToPels(int32_t dpi) {
  const long double v = std::nearbyint(static_cast<long double>(dpi) / 2.54L * 100.0L);
  return v > 2147483647.0L ? 2147483647 : v < -2147483647.0L ? -2147483647 : static_cast<int32_t>(v);
}

// A palette that every index of a byte may look up: entries the file did not give are black.
using TPalette256 = std::array<TRGB, 256>;

// Writes and reports a short write (with the system's reason) through the abort flag; the
// writer goes on and the caller checks the flag where it matters.
void SafeStreamWrite(TQVStream& stream, TProgressRec& progress, const void* buffer, int64_t count,
                     const char* module = "BMP");

}  // namespace bmpfilt
}  // namespace quarvel
