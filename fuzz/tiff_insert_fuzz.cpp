// TIFFWriteStream inserting a 2 x 2 page into hostile bytes held in a memory stream: it must
// end, leave the bytes untouched when it refuses, and otherwise leave a chain the decoder
// counts as the writer said. The first byte picks the slot (-32..31), the pixel format and
// the compression.
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>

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
  const uint8_t options = data[0];
  const int64_t length = static_cast<int64_t>(size - 1);
  TQVMemoryStream stream;
  stream.Write(data + 1, length);
  stream.Seek(0, soBeginning);
  const bool rgb = (options & 1) != 0;
  TQVBitmap page(2, 2, rgb ? qv24RGB : qv8g);
  page.Fill(77);
  TIOParams params;
  params.SetBitsPerSample(8);
  params.SetSamplesPerPixel(rgb ? 3 : 1);
  params.SetTIFF_PhotometInterpret(rgb ? ioTIFF_RGB : ioTIFF_BLACKISZERO);
  params.SetTIFF_Compression((options & 2) ? ioTIFF_PACKBITS : ioTIFF_UNCOMPRESSED);
  params.SetTIFF_ImageIndex(static_cast<int8_t>(options) >> 2);
  std::atomic<bool> aborting{false};
  TProgressRec progress = NullProgressRec(aborting, true);
  const int32_t pages = TIFFWriteStream(stream, true, &page, params, progress);
  if (pages == 0) {
    if (!aborting.load() || stream.Size() != length || (length > 0 && std::memcmp(stream.Memory(), data + 1, size - 1) != 0))
      std::abort();
    return 0;
  }
  if (aborting.load() || pages < 1) std::abort();
  stream.Seek(0, soBeginning);
  if (TIFFEnumImages(stream) != pages) std::abort();
  return 0;
}
