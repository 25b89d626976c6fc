// DCX on hostile bytes under a low pixel limit: the content test and the page count, the
// first pages read, and a tiny page inserted into a copy of the input. Input: an options
// byte (its low two bits: the insert position), then the file.
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "formats/pcx/pcxfilt.h"
#include "image/bitmap.h"
#include "io/detect.h"
#include "io/io_params.h"
#include "io/streams.h"
#include "platform/progress.h"
#include "platform/settings.h"
#include "platform/stream.h"

using namespace quarvel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  QVInitEngine();
  QVGlobalSettings().MaxImagePixels = int64_t{1} << 20;
  const int64_t length = static_cast<int64_t>(size - 1);
  TQVMemStream stream(data + 1, length);
  const bool isDCX = QVDCXTryStream(stream);
  const int32_t pages = QVDCXCountStream(stream);
  if (stream.Position() != 0 || pages < 0 || pages > kDCXMaxPages) std::abort();
  for (int32_t page = 0; page < 3 && page < pages; ++page) {
    stream.SetPosition(0);
    TQVBitmap bitmap;
    TIOParams params;
    params.SetDCX_ImageIndex(page);
    std::atomic<bool> aborting{false};
    TProgressRec progress = NullProgressRec(aborting, true);
    QVDCXReadStream(stream, &bitmap, params, progress, false);
    if (!aborting.load() && params.ImageCount() != pages) std::abort();
  }

  TQVMemoryStream copy;
  copy.WriteBuffer(data + 1, length);
  copy.SetPosition(0);
  TQVBitmap tiny(3, 2, qv24RGB);
  TIOParams params;
  params.SetDCX_ImageIndex(data[0] & 3);
  std::atomic<bool> aborting{false};
  TProgressRec progress = NullProgressRec(aborting, true);
  const int32_t after = QVDCXInsertStream(copy, tiny, params, progress);
  // A refused insert leaves the bytes as they were; an accepted one adds exactly one page.
  if (after == 0) {
    if (copy.Size() != length || std::memcmp(copy.Memory(), data + 1, static_cast<size_t>(length)) != 0) std::abort();
  } else {
    if (!isDCX) std::abort();
    copy.SetPosition(0);
    if (QVDCXCountStream(copy) != after || after != pages + 1) std::abort();
  }
  return 0;
}
