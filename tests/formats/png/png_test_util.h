// Helpers of the PNG tests: our reader and writer on memory, PAM files from netpbm, and
// chunk access for files we build or damage.
#pragma once
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>
#include <zlib.h>

#include "formats/png/pngfilt.h"
#include "image/bitmap.h"
#include "io/io_params.h"
#include "io/streams.h"
#include "platform/progress.h"
#include "platform/settings.h"
#include "platform/stream.h"
#include "support/file_bytes.h"
#include "support/tempdir.h"

namespace quarvel::test {

using Bytes = std::vector<uint8_t>;

// What a ReadPng or WritePng call reports: whether the abort flag was raised, the failure's
// reason, and each percentage passed to the progress callback, in order.
struct PngResult {
  bool aborted = false;
  std::string reason;
  std::vector<int32_t> progress;
};

// Decodes through ReadPNGStream from an in-memory stream; native sets the params' native-format
// flag before decoding, and preview is passed on as the parameters-only switch.
inline PngResult ReadPng(const Bytes& data, TQVBitmap& bitmap, TIOParams& params, bool native = false,
                         bool preview = false) {
  QVInitEngine();
  TQVMemoryStream stream;
  // Empty input writes nothing, so the reader sees an empty stream.
  if (!data.empty()) stream.Write(data.data(), static_cast<int64_t>(data.size()));
  // Rewinds after writing so the reader starts at the signature.
  stream.Seek(0, soBeginning);
  std::atomic<bool> aborting{false};
  TQVFailure failure;
  PngResult r;
  // A failure raises aborting and records its reason in failure; both are read back after the
  // call.
  TProgressRec progress = NullProgressRec(aborting, true, &failure);
  progress.fOnProgress = [&r](void*, int32_t per) { r.progress.push_back(per); };
  params.SetIsNativePixelFormat(native);
  ReadPNGStream(stream, bitmap, params, progress, preview);
  r.aborted = aborting.load();
  r.reason = failure.Reason();
  return r;
}

// Through the registry's writer (alpha from the bitmap's alpha channel).
inline Bytes WritePng(TQVBitmap& bitmap, TIOParams& params, PngResult* result = nullptr) {
  // Encodes into memory through PNGWriteFunction. The bytes are returned even when the save
  // aborted; when result is given it receives the abort flag, the reason and the progress.
  QVInitEngine();
  TQVMemoryStream stream;
  std::atomic<bool> aborting{false};
  TQVFailure failure;
  TProgressRec progress = NullProgressRec(aborting, true, &failure);
  std::vector<int32_t> reports;
  progress.fOnProgress = [&reports](void*, int32_t per) { reports.push_back(per); };
  PNGWriteFunction(stream, bitmap, params, progress);
  if (result) {
    result->aborted = aborting.load();
    result->reason = failure.Reason();
    result->progress = reports;
  }
  return Bytes(stream.Memory(), stream.Memory() + stream.Size());
}

// A netpbm PAM image: samples as in the file (16-bit ones whole).
struct Pam {
  // Samples are row-major with depth samples per pixel interleaved, so (x=1, y=2, c=3) in a
  // 23-wide RGBA image is index (2*23+1)*4+3 = 191.
  int32_t width = 0, height = 0, depth = 0, maxval = 0;
  std::vector<uint32_t> samples;
  bool ok() const { return width > 0 && height > 0; }
  uint32_t at(int32_t x, int32_t y, int32_t c) const {
    return samples[(static_cast<size_t>(y) * width + x) * depth + c];
  }
  // The sample as 8 bits: 16-bit samples keep their high byte, small depths are scaled.
  uint8_t at8(int32_t x, int32_t y, int32_t c) const {
    // Examples: maxval 65535 with 0xC8CD gives 0xC8; maxval 31 with 31 gives 255; maxval 3 with 2
    // gives 170.
    const uint32_t v = at(x, y, c);
    if (maxval > 255) return static_cast<uint8_t>(v >> 8);
    return static_cast<uint8_t>(v * 255 / maxval);
  }
  // PAM depth 2 is gray+alpha and depth 4 is RGB+alpha.
  bool hasAlpha() const { return depth == 2 || depth == 4; }
  TRGB rgb(int32_t x, int32_t y) const {
    if (depth <= 2) {
      const uint8_t g = at8(x, y, 0);
      return TRGB{g, g, g};
    }
    // TRGB is filled blue, green, red, so PAM channel 2 (blue) comes first.
    return TRGB{at8(x, y, 2), at8(x, y, 1), at8(x, y, 0)};
  }
  uint8_t alpha(int32_t x, int32_t y) const { return hasAlpha() ? at8(x, y, depth - 1) : 255; }
};

inline Pam ParsePam(const Bytes& b) {
  Pam p;
  std::string header;
  size_t i = 0;
  const std::string end = "ENDHDR\n";
  // Reads one byte at a time until the header ends with ENDHDR\n, leaving i on the first raster
  // byte; the 4096 limit ends a file that has no end marker.
  while (i < b.size() && header.size() < 4096) {
    header += static_cast<char>(b[i++]);
    if (header.size() >= end.size() && header.compare(header.size() - end.size(), end.size(), end) == 0) break;
  }
  std::istringstream in(header);
  std::string word;
  // Only the four size keywords are read; P7, TUPLTYPE and its value are passed over as unknown
  // words.
  while (in >> word) {
    if (word == "WIDTH") in >> p.width;
    else if (word == "HEIGHT") in >> p.height;
    else if (word == "DEPTH") in >> p.depth;
    else if (word == "MAXVAL") in >> p.maxval;
  }
  const size_t count = static_cast<size_t>(p.width) * p.height * p.depth;
  const size_t bytes = p.maxval > 255 ? 2 : 1;
  // Missing or short data gives an empty Pam, whose ok() is false.
  if (p.width <= 0 || b.size() < i + count * bytes) return Pam{};
  for (size_t k = 0; k < count; ++k)
    p.samples.push_back(bytes == 2 ? (b[i + 2 * k] << 8) | b[i + 2 * k + 1] : b[i + k]);
  return p;
}

// pngtopam's view of a file (libpng's decoding, alpha included).
inline Pam PamOf(const std::string& file) {
  const std::string out = file + ".pam";
  // -alphapam makes pngtopam write a single PAM with alpha included; stderr is dropped, so a
  // failed conversion shows up as an empty Pam.
  RunCommand("pngtopam -alphapam '" + file + "' > '" + out + "' 2>/dev/null");
  return ParsePam(ReadFileBytes(out));
}

// Chunks of a PNG byte string.
struct Chunk {
  std::string type;
  Bytes data;
  size_t offset = 0;  // of the length field
};

inline uint32_t BE32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// Walks the chunks after the 8-byte signature; each takes 12 bytes of length, type and CRC plus
// its data. A truncated last chunk ends the walk and CRCs are not checked, so a damaged file still
// lists its intact chunks.
inline std::vector<Chunk> Chunks(const Bytes& png) {
  std::vector<Chunk> out;
  size_t i = 8;
  while (i + 12 <= png.size()) {
    const uint32_t len = BE32(&png[i]);
    if (i + 12 + len > png.size()) break;
    Chunk c;
    c.offset = i;
    c.type.assign(reinterpret_cast<const char*>(&png[i + 4]), 4);
    c.data.assign(png.begin() + static_cast<long>(i + 8), png.begin() + static_cast<long>(i + 8 + len));
    out.push_back(c);
    i += 12 + len;
  }
  return out;
}

inline void Put32(Bytes& b, uint32_t v) {
  b.insert(b.end(), {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
                     static_cast<uint8_t>(v)});
}

inline void AddChunk(Bytes& png, const std::string& type, const Bytes& data) {
  Put32(png, static_cast<uint32_t>(data.size()));
  Bytes body(type.begin(), type.end());
  body.insert(body.end(), data.begin(), data.end());
  png.insert(png.end(), body.begin(), body.end());
  // The CRC covers type and data but not the length, as PNG requires.
  Put32(png, static_cast<uint32_t>(crc32(0, body.data(), static_cast<uInt>(body.size()))));
}

inline Bytes Signature() { return {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}; }

// Compression and filter method are 0; interlace is 0 for none or 1 for Adam7.
inline Bytes IHDR(uint32_t w, uint32_t h, uint8_t depth, uint8_t type, uint8_t interlace = 0) {
  Bytes d;
  Put32(d, w);
  Put32(d, h);
  d.insert(d.end(), {depth, type, 0, 0, interlace});
  return d;
}

// zlib data of `raw` (filter bytes included).
inline Bytes Deflate(const Bytes& raw) {
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  Bytes out(size);
  // compress writes the zlib format (header and Adler-32) that IDAT needs, and shrinks size to the
  // bytes used.
  compress(out.data(), &size, raw.data(), static_cast<uLong>(raw.size()));
  out.resize(size);
  return out;
}

inline bool HavePngTools() {
  // Tests that call this skip unless all five tools are present.
  return HaveProgram("pngtopam") && HaveProgram("pnmtopng") && HaveProgram("pngcheck") &&
         HaveProgram("/usr/bin/convert") && RunCommand("/usr/bin/python3 -c 'import PIL' 2>/dev/null") == 0;
}

}  // namespace quarvel::test
