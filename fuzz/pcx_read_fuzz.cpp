// ReadPcxStream on hostile bytes under a low pixel limit, fsDim the input's size. Input: an
// options byte (1: parameters only), then the file.
#include <atomic>
#include <cstdint>
#include <cstdlib>

#include "formats/pcx/pcxfilt.h"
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
  const bool preview = (data[0] & 1) != 0;
  const int64_t length = static_cast<int64_t>(size - 1);
  TQVMemStream stream(data + 1, length);
  TQVBitmap bitmap;
  TIOParams params;
  std::atomic<bool> aborting{false};
  TProgressRec progress = NullProgressRec(aborting, true);
  ReadPcxStream(stream, &bitmap, params, length, progress, preview);
  if (!preview && !aborting.load()) {
    // A decoded image is whole and has the size its parameters say.
    if (bitmap.IsEmpty() || bitmap.Width() != params.Width() || bitmap.Height() != params.Height()) std::abort();
  }
  return 0;
}
