// Horizontal differencing (predictor 2) undone on 8-bit samples: each sample plus the same
// sample of the pixel before. The running sums stay in registers for the common strides, so
// a row costs about a cycle a byte rather than a store-to-load round trip.
#pragma once
#include <cstdint>

namespace quarvel {

// `values` samples of `samples` interleaved samples a pixel.
void QVTIFFUndoPredictor8(uint8_t* row, int64_t values, int32_t samples);

}  // namespace quarvel
