#include "formats/tiff/tiff_predictor.h"

namespace quarvel {

namespace {
template <int N>
void Accumulate(uint8_t* p, int64_t values) {
  uint8_t sum[N];
  for (int s = 0; s < N; ++s) sum[s] = p[s];
  int64_t k = N;
  for (; k + N <= values; k += N)
    for (int s = 0; s < N; ++s) p[k + s] = sum[s] = static_cast<uint8_t>(sum[s] + p[k + s]);
  for (int s = 0; k < values; ++k, ++s) p[k] = static_cast<uint8_t>(sum[s] + p[k]);
}
}  // namespace

void QVTIFFUndoPredictor8(uint8_t* row, int64_t values, int32_t samples) {
  if (values <= samples) return;
  switch (samples) {
    case 1: Accumulate<1>(row, values); return;
    case 2: Accumulate<2>(row, values); return;
    case 3: Accumulate<3>(row, values); return;
    case 4: Accumulate<4>(row, values); return;
    default:
      for (int64_t k = samples; k < values; ++k) row[k] = static_cast<uint8_t>(row[k] + row[k - samples]);
  }
}

}  // namespace quarvel
