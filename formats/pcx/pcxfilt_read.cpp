// PCX reading: the header, the header and trailing palettes, raw and RLE plane lines, and the
// five layouts other programs write.
#include <algorithm>
#include <array>
#include <vector>

#include "formats/pcx/pcxfilt.h"
#include "formats/pcx/pcxfilt_internal.h"
#include "image/bitmap.h"
#include "io/io_params.h"
#include "platform/checked.h"
#include "platform/progress.h"
#include "platform/settings.h"
#include "platform/size_gate.h"
#include "platform/stream.h"

namespace quarvel {

using namespace pcxfilt;

namespace {

// One read's plane-line decoder. A run may go on across plane lines and rows, so its
// remaining count and value live here from line to line.
class TLineDecoder {
 public:
  // The decoder neither copies nor owns the data; length is the bytes actually read, which can be
  // fewer than the file claims.
  TLineDecoder(const uint8_t* data, int64_t length, bool rle) : fData(data), fLength(length), fRLE(rle) {}

  // Fills `line` with `count` bytes; false when the data ends first (the line's start holds
  // what there was).
  bool GetLine(uint8_t* line, int64_t count) {
    if (!fRLE) {
      // Raw data copies what is left; a short copy still fills the line's start.
      const int64_t n = std::min(count, fLength - fPos);
      std::copy_n(fData + fPos, n, line);
      fPos += n;
      return n == count;
    }
    int64_t x = 0;
    while (x < count) {
      // A run left over from the previous line or row is spent first.
      if (fPending > 0) {
        const int64_t n = std::min<int64_t>(fPending, count - x);
        std::fill_n(line + x, n, fValue);
        x += n;
        fPending -= static_cast<int32_t>(n);
        continue;
      }
      if (fPos >= fLength) return false;
      const uint8_t b = fData[fPos++];
      // Bytes below 0xC0 are literal pixels.
      if (b < 0xC0) {
        line[x++] = b;
        continue;
      }
      // A count byte that is the last byte of the data has no value to repeat, so the data counts
      // as ended.
      if (fPos >= fLength) return false;
      fValue = fData[fPos++];
      // For example 0xC5 0x20 gives five 0x20 bytes; if the line has room for three, two stay
      // pending for the next line.
      fPending = b & 0x3F;  // 0xC0 is a run of none
    }
    return true;
  }
  int64_t Position() const { return fPos; }

