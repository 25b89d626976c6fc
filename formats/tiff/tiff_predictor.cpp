/*
 * Undoes horizontal differencing in place, one sample plus the same sample of the pixel before,
 * modulo 256; strides 1, 3 and 4 carry the running sums in locals.
 */
#include "formats/tiff/tiff_predictor.h"

namespace quarvel {

void QVTIFFUndoPredictor8(uint8_t* row, int64_t values, int32_t samples) {
  // The first pixel is stored as is, so a row of one pixel or less is already done.
  if (values <= samples) return;
  if (samples == 1) {
    uint8_t a = row[0];
    // Example: bytes 10, 5, 250 become 10, 15, 9, since 15 + 250 = 265 wraps to 9.
    for (int64_t k = 1; k < values; ++k) row[k] = a = static_cast<uint8_t>(a + row[k]);
    return;
  }
  if (samples == 3) {
    uint8_t a = row[0], b = row[1], c = row[2];
    int64_t k = 3;
    for (; k + 3 <= values; k += 3) {
      row[k] = a = static_cast<uint8_t>(a + row[k]);
      row[k + 1] = b = static_cast<uint8_t>(b + row[k + 1]);
      row[k + 2] = c = static_cast<uint8_t>(c + row[k + 2]);
    }
    // A partial last pixel, when values is not a multiple of 3, still adds the sample three back.
    for (; k < values; ++k) row[k] = static_cast<uint8_t>(row[k] + row[k - 3]);
    return;
  }
  if (samples == 4) {
    uint8_t a = row[0], b = row[1], c = row[2], d = row[3];
    int64_t k = 4;
    for (; k + 4 <= values; k += 4) {
      row[k] = a = static_cast<uint8_t>(a + row[k]);
      row[k + 1] = b = static_cast<uint8_t>(b + row[k + 1]);
      row[k + 2] = c = static_cast<uint8_t>(c + row[k + 2]);
      row[k + 3] = d = static_cast<uint8_t>(d + row[k + 3]);
    }
    for (; k < values; ++k) row[k] = static_cast<uint8_t>(row[k] + row[k - 4]);
    return;
  }
  for (int64_t k = samples; k < values; ++k) row[k] = static_cast<uint8_t>(row[k] + row[k - samples]);
}

}  // namespace quarvel
