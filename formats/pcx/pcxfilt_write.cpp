// PCX writing: 1 bit, 16 colours as 1 bit in four planes, 256 colours with the trailing
// palette, and 24 bits as three planes; raw or RLE plane lines.
#include <algorithm>
#include <memory>
#include <vector>

#include "formats/pcx/pcxfilt.h"
#include "formats/pcx/pcxfilt_internal.h"
#include "image/bitmap.h"
#include "image/indexed_rows.h"
#include "io/io_params.h"
#include "platform/progress.h"
#include "platform/stream.h"

namespace quarvel {

using namespace pcxfilt;

namespace {

// Does nothing for a non-positive count or once the operation is aborting, so after the first
// failed write the later writes are skipped. A short write reports the bytes asked for, the bytes
// done (a negative result counts as 0) and the stream's error suffix.
void SafeStreamWrite(TQVStream& stream, TProgressRec& progress, const void* buffer, int64_t count) {
  if (count <= 0 || progress.IsAborting()) return;
  const int64_t done = stream.Write(buffer, count);
  if (done < count)
    progress.Fail(kModule, "a write of %lld bytes stopped after %lld%s", static_cast<long long>(count),
                  static_cast<long long>(std::max<int64_t>(done, 0)), stream.LastErrorSuffix().c_str());
}

// The weights sum to 100, so the result is 100 times a 0 to 255 brightness. White gives 25500, and
// the 128 * 100 test below splits at mid-gray.
int32_t Gray(TRGB c) { return c.r * 30 + c.g * 59 + c.b * 11; }

// Whether a qv24RGB image has at most two colours; they come back darker first.
bool TwoColours(TQVBitmap& bitmap, TRGB& dark, TRGB& light) {
  // The first pixel becomes `a`, and the first pixel that differs from it becomes `b`. Scanning
  // stops at the first third colour.
  bool haveFirst = false, haveSecond = false;
  TRGB a{}, b{};
  for (int32_t y = 0; y < bitmap.Height(); ++y) {
    const auto* px = reinterpret_cast<const TRGB*>(bitmap.ScanLine(y));
    for (int32_t x = 0; x < bitmap.Width(); ++x) {
      const TRGB c = px[x];
      if (!haveFirst) {
        a = c;
        haveFirst = true;
      } else if (c == a) {
        continue;
      } else if (!haveSecond) {
        b = c;
        haveSecond = true;
      } else if (!(c == b)) {
        return false;
      }
    }
  }
  // One colour: the other entry is black or white, whichever keeps it readable as set or clear.
  if (!haveSecond) b = Gray(a) >= 128 * 100 ? TRGB{0, 0, 0} : TRGB{255, 255, 255};
  // Orders the pair by brightness, and equal brightness keeps the order they were first seen.
  // White first and black second gives Gray(b) = 0 < 25500, so they swap and `dark` is black.
  if (Gray(b) < Gray(a)) std::swap(a, b);
  dark = a;
  light = b;
  return true;
}

}  // namespace

// Reads `count` bytes at `start + i * step`. A run is capped at 63 because its length sits in the
// low six bits of a 0xC0 marker. A lone byte of 0xC0 or more also gets a count of 1, or it would
// read as a marker: 05 05 05 C1 becomes C3 05 C1 C1. The output is at most 2 * count + 1 bytes.
int32_t PcxCompressRLE(uint8_t* dst, const uint8_t* src, int32_t count, int32_t step, int32_t start) {
  int32_t out = 0;
  int32_t i = 0;
  while (i < count) {
    const uint8_t v = src[start + static_cast<int64_t>(i) * step];
    int32_t run = 1;
    while (run < 63 && i + run < count && src[start + static_cast<int64_t>(i + run) * step] == v) ++run;
    if (run > 1 || v >= 0xC0) {
      dst[out++] = static_cast<uint8_t>(0xC0 | run);
      dst[out++] = v;
    } else {
      dst[out++] = v;
    }
    i += run;
  }
  // An odd count gets one literal zero, so the decoded plane line fills the even bytesPerLine.
  if (count & 1) dst[out++] = 0;
  return out;
}

void WritePcxStream(TQVStream& stream, TQVBitmap& bitmap, TIOParams& params, TProgressRec& progress) {
  // Changes the caller's params: more than three samples, for example with alpha, are written as
  // three.
  if (params.SamplesPerPixel() > 3) params.SetSamplesPerPixel(3);
  const int32_t width = bitmap.Width(), height = bitmap.Height();
  // The header stores width - 1 and height - 1 in 16-bit fields.
  if (bitmap.IsEmpty() || width < 1 || height < 1 || width > 65535 || height > 65535) {
    progress.Fail(kModule, "an image of %d x %d pixels cannot be written; each side must be 1 to 65535", width,
                  height);
    return;
  }
  // Bit products the format has no layout for go to 256 colours (one sample) or 24 bits.
  int32_t bits = params.BitsPerSample() == 1 ? 1 : params.BitsPerSample() * params.SamplesPerPixel();
  // 8 bits with 3 samples gives 24. 16 bits with 1 sample, or 2 bits with 1 sample, has no layout
  // and becomes 8.
  if (bits != 1 && bits != 4 && bits != 8 && bits != 24) bits = params.SamplesPerPixel() == 1 ? 8 : 24;

  // Plane layout: 16 colours go as 1 bit in four planes, which every reader takes.
  const int32_t planeBits = bits == 24 ? 8 : bits == 4 ? 1 : bits;
  const int32_t planes = bits == 24 ? 3 : bits == 4 ? 4 : 1;
  // A width of 13 gives 2 bytes at one bit per pixel and 13 at eight bits. bytesPerLine rounds odd
  // counts up, so 13 becomes 14.
  const int32_t count = (width * planeBits + 7) / 8;  // meaningful bytes of a plane line
  const int32_t bytesPerLine = count + (count & 1);
  // This is only reachable with 8-bit planes: a width of 65535 gives 65535 bytes, padded to 65536,
  // which does not fit the 16-bit field.
  if (bytesPerLine > 65535) {
    progress.Fail(kModule, "a width of %d pixels needs %d bytes per plane line; at most 65535 fit", width,
                  bytesPerLine);
    return;
  }

  // `src` starts as the caller's bitmap. `copy` owns any converted image, so `src` stays valid
  // until the function returns.
  TQVBitmap* src = &bitmap;
  std::unique_ptr<TQVBitmap> copy;
  // Always converts a copy of the original bitmap, not of `src`. It succeeds only if the copy
  // really became qv24RGB and is not empty.
  auto toRGB = [&]() -> bool {
    if (src->PixelFormat() == qv24RGB) return true;
    copy = std::make_unique<TQVBitmap>(bitmap);
    copy->SetPixelFormat(qv24RGB);
    src = copy.get();
    return copy->PixelFormat() == qv24RGB && !copy->IsEmpty();
  };
  std::unique_ptr<TQVIndexedRows> indexed;
  std::vector<TRGB> palette;
  bool twoColours = false;
  TRGB dark{}, light{};
  // There are three outcomes. A qv1g source is written as is with black and white. An RGB copy
  // with at most two colours keeps those colours as the palette, with set bits meaning `light`.
  // Anything else is converted to qv1g under black and white.
  if (bits == 1) {
    palette = {TRGB{0, 0, 0}, TRGB{255, 255, 255}};
    if (src->PixelFormat() != qv1g) {
      if (!toRGB()) {
        progress.Fail(kModule, "cannot allocate a copy of the %d x %d image to write", width, height);
        return;
      }
      twoColours = TwoColours(*src, dark, light);
      if (twoColours) {
        palette = {dark, light};
      } else {
        copy = std::make_unique<TQVBitmap>(*src);
        copy->SetPixelFormat(qv1g);
        src = copy.get();
        if (src->PixelFormat() != qv1g || src->IsEmpty()) {
          progress.Fail(kModule, "cannot convert the %d x %d image to one bit", width, height);
          return;
        }
      }
    }
  } else if (bits == 4 || bits == 8) {
    indexed = QVMakeIndexedRows(bitmap, bits, false);
    if (!indexed) {
      progress.Fail(kModule, "cannot allocate a copy of the %d x %d image to write", width, height);
      return;
    }
    // The resize truncates or pads the palette to exactly 16 or 256 entries, so the header and
    // tail loops can index that many.
    palette = indexed->Palette;
    palette.resize(static_cast<size_t>(1) << bits);
  } else if (!toRGB()) {
    progress.Fail(kModule, "cannot allocate a copy of the %d x %d image to write", width, height);
    return;
  }

  // Any compression setting other than ioPCX_UNCOMPRESSED selects RLE.
  const bool rle = params.PCX_Compression() != ioPCX_UNCOMPRESSED;
  uint8_t h[kHeaderSize] = {};
  h[0] = 10;
  // Readers refuse 256-colour and 24-bit images under version 5.
  h[1] = static_cast<uint8_t>(bits >= 8 ? 5 : std::clamp(params.PCX_Version(), 0, 255));
  h[2] = rle ? 1 : 0;
  h[3] = static_cast<uint8_t>(planeBits);
  // The window's start corners stay 0 from the zeroed header, so only the end coordinates are
  // written.
  Put16(h + 8, static_cast<uint32_t>(width - 1));
  Put16(h + 10, static_cast<uint32_t>(height - 1));
  Put16(h + 12, static_cast<uint32_t>(std::clamp(params.DpiX(), 0, 65535)));
  Put16(h + 14, static_cast<uint32_t>(std::clamp(params.DpiY(), 0, 65535)));
  // 1-bit and 16-colour images carry their palette in the header. 256 colours go in the tail after
  // the rows.
  if (bits <= 4)
    for (size_t i = 0; i < palette.size() && i < 16; ++i) {
      h[16 + 3 * i] = palette[i].r;
      h[16 + 3 * i + 1] = palette[i].g;
      h[16 + 3 * i + 2] = palette[i].b;
    }
  h[65] = static_cast<uint8_t>(planes);
  Put16(h + 66, static_cast<uint32_t>(bytesPerLine));
  // The palette-type field is 1 for the indexed and 1-bit layouts and 0 for 24 bits.
  Put16(h + 68, bits == 24 ? 0 : 1);
  SafeStreamWrite(stream, progress, h, kHeaderSize);

  std::vector<uint8_t> indices(static_cast<size_t>(width));
  // All planes of one row lie end to end, bytesPerLine apart. Zeroing the buffer every row keeps
  // the pad byte and unset bits at 0.
  std::vector<uint8_t> line(static_cast<size_t>(bytesPerLine) * planes);
  std::vector<uint8_t> packed(static_cast<size_t>(bytesPerLine) * 2 + 8);
  const double step = 100.0 / height;
  for (int32_t row = 0; row < height && !progress.IsAborting(); ++row) {
    progress.Report(static_cast<int32_t>(row * step));
    std::fill(line.begin(), line.end(), 0);
    // Source byte 2 of each pixel goes to the first plane and byte 0 to the third, so the plane
    // order is the reverse of the source byte order.
    if (bits == 24) {
      const uint8_t* px = src->ScanLine(row);
      for (int32_t x = 0; x < width; ++x) {
        line[x] = px[3 * x + 2];
        line[bytesPerLine + x] = px[3 * x + 1];
        line[2 * bytesPerLine + x] = px[3 * x];
      }
    } else if (bits == 8) {
      indexed->Row(row, line.data());
    } else if (bits == 4) {
      // Bit k of each index goes to plane k, with the leftmost pixel in the high bit. For x = 10
      // the byte is 1 and the mask is 0x20, and index 5 (0101) sets that bit in planes 0 and 2.
      indexed->Row(row, indices.data());
      for (int32_t x = 0; x < width; ++x) {
        const uint8_t mask = static_cast<uint8_t>(0x80 >> (x & 7));
        for (int32_t k = 0; k < 4; ++k)
          if (indices[static_cast<size_t>(x)] & (1 << k)) line[static_cast<size_t>(k) * bytesPerLine + (x >> 3)] |= mask;
      }
    } else if (src->PixelFormat() == qv1g) {
      std::copy_n(src->ScanLine(row), count, line.data());
    } else {
      const auto* px = reinterpret_cast<const TRGB*>(src->ScanLine(row));
      for (int32_t x = 0; x < width; ++x)
        if (px[x] == light && !(light == dark)) line[static_cast<size_t>(x >> 3)] |= static_cast<uint8_t>(0x80 >> (x & 7));
    }
    // This clears the spare bits of the last byte. For a width of 13, count is 2 with 3 spare
    // bits: 0xFF00 >> 5 = 0x7F8, which as a byte is 0xF8, keeping pixels 8 to 12.
    if (bits == 1 && count * 8 > width)  // bits past the width are 0
      line[static_cast<size_t>(count - 1)] &= static_cast<uint8_t>(0xFF00 >> (8 - (count * 8 - width)));
    // Each plane is written separately. RLE packs only the `count` meaningful bytes and adds the
    // pad itself, while raw lines include the pad byte.
    for (int32_t p = 0; p < planes; ++p) {
      const uint8_t* plane = line.data() + static_cast<size_t>(p) * bytesPerLine;
      if (rle) {
        const int32_t n = PcxCompressRLE(packed.data(), plane, count, 1, 0);
        SafeStreamWrite(stream, progress, packed.data(), n);
      } else {
        SafeStreamWrite(stream, progress, plane, bytesPerLine);
      }
    }
  }
  // The tail is a marker byte of 12 followed by 256 RGB triples, and it is skipped when the
  // operation was aborted.
  if (bits == 8 && !progress.IsAborting()) {
    uint8_t tail[769];
    tail[0] = 12;
    for (int32_t i = 0; i < 256; ++i) {
      tail[1 + 3 * i] = palette[static_cast<size_t>(i)].r;
      tail[2 + 3 * i] = palette[static_cast<size_t>(i)].g;
      tail[3 + 3 * i] = palette[static_cast<size_t>(i)].b;
    }
    SafeStreamWrite(stream, progress, tail, sizeof(tail));
  }
}

}  // namespace quarvel
