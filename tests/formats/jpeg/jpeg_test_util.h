// Helpers of the JPEG codec tests: files and bytes, a PNM reader for outside decoders'
// output, test images, and our decoder and encoder on memory.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "formats/jpeg/jpegfilt.h"
#include "image/bitmap.h"
#include "io/io_params.h"
#include "io/streams.h"
#include "platform/progress.h"
#include "platform/stream.h"
#include "support/tempdir.h"

namespace quarvel::test {

using Bytes = std::vector<uint8_t>;

inline Bytes ReadFileBytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

inline void WriteFileBytes(const std::string& path, const Bytes& bytes) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline bool HaveJpegTools() { return HaveProgram("cjpeg") && HaveProgram("djpeg"); }
inline bool HavePillow() {
  return HaveProgram("/usr/bin/python3") && RunCommand("/usr/bin/python3 -c 'import PIL' 2>/dev/null") == 0;
}

// A P5 or P6 file with maxval 255: samples top row first, R G B for P6.
struct PNMImage {
  int32_t width = 0, height = 0, channels = 0;
  Bytes samples;
};

inline bool ReadPNM(const std::string& path, PNMImage& image) {
  const Bytes b = ReadFileBytes(path);
  size_t pos = 0;
  auto token = [&]() -> std::string {
    while (pos < b.size()) {
      if (b[pos] == '#') {
        while (pos < b.size() && b[pos] != '\n') ++pos;
      } else if (isspace(b[pos])) {
        ++pos;
      } else {
        break;
      }
    }
    std::string t;
    while (pos < b.size() && !isspace(b[pos])) t += static_cast<char>(b[pos++]);
    return t;
  };
  const std::string magic = token();
  if (magic != "P5" && magic != "P6") return false;
  image.channels = magic == "P5" ? 1 : 3;
  image.width = std::stoi(token());
  image.height = std::stoi(token());
  if (std::stoi(token()) != 255) return false;
  ++pos;  // the single whitespace after maxval
  const size_t n = static_cast<size_t>(image.width) * image.height * image.channels;
  if (b.size() < pos + n) return false;
  image.samples.assign(b.begin() + static_cast<std::ptrdiff_t>(pos), b.begin() + static_cast<std::ptrdiff_t>(pos + n));
  return true;
}

// Count of samples that differ between a decoded bitmap (qv24RGB or qv8g) and a PNM image;
// -1 when the sizes or layouts differ.
inline int64_t CountDifferences(TQVBitmap& bitmap, const PNMImage& image) {
  if (bitmap.Width() != image.width || bitmap.Height() != image.height) return -1;
  const bool gray = bitmap.PixelFormat() == qv8g;
  if ((gray ? 1 : 3) != image.channels && !(image.channels == 1 && !gray)) return -1;
  int64_t diff = 0;
  for (int32_t y = 0; y < image.height; ++y) {
    const uint8_t* row = bitmap.ScanLine(y);
    for (int32_t x = 0; x < image.width; ++x) {
      const uint8_t* p = &image.samples[(static_cast<size_t>(y) * image.width + x) * image.channels];
      if (gray) {
        diff += row[x] != p[0];
      } else {
        const uint8_t r = p[0], g = image.channels == 3 ? p[1] : p[0], bl = image.channels == 3 ? p[2] : p[0];
        diff += (row[3 * x + 2] != r) + (row[3 * x + 1] != g) + (row[3 * x] != bl);
      }
    }
  }
  return diff;
}

// A photo-like image: smooth gradients, edges and deterministic noise, so every coder path
// (DC, AC, long runs and short) is exercised.
inline void FillPhoto(TQVBitmap& bitmap, uint32_t seed = 1) {
  uint32_t s = seed * 2654435761u + 12345u;
  for (int32_t y = 0; y < bitmap.Height(); ++y) {
    uint8_t* row = bitmap.ScanLine(y);
    for (int32_t x = 0; x < bitmap.Width(); ++x) {
      s = s * 1664525u + 1013904223u;
      const int32_t noise = static_cast<int32_t>((s >> 24) & 15) - 8;
      const bool edge = ((x / 23) + (y / 17)) % 2 == 0;
      const int32_t r = (x * 255) / std::max(1, bitmap.Width() - 1) + noise;
      const int32_t g = (y * 255) / std::max(1, bitmap.Height() - 1) + (edge ? 40 : -40) + noise;
      const int32_t b = ((x + y) * 3) % 256 + noise;
      row[3 * x + 0] = static_cast<uint8_t>(std::clamp(b, 0, 255));
      row[3 * x + 1] = static_cast<uint8_t>(std::clamp(g, 0, 255));
      row[3 * x + 2] = static_cast<uint8_t>(std::clamp(r, 0, 255));
    }
  }
}

// One decode of `bytes` from position `start` with the single-image controller's flags
// unless the caller changes them.
struct DecodeResult {
  int32_t rows = 0;
  bool aborted = false;
  std::string reason;  // the failure record's first reason
  std::vector<std::string> warnings;
};

struct Decoder {
  bool preview = false, raw = false, invertCMYK = false, nativeFormat = false;
  int32_t maxRows = -1;
  TQVStream* tableStream = nullptr;

  DecodeResult Run(const Bytes& bytes, TQVBitmap& bitmap, TIOParams& params, int64_t start = 0) const {
    TQVMemStream stream(bytes.data(), static_cast<int64_t>(bytes.size()));
    stream.Seek(start, soBeginning);
    return Run(stream, bitmap, params);
  }
  DecodeResult Run(TQVStream& stream, TQVBitmap& bitmap, TIOParams& params) const {
    std::atomic<bool> aborting{false};
    TQVFailure failure;
    TProgressRec progress = NullProgressRec(aborting, true, &failure);
    DecodeResult r;
    r.rows = ReadJpegStream(stream, tableStream, bitmap, params, progress, preview, raw, true, invertCMYK, true, true,
                            maxRows, nativeFormat);
    r.aborted = aborting.load();
    r.reason = failure.Reason();
    r.warnings = failure.Warnings();
    return r;
  }
};

// Our encoding of `bitmap` with `params`; `aborted` tells the abort flag.
inline Bytes Encode(TQVBitmap& bitmap, TIOParams& params, bool* aborted = nullptr) {
  TQVMemoryStream out;
  std::atomic<bool> aborting{false};
  TProgressRec progress = NullProgressRec(aborting, true);
  WriteJpegStream(out, bitmap, params, progress);
  if (aborted) *aborted = aborting.load();
  return Bytes(out.Memory(), out.Memory() + out.Size());
}

// Index of the first FF `code` marker at or after `from`, or npos.
inline size_t FindMarker(const Bytes& bytes, uint8_t code, size_t from = 0) {
  for (size_t i = from; i + 1 < bytes.size(); ++i)
    if (bytes[i] == 0xFF && bytes[i + 1] == code) return i;
  return std::string::npos;
}

}  // namespace quarvel::test
