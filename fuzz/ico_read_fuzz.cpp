// ICOReadStream and CURReadStream on hostile bytes under a low pixel limit, with the icon
// content tests and the frame counter. Input: an options byte, an entry index byte, then the
// file. options: 1 cursor, 2 preview, 4 native pixel formats, 8 alpha ignored, 16 the
// 256 x 256 check, 32 resource form (no directory).
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "formats/bmp/bmpfilt.h"
#include "image/bitmap.h"
#include "io/detect.h"
#include "io/io_params.h"
#include "io/streams.h"
#include "platform/errors.h"
#include "platform/progress.h"
#include "platform/settings.h"

using namespace quarvel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  QVInitEngine();
  QVGlobalSettings().MaxImagePixels = int64_t{1} << 20;
  const uint8_t options = data[0];
  TQVMemStream stream(data + 2, static_cast<int64_t>(size - 2));
  TQVBitmap bitmap;
  TIOParams params;
  params.SetIsNativePixelFormat((options & 4) != 0);
  params.SetIsResource((options & 32) != 0);
  params.SetImageIndex(data[1] % 8);
  std::atomic<bool> aborting{false};
  TProgressRec progress = NullProgressRec(aborting, true);
  std::unique_ptr<TQVMask> alpha;
  try {
    if (options & 1) CURReadStream(stream, &bitmap, params, (options & 2) != 0, progress, alpha, (options & 8) != 0);
    else ICOReadStream(stream, &bitmap, params, (options & 2) != 0, progress, alpha, (options & 8) != 0,
                       (options & 16) != 0);
  } catch (const EQVException&) {
    // Only the two documented exceptions, and only when they are asked for.
    if (!(options & (4 | 16))) std::abort();
  }
  if (alpha && !bitmap.IsEmpty() && (alpha->Width() != bitmap.Width() || alpha->Height() != bitmap.Height()))
    std::abort();

  TQVMemStream whole(data + 2, static_cast<int64_t>(size - 2));
  if (ICOTryStream(whole) || CURTryStream(whole)) {
    if (whole.Position() != 0) std::abort();
  }
  _EnumICOImStream(whole);
  if (whole.Position() != 0) std::abort();
  return 0;
}
