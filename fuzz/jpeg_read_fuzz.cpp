// ReadJpegStream on hostile bytes, under a low pixel limit, plus the content test and the
// length scanner. Input: a flags byte, a row-limit byte, a little-endian 16-bit split point,
// then the data; with a table stream, the bytes before the split are the tables.
// flags: 1 preview, 2 raw, 4 native format, 8 invert CMYK, 16 table stream,
// 32 and 64 the reduction (full, 1/2, 1/4, 1/8), 128 the EXIF-thumbnail mode.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>

#include "formats/jpeg/jpegfilt.h"
#include "image/bitmap.h"
#include "io/detect.h"
#include "io/io_params.h"
#include "io/streams.h"
#include "platform/progress.h"
#include "platform/settings.h"

using namespace quarvel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  QVInitEngine();
  // Far below the fuzzer's memory cap: 3 MiB of pixels, and the library's budget with it.
  QVGlobalSettings().MaxImagePixels = int64_t{1} << 20;
  const uint8_t flags = data[0];
  const int32_t maxRows = data[1] == 0 ? -1 : data[1];
  const int64_t n = static_cast<int64_t>(size - 4);
  const uint8_t* bytes = data + 4;
  const int64_t split = (flags & 16) ? std::min<int64_t>(data[2] | (data[3] << 8), n) : 0;

  TQVMemStream tables(bytes, split);
  TQVMemStream stream(bytes + split, n - split);
  TQVBitmap bitmap;
  TIOParams params;
  constexpr uint8_t scales[] = {ioJPEG_FULLSIZE, ioJPEG_HALF, ioJPEG_QUARTER, ioJPEG_EIGHTH};
  params.SetJPEG_Scale(scales[(flags >> 5) & 3]);
  params.SetJPEG_GetExifThumbnail((flags & 128) != 0);
  std::atomic<bool> aborting{false};
  TProgressRec progress = NullProgressRec(aborting, true);
  try {
    const int32_t rows = ReadJpegStream(stream, (flags & 16) ? &tables : nullptr, bitmap, params, progress,
                                        (flags & 1) != 0, (flags & 2) != 0, true, (flags & 8) != 0, true, true,
                                        maxRows, (flags & 4) != 0);
    if (rows < 0 || rows > bitmap.Height()) std::abort();
    // Every delivered row is there to read.
    for (int32_t y = 0; y < rows; ++y)
      if (!bitmap.ScanLine(y)) std::abort();
  } catch (const EQVJpegException&) {
    // Only a rejected table stream may raise, and only with the abort flag set.
    if (!(flags & 16) || !aborting.load()) std::abort();
  }

  TQVMemStream whole(data, static_cast<int64_t>(size));
  whole.Seek(data[1] % size, soBeginning);
  const int64_t start = whole.Position();
  const int64_t soi = JpegTryStream(whole, true);
  if (whole.Position() != start || soi < -1 || soi >= static_cast<int64_t>(size)) std::abort();
  const int64_t length = QVGetJpegLength(whole);
  if (whole.Position() != start || length < -1 || start + length > static_cast<int64_t>(size)) std::abort();
  return 0;
}
