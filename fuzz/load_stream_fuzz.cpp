// The single-image controller's stream load on hostile bytes: detection, then whichever
// reader the bytes name, under a low pixel limit. Input: an option byte (bit 0 stream
// headers, bit 1 resolution squaring), then the stream.
#include <cstdint>
#include <cstdlib>

#include "image/bitmap.h"
#include "io/quarvel_io.h"
#include "io/streams.h"
#include "platform/settings.h"

using namespace quarvel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  QVInitEngine();
  // Far below the fuzzer's memory cap, squaring included.
  QVGlobalSettings().MaxImagePixels = int64_t{1} << 20;
  TQVMemStream stream(data + 1, static_cast<int64_t>(size - 1));
  TQuarvelIO io;
  io.SetStreamHeaders((data[0] & 1) != 0);
  io.SetAutoAdjustDPI((data[0] & 2) != 0);
  int32_t finishes = 0;
  io.SetOnFinishWork([&](void*) { ++finishes; });
  const bool ok = io.LoadFromStream(stream, ioUnknown);
  // A success leaves pixels, and a header never moves the stream past its end.
  if (ok && io.QVBitmap()->IsEmpty()) std::abort();
  if (stream.Position() < 0 || stream.Position() > stream.Size()) std::abort();
  if (finishes > 1) std::abort();
  TQVBitmap& b = *io.QVBitmap();
  if (ok && int64_t{b.Width()} * b.Height() > QVGlobalSettings().MaxImagePixels) std::abort();
  return 0;
}
