// Handmade GIF pieces for the GIF tests: headers, tables, extensions, frames from raw codes,
// a reference LZW encoder that never clears, and reads through the codec.
#pragma once
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "formats/gif/giffilter.h"
#include "image/bitmap.h"
#include "io/io_params.h"
#include "platform/progress.h"
#include "platform/settings.h"
#include "platform/stream.h"

namespace quarvel::test::gif {

// The codec's functions are called directly: the engine's LZW hooks must be set first.
inline const bool kEngineReady = (QVInitEngine(), true);

using Bytes = std::vector<uint8_t>;

inline void LE16(Bytes& b, uint32_t v) {
  b.push_back(static_cast<uint8_t>(v & 0xFF));
  b.push_back(static_cast<uint8_t>(v >> 8));
}

// Header with a global table of `colors` (r,g,b triples; size rounded to a power of two).
inline Bytes Header(int w, int h, const std::vector<uint32_t>& colors, uint8_t background = 0) {
  Bytes b = {'G', 'I', 'F', '8', '9', 'a'};
  LE16(b, static_cast<uint32_t>(w));
  LE16(b, static_cast<uint32_t>(h));
  if (colors.empty()) {
    b.insert(b.end(), {0, background, 0});
    return b;
  }
  int bits = 1;
  while ((1u << bits) < colors.size()) ++bits;
  b.push_back(static_cast<uint8_t>(0x80 | ((bits - 1) << 4) | (bits - 1)));
  b.push_back(background);
  b.push_back(0);
  for (int i = 0; i < (1 << bits); ++i) {
    const uint32_t c = i < static_cast<int>(colors.size()) ? colors[static_cast<size_t>(i)] : 0;
    b.insert(b.end(), {static_cast<uint8_t>(c >> 16), static_cast<uint8_t>(c >> 8), static_cast<uint8_t>(c)});
  }
  return b;
}

inline void GCE(Bytes& b, int disposal, int delay, int transparent = -1) {
  b.insert(b.end(), {0x21, 0xF9, 0x04});
  b.push_back(static_cast<uint8_t>((disposal << 2) | (transparent >= 0 ? 1 : 0)));
  LE16(b, static_cast<uint32_t>(delay));
  b.push_back(static_cast<uint8_t>(transparent >= 0 ? transparent : 0));
  b.push_back(0);
}

// Codes packed least significant bit first, each with its width.
inline Bytes PackCodes(const std::vector<std::pair<int, int>>& codes) {
  Bytes out;
  uint64_t acc = 0;
  int bits = 0;
  for (auto [code, width] : codes) {
    acc |= static_cast<uint64_t>(code) << bits;
    bits += width;
    while (bits >= 8) {
      out.push_back(static_cast<uint8_t>(acc & 0xFF));
      acc >>= 8;
      bits -= 8;
    }
  }
  if (bits > 0) out.push_back(static_cast<uint8_t>(acc & 0xFF));
  return out;
}

// Data in sub-blocks of at most 255 bytes, then the terminator.
inline void SubBlocks(Bytes& b, const Bytes& data) {
  for (size_t at = 0; at < data.size(); at += 255) {
    const size_t n = std::min<size_t>(255, data.size() - at);
    b.push_back(static_cast<uint8_t>(n));
    b.insert(b.end(), data.begin() + static_cast<std::ptrdiff_t>(at),
             data.begin() + static_cast<std::ptrdiff_t>(at + n));
  }
  b.push_back(0);
}

// A reference LZW encoder (not the codec's): one Clear at the start and never again; once
// the table is full it keeps emitting 12-bit codes from the frozen table.
inline Bytes EncodeNeverClear(const std::vector<uint8_t>& pixels, int m) {
  const int clear = 1 << m, end = clear + 1;
  std::map<std::pair<int, int>, int> table;
  int next = end + 1, width = m + 1;
  std::vector<std::pair<int, int>> codes = {{clear, width}};
  int cur = pixels.empty() ? 0 : pixels[0];
  for (size_t i = 1; i < pixels.size(); ++i) {
    const int p = pixels[i];
    auto it = table.find({cur, p});
    if (it != table.end()) {
      cur = it->second;
      continue;
    }
    codes.push_back({cur, width});
    if (next < 4096) {
      table[{cur, p}] = next++;
      // The decoder widens after it adds the entry that this code makes, one code later.
      if (next > (1 << width) && width < 12) ++width;
    }
    cur = p;
  }
  codes.push_back({cur, width});
  codes.push_back({end, width});
  Bytes out;
  out.push_back(static_cast<uint8_t>(m));
  SubBlocks(out, PackCodes(codes));
  return out;
}

// Image descriptor (no local table unless given) followed by `lzw` (code size + blocks).
inline void Image(Bytes& b, int x, int y, int w, int h, const Bytes& lzw, bool interlaced = false,
                  const std::vector<uint32_t>& local = {}) {
  b.push_back(0x2C);
  LE16(b, static_cast<uint32_t>(x));
  LE16(b, static_cast<uint32_t>(y));
  LE16(b, static_cast<uint32_t>(w));
  LE16(b, static_cast<uint32_t>(h));
  uint8_t flags = interlaced ? 0x40 : 0;
  int bits = 1;
  if (!local.empty()) {
    while ((1u << bits) < local.size()) ++bits;
    flags |= static_cast<uint8_t>(0x80 | (bits - 1));
  }
  b.push_back(flags);
  for (int i = 0; !local.empty() && i < (1 << bits); ++i) {
    const uint32_t c = i < static_cast<int>(local.size()) ? local[static_cast<size_t>(i)] : 0;
    b.insert(b.end(), {static_cast<uint8_t>(c >> 16), static_cast<uint8_t>(c >> 8), static_cast<uint8_t>(c)});
  }
  b.insert(b.end(), lzw.begin(), lzw.end());
}

// The codec's own encoder over `indices` (code size byte, blocks, terminator).
inline Bytes Encode(const std::vector<uint8_t>& indices, int w, int h, int bits, bool interlaced = false) {
  TQVMemoryStream s;
  GIFLZWCompress(&s, h, w, interlaced, indices.data(), bits);
  Bytes out(s.Memory(), s.Memory() + s.Size());
  out.push_back(0);
  return out;
}

struct ReadResult {
  TQVBitmap bitmap;
  TIOParams params;
  std::unique_ptr<TQVMask> alpha;
  int32_t numi = 0;
  bool aborted = false;
  std::string reason;
};

inline std::unique_ptr<ReadResult> Read(const Bytes& file, int index = 0, bool ignoreAlpha = false,
                                        bool preview = false, bool native = false) {
  auto r = std::make_unique<ReadResult>();
  std::atomic<bool> aborting{false};
  TQVFailure failure;
  TProgressRec progress = NullProgressRec(aborting, false, &failure);
  TQVMemoryStream s;
  s.Write(file.data(), static_cast<int64_t>(file.size()));
  s.SetPosition(0);
  r->params.SetGIF_ImageIndex(index);
  r->params.SetIsNativePixelFormat(native);
  ReadGIFStream(s, &r->bitmap, r->numi, r->params, progress, preview, r->alpha, ignoreAlpha);
  r->aborted = aborting;
  r->reason = failure.Reason();
  return r;
}

inline Bytes WriteToBytes(TQVBitmap& bitmap, TIOParams& params, bool* aborted = nullptr, std::string* why = nullptr) {
  std::atomic<bool> aborting{false};
  TQVFailure failure;
  TProgressRec progress = NullProgressRec(aborting, false, &failure);
  TQVMemoryStream s;
  WriteGIFStream(s, bitmap, params, progress);
  if (aborted) *aborted = aborting;
  if (why) *why = failure.Reason();
  return Bytes(s.Memory(), s.Memory() + s.Size());
}

}  // namespace quarvel::test::gif
