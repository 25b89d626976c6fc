// Helpers of the PNM and WBMP tests: our readers and writers on memory.
#pragma once
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "formats/pnm/pnmfilt.h"
#include "image/bitmap.h"
#include "io/io_params.h"
#include "io/streams.h"
#include "platform/progress.h"
#include "platform/settings.h"
#include "platform/stream.h"

namespace quarvel::test {

using Bytes = std::vector<uint8_t>;

// Copies every character as a byte, including NULs when the string was built with an explicit
// length.
inline Bytes B(const std::string& s) { return Bytes(s.begin(), s.end()); }

// aborted is the abort flag after the call; reason and warnings are what the failure record holds.
struct ReadResult {
  bool aborted = false;
  std::string reason;
  std::vector<std::string> warnings;
};

using TReadFn = void (*)(TQVStream&, TQVBitmap&, TIOParams&, TProgressRec&, bool);
using TWriteFn = void (*)(TQVStream&, TQVBitmap&, TIOParams&, TProgressRec&);

inline ReadResult ReadWith(TReadFn read, const Bytes& data, TQVBitmap& bitmap, TIOParams& params,
                           bool preview = false) {
  QVInitEngine();
  TQVMemoryStream stream;
  // Empty data skips the write, so the reader gets a zero-length stream.
  if (!data.empty()) stream.Write(data.data(), static_cast<int64_t>(data.size()));
  // Rewound so the reader starts at byte 0, after the write left the position at the end.
  stream.Seek(0, soBeginning);
  std::atomic<bool> aborting{false};
  TQVFailure failure;
  TProgressRec progress = NullProgressRec(aborting, true, &failure);
  read(stream, bitmap, params, progress, preview);
  return ReadResult{aborting.load(), failure.Reason(), failure.Warnings()};
}

inline ReadResult ReadPnm(const Bytes& data, TQVBitmap& bitmap, TIOParams& params, bool preview = false) {
  return ReadWith(PXMReadStream, data, bitmap, params, preview);
}

inline Bytes WriteWith(TWriteFn write, TQVBitmap& bitmap, TIOParams& params, bool* aborted = nullptr) {
  QVInitEngine();
  TQVMemoryStream stream;
  std::atomic<bool> aborting{false};
  TQVFailure failure;
  TProgressRec progress = NullProgressRec(aborting, true, &failure);
  write(stream, bitmap, params, progress);
  if (aborted) *aborted = aborting.load();
  // The stream's bytes are returned even after an abort, so a failed write can still yield a
  // partial output.
  return Bytes(stream.Memory(), stream.Memory() + stream.Size());
}

// Distinct samples in every row and channel.
inline void FillRamp(TQVBitmap& b) {
  const int32_t bytes = b.BitCount() / 8;
  for (int32_t y = 0; y < b.Height(); ++y) {
    uint8_t* row = b.ScanLine(y);
    if (b.PixelFormat() == qv1g) {
      // One bit per pixel, e.g. (0,0) gives 0 < 2 and is set, while (1,0) gives 7 % 5 = 2 and is
      // clear.
      for (int32_t x = 0; x < b.Width(); ++x) b.SetPixels_qv1g(x, y, (x * 7 + y * 3) % 5 < 2);
      continue;
    }
    // Only Width * bytes bytes per row are filled; the values wrap modulo 256.
    for (int32_t i = 0; i < b.Width() * bytes; ++i) row[i] = static_cast<uint8_t>(y * 31 + i * 7 + 3);
  }
}

}  // namespace quarvel::test
