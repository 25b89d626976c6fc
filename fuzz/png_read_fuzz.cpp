// The PNG reader and the PNG content test on hostile bytes, under a low pixel limit.
// Input: a flags byte, then the data. flags: 1 preview, 2 native pixel formats.
#include <atomic>
#include <cstdint>
#include <cstdlib>

#include "formats/png/pngfilt.h"
#include "image/bitmap.h"
#include "io/detect.h"
#include "io/io_params.h"
#include "io/streams.h"
#include "platform/progress.h"
#include "platform/settings.h"

using namespace quarvel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  QVInitEngine();
  QVGlobalSettings().MaxImagePixels = int64_t{1} << 20;
  const uint8_t flags = data[0];
  TQVMemStream stream(data + 1, static_cast<int64_t>(size - 1));
  TQVBitmap bitmap;
  TIOParams params;
  params.SetIsNativePixelFormat((flags & 2) != 0);
  std::atomic<bool> aborting{false};
  TProgressRec progress = NullProgressRec(aborting, true);
  ReadPNGStream(stream, bitmap, params, progress, (flags & 1) != 0);
  if (!aborting.load() && !(flags & 1) && bitmap.IsEmpty()) std::abort();  // success means an image
  if (bitmap.HasAlphaChannel() &&
      (bitmap.AlphaChannel()->Width() != bitmap.Width() || bitmap.AlphaChannel()->Height() != bitmap.Height()))
    std::abort();
  if (params.ColorMapCount() > 256) std::abort();

  stream.Seek(0, soBeginning);
  (void)IsPNGStream(stream);
  if (stream.Position() != 0) std::abort();
  return 0;
}