 private:
  const uint8_t* fData;
  int64_t fLength;
  bool fRLE;
  int64_t fPos = 0;
  int32_t fPending = 0;
  uint8_t fValue = 0;
};

// The layouts that are decoded: (bits, planes).
bool LayoutKnown(int32_t bits, int32_t planes) {
  // Five layouts: 1, 4 or 8 bits in one plane, 8 bits in three planes, 1 bit in four planes.
  return (planes == 1 && (bits == 1 || bits == 4 || bits == 8)) || (bits == 8 && planes == 3) ||
         (bits == 1 && planes == 4);
}

}  // namespace

void ReadPcxStream(TQVStream& stream, TQVBitmap* bitmap, TIOParams& params, int64_t fsDim, TProgressRec& progress,
                   bool preview) {
  const int64_t start = stream.Position();
  const int64_t left = std::max<int64_t>(0, stream.Size() - start);
  // A negative or oversized fsDim is cut to the bytes the stream holds from here.
  fsDim = std::clamp<int64_t>(fsDim, 0, left);
  if (fsDim < kHeaderSize) {
    progress.Fail(kModule, "the 128-byte header is cut short: %lld bytes at byte %lld", static_cast<long long>(fsDim),
                  static_cast<long long>(start));
    return;
  }
  uint8_t h[kHeaderSize];
  if (ReadUpTo(stream, h, kHeaderSize) != kHeaderSize) {
    progress.Fail(kModule, "the 128-byte header cannot be read at byte %lld", static_cast<long long>(start));
    return;
  }
  // Only byte 0 must be 10; the version is passed on as it stands.
  const int32_t manufacturer = h[0], version = h[1], encoding = h[2], bits = h[3];
  if (manufacturer != 10) {
    progress.Fail(kModule, "the file starts with %d, not 10", manufacturer);
    return;
  }
  if (encoding > 1) {
    progress.Fail(kModule, "encoding %d is neither 0 (raw) nor 1 (RLE)", encoding);
    return;
  }
  if (bits > 8) {
    progress.Fail(kModule, "%d bits per pixel in a plane; at most 8 are possible", bits);
    return;
  }
  // The window is inclusive: xmin 0 and xmax 639 give 640 pixels; xmax below xmin gives 0 or less
  // and is refused.
  const int64_t width = static_cast<int64_t>(LE16(h + 8)) - LE16(h + 4) + 1;
  const int64_t height = static_cast<int64_t>(LE16(h + 10)) - LE16(h + 6) + 1;
  const int32_t planes = h[65];
  // Bytes of one plane line, which may exceed what the pixels need.
  const int64_t bytesPerLine = LE16(h + 66);
  if (width < 1 || height < 1) {
    progress.Fail(kModule, "the window %u..%u x %u..%u gives %lld x %lld pixels", LE16(h + 4), LE16(h + 8),
                  LE16(h + 6), LE16(h + 10), static_cast<long long>(width), static_cast<long long>(height));
    return;
  }
  const bool palette256 = bits == 8 && planes == 1;
  // 897 is the 128-byte header plus 769, one byte more than the 768-byte palette.
  if (palette256 && fsDim < kHeaderSize + 769) {
    progress.Fail(kModule, "a 256-colour image needs at least 897 bytes for its header and palette; it has %lld",
                  static_cast<long long>(fsDim));
    return;
  }

  params.SetImageCount(1);
  int32_t dpiX = LE16(h + 12), dpiY = LE16(h + 14);
  // If either value is 0, both take the defaults, so the pair stays consistent.
  if (dpiX == 0 || dpiY == 0) {
    dpiX = QVGlobalSettings().DefaultDPIX;
    dpiY = QVGlobalSettings().DefaultDPIY;
  }
  params.SetDpiX(dpiX);
  params.SetDpiY(dpiY);

  // Palettes are red, green, blue in the file.
  std::array<TRGB, 16> headerPalette{};
  // TRGB takes blue first, so each file triple is read back to front.
  for (int32_t i = 0; i < 16; ++i)
    headerPalette[static_cast<size_t>(i)] = TRGB{h[16 + 3 * i + 2], h[16 + 3 * i + 1], h[16 + 3 * i]};
  std::array<TRGB, 256> palette{};
  if (palette256) {
    uint8_t raw[768];
    stream.SetPosition(start + fsDim - 768);
    if (ReadUpTo(stream, raw, 768) != 768) {
      progress.Fail(kModule, "the 256-colour palette at byte %lld cannot be read",
                    static_cast<long long>(start + fsDim - 768));
      return;
    }
    for (int32_t i = 0; i < 256; ++i)
      palette[static_cast<size_t>(i)] = TRGB{raw[3 * i + 2], raw[3 * i + 1], raw[3 * i]};
    // Back to the image data, which the palette read moved away from.
    stream.SetPosition(start + kHeaderSize);
  }

  params.SetBitsPerSample(bits);
  params.SetSamplesPerPixel(planes);
  params.SetWidth(static_cast<int32_t>(width));
  params.SetHeight(static_cast<int32_t>(height));
  params.SetOriginalWidth(static_cast<int32_t>(width));
  params.SetOriginalHeight(static_cast<int32_t>(height));
  params.SetPCX_Version(version);
  std::vector<TRGB> colorMap;
  if (palette256) {
    colorMap.assign(palette.begin(), palette.end());
  } else if (bits == 1 && planes == 4) {
    colorMap.assign(headerPalette.begin(), headerPalette.end());
    params.SetBitsPerSample(4);
    params.SetSamplesPerPixel(1);
  } else if (bits < 8) {
    // The header holds 16 entries whatever the bit count claims.
    const size_t n = std::min<size_t>(size_t{1} << bits, 16);
    colorMap.assign(headerPalette.begin(), headerPalette.begin() + static_cast<ptrdiff_t>(n));
  }
  params.SetColorMap(std::move(colorMap));

  // Preview stops with every parameter set and nothing allocated.
  if (preview || !bitmap) return;
  if (!LayoutKnown(bits, planes)) {
    progress.Fail(kModule, "%d bits per pixel in %d planes cannot be read (1, 4 or 8 bits in one plane, 8 in three, "
                  "1 in four can)", bits, planes);
    return;
  }
  // Packed bytes one plane line needs; for example 100 pixels at 1 bit need 13.
  const int64_t lineNeeds = (width * bits + 7) / 8;
  if (bytesPerLine < lineNeeds) {
    progress.Fail(kModule, "%lld bytes per plane line cannot hold %lld pixels at %d bits",
                  static_cast<long long>(bytesPerLine), static_cast<long long>(width), bits);
    return;
  }
  // The data must fill at least a sixteenth of the raster at its best expansion (a byte a byte
  // raw, 63 bytes for two with RLE): truncated files still load their first rows, and a tiny
  // file cannot claim a huge image.
  const int64_t dataLength = fsDim - kHeaderSize;
  // Saturating products stay in range for any header values.
  const int64_t raster = QVSaturatedMul(QVSaturatedMul(bytesPerLine, planes), height);
  // For example a 1,600,000-byte raster needs 100,000 raw bytes, or 1,600,000 / 504 = 3,174 RLE
  // bytes.
  const int64_t minBytes = encoding == 0 ? raster / 16 : raster / (16 * 63 / 2);
  // Only 1-bit single-plane images stay 1-bit; every other layout is expanded to 24-bit colour.
  const TQVPixelFormat format = bits == 1 && planes == 1 ? qv1g : qv24RGB;
  TQVImageSizeRequest request;
  request.Module = kModule;
  request.Width = width;
  request.Height = height;
  request.BitsPerPixel = format == qv1g ? 1 : 24;
  request.StreamBytes = dataLength;
  request.MinStreamBytes = minBytes;
  if (const TQVSizeVerdict verdict = QVImageSizeGate(request); !verdict) {
    progress.Fail(nullptr, "%s", verdict.Reason.c_str());
    return;
  }

  // Sized from the header's claim, but only `got` bytes are given to the decoder.
  std::vector<uint8_t> data(static_cast<size_t>(dataLength));
  const int64_t got = ReadUpTo(stream, data.data(), dataLength);
  const int32_t w = static_cast<int32_t>(width), ht = static_cast<int32_t>(height);
  if (!bitmap->Allocate(w, ht, format)) {
    progress.Fail(kModule, "cannot allocate an image of %d x %d pixels", w, ht);
    return;
  }

  TLineDecoder decoder(data.data(), got, encoding == 1);
  // One buffer holds every plane line of a row, planes back to back.
  std::vector<uint8_t> lines(static_cast<size_t>(bytesPerLine) * static_cast<size_t>(planes));
  const double step = 100.0 / ht;
  int32_t lastPer = -1;
  for (int32_t row = 0; row < ht; ++row) {
    const int32_t per = static_cast<int32_t>(row * step);
    if (per != lastPer) {
      lastPer = per;
      progress.Report(per);
    }
    // Checked before each row, so rows decoded before an abort stay in the bitmap.
    if (progress.IsAborting()) return;
    for (int32_t p = 0; p < planes; ++p) {
      // The one decoder serves every plane and row, so runs crossing line ends decode correctly.
      if (!decoder.GetLine(lines.data() + static_cast<size_t>(p) * bytesPerLine, bytesPerLine)) {
        progress.Fail(kModule, "the image data ends after %lld bytes, in plane %d of row %d of %d",
                      static_cast<long long>(decoder.Position()), p, row, ht);
        return;
      }
    }
    uint8_t* out = bitmap->ScanLine(row);
    const uint8_t* line = lines.data();
    if (bits == 1 && planes == 1) {
      // Packed bits are copied as they are; padding past lineNeeds is dropped.
      std::copy_n(line, lineNeeds, out);
    } else if (planes == 1) {
      auto* px = reinterpret_cast<TRGB*>(out);
      if (bits == 8) {
        for (int32_t x = 0; x < w; ++x) px[x] = palette[line[x]];
      } else {
        for (int32_t x = 0; x < w; ++x) {
          // High nibble first: pixel 3 is the low nibble of byte 1.
          const uint8_t b = line[x >> 1];
          px[x] = headerPalette[(x & 1) ? b & 15 : b >> 4];
        }
      }
    } else if (planes == 3) {
      auto* px = reinterpret_cast<TRGB*>(out);
      // The three planes hold red, green and blue lines in that order.
      const uint8_t *r = line, *g = line + bytesPerLine, *b = line + 2 * bytesPerLine;
      for (int32_t x = 0; x < w; ++x) px[x] = TRGB{b[x], g[x], r[x]};
    } else {
      auto* px = reinterpret_cast<TRGB*>(out);
      for (int32_t x = 0; x < w; ++x) {
        // Plane k supplies bit k of the index: pixel bits set in planes 0 and 2 give entry 5.
        const uint8_t mask = static_cast<uint8_t>(0x80 >> (x & 7));
        int32_t index = 0;
        for (int32_t k = 0; k < 4; ++k)
          if (line[k * bytesPerLine + (x >> 3)] & mask) index |= 1 << k;
        px[x] = headerPalette[static_cast<size_t>(index)];
      }
    }
  }
}

}  // namespace quarvel
