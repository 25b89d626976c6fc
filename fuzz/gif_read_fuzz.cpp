// The GIF codec on hostile bytes under a low pixel limit: the frame reader, the composed
// load of the single-image reader and of a page loop, the LZW decoder alone, and the
// editors. Input: a flags byte, a frame-index byte, then the file.
// flags: 1 preview, 2 raw frame, 4 native format, 8 ignore alpha, 16 the LZW decoder alone
// (width and height 1..64 from the index byte, interlaced by flag 4), 32 the editors.
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "formats/gif/giffilter.h"
#include "image/bitmap.h"
#include "io/io_params.h"
#include "io/registry.h"
#include "io/streams.h"
#include "platform/progress.h"
#include "platform/settings.h"
#include "platform/stream.h"

using namespace quarvel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  QVInitEngine();
  QVGlobalSettings().MaxImagePixels = int64_t{1} << 20;
  const uint8_t flags = data[0];
  const int32_t index = data[1] & 15;
  const uint8_t* bytes = data + 2;
  const int64_t n = static_cast<int64_t>(size - 2);
  std::atomic<bool> aborting{false};
  TProgressRec progress = NullProgressRec(aborting, true);

  if (flags & 16) {
    const int32_t w = 1 + (data[1] & 63), h = 1 + (data[1] >> 2);
    std::vector<uint8_t> pixels(static_cast<size_t>(w * h));
    TQVMemStream s(bytes, n);
    const bool ok = GIFLZWDecompress(&s, h, w, (flags & 4) != 0, pixels.data());
    if (!ok && s.Position() != 0) std::abort();
    return 0;
  }

  {
    TQVMemStream s(bytes, n);
    TQVBitmap bitmap;
    TIOParams params;
    params.SetGIF_ImageIndex(index);
    params.SetIsNativePixelFormat((flags & 4) != 0);
    std::unique_ptr<TQVMask> alpha;
    int32_t numi = 0;
    ReadGIFStream(s, &bitmap, numi, params, progress, (flags & 1) != 0, alpha, (flags & 8) != 0);
    if (alpha && (alpha->Width() != bitmap.Width() || alpha->Height() != bitmap.Height())) std::abort();
  }
  {
    aborting = false;
    TQVMemStream s(bytes, n);
    TQVBitmap bitmap;
    TIOParams params;
    params.SetGIF_ImageIndex(index);
    params.SetGIF_RAWLoad((flags & 2) != 0);
    GIFReadFunction(s, bitmap, params, progress, (flags & 1) != 0);
  }
  if (const TQVPageFunctions* pages = QVFormatPages(ioGIF)) {
    // All frames through the composition, as the multi-image controller reads them.
    TQVMemStream s(bytes, n);
    const std::shared_ptr<void> session = pages->BeginPages ? pages->BeginPages(s) : nullptr;
    for (int32_t i = 0; i < 64; ++i) {
      aborting = false;
      TQVBitmap bitmap;
      TIOParams params;
      params.SetImageIndex(i);
      std::unique_ptr<TQVMask> alpha;
      int32_t count = 0;
      s.SetPosition(0);
      pages->ReadPage(s, &bitmap, params, progress, false, true, false, count, alpha);
      if (aborting || i + 1 >= count) break;
    }
  }
  if (flags & 32) {
    const std::vector<uint8_t> file(bytes, bytes + n);
    std::vector<uint8_t> out;
    GIFDeleteFrameBytes(file, index, out);
    out.clear();
    GIFMakeAnimateBytes(file, index, index, index, out);
    TQVBitmap small(3, 2, qv24RGB);
    TIOParams params;
    params.SetGIF_ImageIndex(index);
    params.SetBitsPerSample(1 + (index & 7));
    aborting = false;
    out.clear();
    GIFInsertFrameBytes(file, small, params, progress, out);
  }
  GIFFrameCount(*std::make_unique<TQVMemStream>(bytes, n));
  return 0;
}
