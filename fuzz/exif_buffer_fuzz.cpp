// LoadEXIFFromStandardBuffer on hostile bytes (an APP1 payload: "Exif", two zero bytes, a
// TIFF), then the block rebuilt from what was read and read once more: every directory,
// maker note, comment and thumbnail path, with a low pixel limit. The header search and the
// TIFF-structured EXIF loader run on the same bytes.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "formats/tiff/tiffilt_exif.h"
#include "image/bitmap.h"
#include "io/io_params.h"
#include "io/streams.h"
#include "platform/settings.h"

using namespace quarvel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  QVInitEngine();
  QVGlobalSettings().MaxImagePixels = 1 << 16;
  {
    TQVMemStream whole(data, static_cast<int64_t>(size));
    const int64_t at = QVSearchEXIFInfo(whole);
    if (at < -1 || at >= static_cast<int64_t>(size) || whole.Position() != 0) std::abort();
    if (size > 6) {
      TQVMemStream tiff(data + 6, static_cast<int64_t>(size - 6));
      TIOParams loaded;
      QVLoadEXIFFromTIFF(tiff, loaded, true);
    }
  }
  TIOParams params;
  if (!LoadEXIFFromStandardBuffer(data, static_cast<int64_t>(size), params)) return 0;
  // A thumbnail is never larger than 400 x 400, whatever the block claims.
  if (const TQVBitmap* thumb = params.EXIF_Bitmap())
    if (thumb->Width() > 400 || thumb->Height() > 400) std::abort();
  std::vector<uint8_t> again;
  if (!SaveEXIFToStandardBuffer(params, again, true)) return 0;
  TIOParams back;
  if (!LoadEXIFFromStandardBuffer(again.data(), static_cast<int64_t>(again.size()), back)) std::abort();
  return 0;
}
