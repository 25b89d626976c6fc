// The TIFF container on hostile bytes: the TIFF, DNG and HD Photo tests and the page
// counter (each must put the position back), and page deletion on a memory copy (the
// result, when pages are left, must count as many pages as it reports).
#include <cstdint>
#include <cstdlib>

#include "formats/tiff/tiffilt.h"
#include "io/streams.h"
#include "platform/settings.h"

using namespace quarvel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  QVInitEngine();
  QVGlobalSettings().UseRelativeStreams = (data[0] & 0x80) != 0;
  const int64_t n = static_cast<int64_t>(size - 1);
  const int64_t start = n > 0 ? (data[0] & 0x0F) % (n + 1) : 0;
  TQVMemStream view(data + 1, n);
  view.Seek(start, soBeginning);
  IsTIFFStream(view);
  IsDNGStream(view);
  IsHDPStream(view);
  const int32_t pages = TIFFEnumImages(view);
  if (view.Position() != start) std::abort();

  (void)pages;

  TQVMemoryStream copy;
  copy.Write(data + 1, n);
  copy.Seek(0, soBeginning);
  const int32_t before = TIFFEnumImages(copy);
  const int32_t drop[2] = {(data[0] >> 4) & 3, 5};
  const int32_t left = TIFFDeleteImStreamGroup(copy, drop, 2);
  if (left > before) std::abort();
  copy.Seek(0, soBeginning);
  if (left > 0 && TIFFEnumImages(copy) != left) std::abort();
  return 0;
}
