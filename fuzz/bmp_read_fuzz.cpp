// BMPReadStream on hostile bytes under a low pixel limit. Input: an options byte, then the
// file. options: 1 preview, 2 no file header (the data starts at the info header),
// 4 native pixel formats, 8 alpha ignored, 16 a block length from the second byte.
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "formats/bmp/bmpfilt.h"
#include "image/bitmap.h"
#include "io/io_params.h"
#include "io/streams.h"
#include "platform/progress.h"
#include "platform/settings.h"

using namespace quarvel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  QVInitEngine();
  QVGlobalSettings().MaxImagePixels = int64_t{1} << 20;
  const uint8_t options = data[0];
  TQVMemStream stream(data + 1, static_cast<int64_t>(size - 1));
  TQVBitmap bitmap;
  TIOParams params;
  params.SetIsNativePixelFormat((options & 4) != 0);
  std::atomic<bool> aborting{false};
  TProgressRec progress = NullProgressRec(aborting, true);
  std::unique_ptr<TQVMask> alpha;
  const int64_t blockDim = (options & 16) ? data[1] * 16 : 0;
  BMPReadStream(stream, &bitmap, blockDim, params, progress, (options & 1) != 0, (options & 2) != 0, alpha,
                (options & 8) != 0);
  if (!(options & 1) && !aborting.load()) {
    // A decoded image is whole: every row is there, and an alpha mask matches it.
    if (bitmap.IsEmpty()) std::abort();
    for (int32_t y = 0; y < bitmap.Height(); ++y)
      if (!bitmap.ScanLine(y)) std::abort();
    if (alpha && (alpha->Width() != bitmap.Width() || alpha->Height() != bitmap.Height())) std::abort();
  }
  return 0;
}
