// Helpers of the TGA tests: hand-made files and our reader and writer on memory.
#pragma once
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "formats/tga/tgafilt.h"
#include "image/bitmap.h"
#include "io/io_params.h"
#include "io/streams.h"
#include "platform/progress.h"
#include "platform/settings.h"
#include "platform/stream.h"

namespace quarvel::test {

using Bytes = std::vector<uint8_t>;

// An 18-byte header and what follows it.
struct TgaFile {
  // The defaults make a 1×1 uncompressed true-colour file (type 2) of 24 bits with descriptor
  // 0x20, the top-left origin.
  uint8_t mapType = 0, type = 2, depth = 24, descriptor = 0x20;
  uint16_t mapFirst = 0, mapLength = 0;
  uint8_t mapBits = 0;
  uint16_t x = 0, y = 0, width = 1, height = 1;
  Bytes id, map, pixels, tail;
  // Writes the 18-byte header in field order with 16-bit values low byte first, then appends id,
  // map, pixels and tail as given. Nothing checks them against the header, so tests can build
  // files that disagree with it.
  Bytes Make() const {
    Bytes b = {static_cast<uint8_t>(id.size()), mapType, type};
    auto w16 = [&](uint16_t v) { b.insert(b.end(), {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)}); };
    w16(mapFirst);
    w16(mapLength);
    b.push_back(mapBits);
    w16(x);
    w16(y);
    w16(width);
    w16(height);
    b.insert(b.end(), {depth, descriptor});
    for (const Bytes* part : {&id, &map, &pixels, &tail}) b.insert(b.end(), part->begin(), part->end());
    return b;
  }
};

// aborted is the abort flag after the call, reason is the failure text, and alpha is the mask the
// reader fills when the file has one.
struct TgaRead {
  bool aborted = false;
  std::string reason;
  std::unique_ptr<TQVMask> alpha;
};

// The bytes are copied into a memory stream. Write is called only for non-empty input, and the
// stream is rewound so the reader starts at the header. The progress record links the abort flag
// to the failure, so a refused file shows as aborted along with its reason.
inline TgaRead ReadTga(const Bytes& data, TQVBitmap& bitmap, TIOParams& params, bool preview = false,
                       bool ignoreAlpha = false) {
  QVInitEngine();
  TQVMemoryStream stream;
  if (!data.empty()) stream.Write(data.data(), static_cast<int64_t>(data.size()));
  stream.Seek(0, soBeginning);
  std::atomic<bool> aborting{false};
  TQVFailure failure;
  TProgressRec progress = NullProgressRec(aborting, true, &failure);
  TgaRead r;
  ReadTGAStream(stream, bitmap, params, progress, preview, r.alpha, ignoreAlpha);
  r.aborted = aborting.load();
  r.reason = failure.Reason();
  return r;
}

// Returns every byte the stream received. The optional aborted pointer gets the abort flag, even
// when the write stopped partway.
inline Bytes WriteTga(TQVBitmap& bitmap, TIOParams& params, TQVMask* alpha = nullptr, bool* aborted = nullptr) {
  QVInitEngine();
  TQVMemoryStream stream;
  std::atomic<bool> aborting{false};
  TQVFailure failure;
  TProgressRec progress = NullProgressRec(aborting, true, &failure);
  WriteTGAStream(stream, bitmap, params, progress, alpha);
  if (aborted) *aborted = aborting.load();
  return Bytes(stream.Memory(), stream.Memory() + stream.Size());
}

// The pixels as R, G, B bytes, top row first.
inline Bytes RGBOf(TQVBitmap& bitmap) {
  Bytes out;
  for (int32_t y = 0; y < bitmap.Height(); ++y)
    for (int32_t x = 0; x < bitmap.Width(); ++x) {
      const TRGB p = bitmap.Pixels(x, y);
      out.insert(out.end(), {p.r, p.g, p.b});
    }
  return out;
}

}  // namespace quarvel::test
