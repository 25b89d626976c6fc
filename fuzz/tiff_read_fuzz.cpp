// TIFFReadStream on hostile bytes held in a memory stream: pages 0 and 1, parameters only
// and full decodes, with a low pixel limit so no input can ask for a large bitmap. The
// first byte picks the options (native formats, orientation, one tile, a sub-IFD).
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "formats/tiff/tiffilt.h"
#include "image/bitmap.h"
#include "io/io_params.h"
#include "io/streams.h"
#include "platform/progress.h"
#include "platform/settings.h"

using namespace quarvel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  QVInitEngine();
  QVGlobalSettings().MaxImagePixels = 1 << 16;
  const uint8_t options = data[0];
  TQVMemStream stream(data + 1, static_cast<int64_t>(size - 1));
  for (int32_t page = 0; page < 2; ++page)
    for (bool preview : {true, false}) {
      TIOParams params;
      params.SetImageIndex(page);
      params.SetIsNativePixelFormat((options & 1) != 0);
      params.SetTIFF_EnableAdjustOrientation((options & 2) != 0);
      if (options & 4) params.SetTIFF_GetTile(options >> 5);
      if (options & 8) params.SetTIFF_SubIndex(0);
      TQVBitmap bitmap;
      std::unique_ptr<TQVMask> alpha;
      std::atomic<bool> aborting{false};
      TProgressRec progress = NullProgressRec(aborting, true);
      int32_t numi = 0;
      stream.Seek(0, soBeginning);
      TIFFReadStream(&bitmap, stream, numi, params, progress, preview, alpha, true, (options & 16) != 0, false, false,
                     nullptr);
      // A decoded page always fits the limit, and its alpha mask has its size.
      if (!preview && !aborting.load() && !bitmap.IsEmpty()) {
        if (int64_t{bitmap.Width()} * bitmap.Height() > QVGlobalSettings().MaxImagePixels) std::abort();
        if (alpha && (alpha->Width() != bitmap.Width() || alpha->Height() != bitmap.Height())) std::abort();
      }
    }
  return 0;
}
