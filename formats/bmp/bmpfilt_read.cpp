// BMP reading: file and info headers of every version, palettes, uncompressed rows at 1 to
// 32 bits, 16-bit bit fields, RLE4 and RLE8.
#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

#include "formats/bmp/bmpfilt.h"
#include "formats/bmp/bmpfilt_internal.h"
#include "image/bitmap.h"
#include "io/io_params.h"
#include "platform/checked.h"
#include "platform/progress.h"
#include "platform/settings.h"
#include "platform/size_gate.h"
#include "platform/stream.h"

namespace quarvel {

using namespace bmpfilt;

namespace {

constexpr const char* kModule = "BMP";

// Reads until `count` bytes or the end of the stream; returns the bytes read.
int64_t ReadUpTo(TQVStream& stream, void* buffer, int64_t count) {
  // Loops because a single Read may return fewer bytes than asked. It stops at the first zero or
  // negative return, so callers detect truncation by comparing the result with `count`.
  int64_t done = 0;
  auto* p = static_cast<uint8_t*>(buffer);
  while (done < count) {
    const int64_t got = stream.Read(p + done, count - done);
    if (got <= 0) break;
    done += got;
  }
  return done;
}

// Row progress: reports when the percentage changes; false once the abort flag is set.
class TRowProgress {
 public:
  // fStep is the percentage per row. For example, 400 rows give 0.25, so rows 0 to 3 report 0 and
  // row 4 reports 1. With zero rows the step is 0 and every report is 0.
  TRowProgress(TProgressRec& progress, int64_t rows) : fProgress(progress), fStep(rows > 0 ? 100.0 / rows : 0) {}
  bool Next(int64_t done) {
    if (fProgress.fOnProgress) {
      const int32_t per = static_cast<int32_t>(done * fStep);
      if (per != fLast) {
        fLast = per;
        fProgress.Report(per);
      }
    }
    // The abort check runs even when no callback is set, so callers can always stop their row loop
    // on a false result.
    return !fProgress.IsAborting();
  }

 private:
  TProgressRec& fProgress;
  double fStep;
  int32_t fLast = -1;
};

// (v shifted right by s), a negative s shifting left, in 32 bits, kept to 8 bits.
inline uint8_t ShiftTo8(uint32_t v, int32_t s) {
  // Shifting a 32-bit value by 32 or more is undefined in C++, so those cases give 0 explicitly.
  // The cast keeps only the low 8 bits of the result.
  if (s >= 0) return static_cast<uint8_t>(s >= 32 ? 0 : v >> s);
  return static_cast<uint8_t>(-s >= 32 ? 0 : v << -s);
}

// The run of set bits starting at the lowest set bit; 0 for an empty mask.
int32_t MaskWidth(uint32_t mask) {
  if (mask == 0) return 0;
  // After the lowest set bit is moved to bit 0, the trailing zeros of ~m count the ones above it.
  // For example, 0x03E0 becomes 0x1F, and ~0x1F has 5 trailing zeros. An all-ones m would make ~m
  // zero, where ctz is undefined, hence the special case.
  const uint32_t m = mask >> __builtin_ctz(mask);
  return m == 0xFFFFFFFFu ? 32 : __builtin_ctz(~m);
}

// Height is stored as a magnitude, with TopDown keeping the sign. The default masks are 5-5-5 and
// are replaced only when compression 3 supplies its own.
struct TInfo {
  int64_t Width = 0, Height = 0;
  bool TopDown = false;
  int32_t Bits = 0;
  uint32_t Compression = 0;
  uint32_t SizeImage = 0;
  uint32_t Masks[3] = {0x7C00, 0x03E0, 0x001F};
};

// Where stored row k (0: the first in the file) goes in the bitmap.
inline int32_t BitmapRow(const TInfo& info, int64_t k) {
  // Bottom-up files store the lowest image row first. With Height 10, stored row 0 lands on bitmap
  // row 9.
  return static_cast<int32_t>(info.TopDown ? k : info.Height - 1 - k);
}

// RLE4 and RLE8 over the whole data block, from the bottom stored row up. `put` stores
// one index at (x, stored row).
template <class Put>
void DecodeRLE(const uint8_t* data, int64_t length, bool rle4, const TInfo& info, TRowProgress& rows,
               TProgressRec& progress, Put put) {
  // Data is read as byte pairs. A non-zero count is an encoded run. Count 0 is an escape: 0 ends
  // the line, 1 ends the bitmap, 2 is a delta, and 3 or more is an absolute run. y counts stored
  // rows from the first one in the file.
  const int64_t width = info.Width, height = info.Height;
  int64_t i = 0, x = 0, y = 0;
  bool ended = false;
  // Overflowing pixels: RLE8 lands them on the row's last pixel, RLE4 drops them.
  auto pixel = [&](uint8_t index) {
    if (x < width) put(x++, y, index);
    else if (!rle4) put(width - 1, y, index);
  };
  while (y < height) {
    // A trailing odd byte or an empty block ends decoding. The warning below then reports where it
    // stopped.
    if (length - i < 2) break;
    const uint8_t count = data[i], value = data[i + 1];
    i += 2;
    if (count > 0) {
      // In RLE4 the two nibbles of value alternate, high one first. For example, count 5 with
      // value 0x12 gives 1,2,1,2,1.
      for (int32_t k = 0; k < count; ++k)
        pixel(rle4 ? static_cast<uint8_t>((k & 1) ? value & 15 : value >> 4) : value);
    } else if (value == 0) {
      x = 0;
      ++y;
      // An abort returns at once, so no truncation warning is given.
      if (!rows.Next(y)) return;
    } else if (value == 1) {
      ended = true;
      break;
    } else if (value == 2) {
      if (length - i < 2) break;
      // The delta bytes are unsigned, so a delta only moves right and towards later stored rows.
      // Landing outside the image ends decoding like the end-of-bitmap escape.
      x += data[i];
      y += data[i + 1];
      i += 2;
      if (x >= width || y >= height) {
        ended = true;
        break;
      }
    } else {
      // Absolute runs are padded to an even byte count. For example, 5 RLE4 pixels take 3 bytes
      // and advance i by 4, while 5 RLE8 pixels take 5 bytes and advance i by 6.
      const int64_t bytes = rle4 ? (value + 1) / 2 : value;
      // A run cut short by the end of the data decodes the pixels present and then stops the loop.
      const int64_t have = std::min(bytes, length - i);
      for (int64_t k = 0; k < value; ++k) {
        const int64_t at = rle4 ? k / 2 : k;
        if (at >= have) break;
        const uint8_t b = data[i + at];
        pixel(rle4 ? static_cast<uint8_t>((k & 1) ? b & 15 : b >> 4) : b);
      }
      if (have < bytes) break;
      i += bytes + (bytes & 1);
    }
  }
  // No warning is given after an end-of-bitmap or out-of-range delta, or when decoding stopped on
  // the last stored row.
  if (!ended && y < height - 1)
    progress.Warn(QVReason(kModule, "the RLE data ends after %lld bytes at row %lld of %lld; the rows above are black",
                           static_cast<long long>(length), static_cast<long long>(y), static_cast<long long>(height)));
}

}  // namespace

// Headers are parsed into params first. Decoding happens only when neither preview nor a null
// bitmap stops it. Every failure is reported through progress.Fail and returns. `alpha` is both
// input and output: it may be created, filled, or reset to null.
void BMPReadStream(TQVStream& stream, TQVBitmap* bitmap, int64_t blockDim, TIOParams& params, TProgressRec& progress,
                   bool preview, bool missingFileHead, std::unique_ptr<TQVMask>& alpha, bool ignoreAlpha) {
  // bfOffBits is counted from p0, not from the stream start.
  const int64_t p0 = stream.Position();
  const int64_t size = stream.Size();
  int64_t bfSize = 0, bfOffBits = 0;
  // Resources and streams without a file header carry no 14-byte prefix. The whole stream size
  // serves as bfSize, and bfOffBits stays 0, so the pixel data is taken from wherever the palette
  // ends.
  if (params.IsResource() || missingFileHead) {
    bfSize = std::max<int64_t>(0, size);
  } else {
    uint8_t fh[14];
    if (ReadUpTo(stream, fh, 14) != 14) {
      progress.Fail(kModule, "the 14-byte file header is cut short in a %lld-byte stream", static_cast<long long>(size));
      return;
    }
    // "BM" read little-endian is 0x4D42.
    if (LE16(fh) != 0x4D42) {
      progress.Fail(kModule, "the file starts with 0x%02X 0x%02X, not \"BM\"", fh[0], fh[1]);
      return;
    }
    bfSize = LE32(fh + 2);
    bfOffBits = LE32(fh + 10);
  }
  // When the caller gives no block size, the file header's size bounds the data.
  if (bfSize > 0 && blockDim <= 0) blockDim = bfSize;

  // The info header: 12 bytes (OS/2 1.x) or at least 16, all inside the stream.
  const int64_t headerPos = stream.Position();
  const int64_t headerRoom = size - headerPos;
  uint8_t dmb[4];
  // Only the size field is read first, so it can be validated before the header is read.
  if (ReadUpTo(stream, dmb, 4) != 4) {
    progress.Fail(kModule, "the info header is missing at byte %lld of a %lld-byte stream",
                  static_cast<long long>(headerPos), static_cast<long long>(size));
    return;
  }
  const uint32_t dm = LE32(dmb);
  // Sizes below 16 other than 12 are rejected. So are sizes that overrun the stream.
  if (!(dm == 12 || (dm >= 16 && dm <= headerRoom))) {
    progress.Fail(kModule, "an info header of %u bytes at byte %lld; 12, or 16 up to the %lld bytes left, are possible",
                  dm, static_cast<long long>(headerPos), static_cast<long long>(headerRoom));
    return;
  }
  // h is zeroed and at most 64 bytes are read, so fields past a shorter header read as 0.
  // SetPosition below skips any part of a longer header.
  uint8_t h[64] = {};
  stream.SetPosition(headerPos);
  const int64_t want = std::min<int64_t>(dm, 64);
  if (ReadUpTo(stream, h, want) != want) {
    progress.Fail(kModule, "the %u-byte info header is cut short", dm);
    return;
  }
  stream.SetPosition(headerPos + dm);

  TInfo info;
  std::vector<TRGB> colorMap;
  // Zero-initialised, so every index the file's palette does not cover maps to black.
  TPalette256 pal{};
  params.ColorMap().clear();
  bool core = dm == 12;
  int32_t dpiX = 0, dpiY = 0;
  if (core) {
    params.SetBMP_Version(ioBMP_BMOS2V1);
    // The 12-byte header has 16-bit dimensions and no compression or resolution fields, so the
    // default DPI is used. Its palette entries are 3-byte triples.
    info.Width = LE16(h + 4);
    info.Height = LE16(h + 6);
    info.Bits = LE16(h + 10);
    dpiX = QVGlobalSettings().DefaultDPIX;
    dpiY = QVGlobalSettings().DefaultDPIY;
    if (info.Bits >= 1 && info.Bits <= 8) {
      const int32_t n = 1 << info.Bits;
      std::vector<uint8_t> raw(static_cast<size_t>(n) * 3);
      if (ReadUpTo(stream, raw.data(), static_cast<int64_t>(raw.size())) != static_cast<int64_t>(raw.size())) {
        progress.Fail(kModule, "the palette of %d entries is cut short in a %lld-byte stream", n,
                      static_cast<long long>(size));
        return;
      }
      colorMap.resize(static_cast<size_t>(n));
      std::memcpy(colorMap.data(), raw.data(), raw.size());
    }
  } else {
    // The version comes from the header size alone: 64 bytes, 40 bytes, or any other size.
    params.SetBMP_Version(dm == 64 ? ioBMP_BMOS2V2 : dm == 40 ? ioBMP_BM3 : ioBMP_BM);
    const int32_t w = static_cast<int32_t>(LE32(h + 4));
    const int32_t ht = static_cast<int32_t>(LE32(h + 8));
    // The magnitude of INT32_MIN does not fit the int32 width and height used later.
    if (ht == INT32_MIN) {
      progress.Fail(kModule, "a height of %d rows", ht);
      return;
    }
    info.Width = w;
    // A negative height marks rows stored top row first.
    info.Height = ht < 0 ? -static_cast<int64_t>(ht) : ht;
    info.TopDown = ht < 0;
    info.Bits = LE16(h + 14);
    info.Compression = LE32(h + 16);
    info.SizeImage = LE32(h + 20);
    const int32_t pelsX = static_cast<int32_t>(LE32(h + 24)), pelsY = static_cast<int32_t>(LE32(h + 28));
    // Pels per metre to DPI. For example, 3780 gives 3780 / 100 * 2.54 = 96.012, rounded to 96. A
    // result of 0 falls back to the defaults below.
    dpiX = PelsToDpi(pelsX);
    dpiY = PelsToDpi(pelsY);
    if (dpiX == 0) dpiX = QVGlobalSettings().DefaultDPIX;
    if (dpiY == 0) dpiY = QVGlobalSettings().DefaultDPIY;
    uint32_t clrUsed = LE32(h + 32);
    // A count over 256 is treated as unset. An unset count at 1 to 8 bits means the full 2^bits,
    // so 4 bits gives 16. Deeper images with an unset count read no palette.
    if (clrUsed > 256) clrUsed = 0;
    if (clrUsed == 0 && info.Bits >= 1 && info.Bits <= 8) clrUsed = 1u << info.Bits;
    if (info.Compression == 3) {
      if (dm == 64) {
        progress.Fail(kModule, "OS/2 Huffman-coded bitmaps (compression 3 in a 64-byte header) are not supported");
        return;
      }
      // Later header versions hold the masks; an info header of 40 bytes is followed by them.
      uint8_t m[12];
      // Headers of 52 bytes or more hold the masks at offset 40. A shorter header is followed by
      // 12 mask bytes, which come before the palette.
      if (dm >= 52) {
        std::memcpy(m, h + 40, 12);
      } else if (ReadUpTo(stream, m, 12) != 12) {
        progress.Fail(kModule, "the bit-field masks are cut short in a %lld-byte stream", static_cast<long long>(size));
        return;
      }
      for (int i = 0; i < 3; ++i) info.Masks[i] = LE32(m + 4 * i);
    }
    if (clrUsed > 0) {
      std::vector<uint8_t> raw(static_cast<size_t>(clrUsed) * 4);
      if (ReadUpTo(stream, raw.data(), static_cast<int64_t>(raw.size())) != static_cast<int64_t>(raw.size())) {
        progress.Fail(kModule, "the palette of %u entries is cut short in a %lld-byte stream", clrUsed,
                      static_cast<long long>(size));
        return;
      }
      colorMap.resize(clrUsed);
      // Each entry is 4 bytes. The first three are copied in file order and the fourth is skipped.
      for (uint32_t i = 0; i < clrUsed; ++i) colorMap[i] = TRGB{raw[4 * i], raw[4 * i + 1], raw[4 * i + 2]};
    }
  }
  // Only the first 256 entries fit pal. colorMap keeps them all for params.
  std::copy_n(colorMap.begin(), std::min<size_t>(colorMap.size(), 256), pal.begin());
  params.SetColorMap(colorMap);
  params.SetDpiX(dpiX);
  params.SetDpiY(dpiY);
  // Height is never negative here, so only the upper bound needs clamping.
  params.SetWidth(static_cast<int32_t>(std::clamp<int64_t>(info.Width, INT32_MIN, INT32_MAX)));
  params.SetHeight(static_cast<int32_t>(std::min<int64_t>(info.Height, INT32_MAX)));
  params.SetOriginalWidth(params.Width());
  params.SetOriginalHeight(params.Height());
  params.SetImageCount(1);
  // Compression 1 or 2 is reported as RLE. Everything else, bit fields included, is reported as
  // uncompressed.
  params.SetBMP_Compression(info.Compression == 1 || info.Compression == 2 ? ioBMP_RLE : ioBMP_UNCOMPRESSED);
  switch (info.Bits) {
    case 1: case 4: case 8: params.SetBitsPerSample(info.Bits); params.SetSamplesPerPixel(1); break;
    case 16: params.SetBitsPerSample(5); params.SetSamplesPerPixel(3); break;
    case 32: params.SetBitsPerSample(8); params.SetSamplesPerPixel(4); break;
    default: params.SetBitsPerSample(8); params.SetSamplesPerPixel(3); break;
  }

  // An offset of 0 leaves the stream where the headers and palette ended.
  if (bfOffBits > 0) {
    if (bfOffBits > size - p0) {
      progress.Fail(kModule, "the pixel data starts at byte %lld, past the end of the %lld-byte stream",
                    static_cast<long long>(bfOffBits), static_cast<long long>(size - p0));
      return;
    }
    stream.SetPosition(p0 + bfOffBits);
  }
  const int64_t dataPos = stream.Position();
  const int64_t left = std::max<int64_t>(0, size - dataPos);
  // With a block size, the data runs to the block's end. For example, a block of 1000 with 118
  // bytes already consumed leaves 882. Otherwise SizeImage is used, and if that is 0 the rest of
  // the stream. The result is always clamped to what the stream holds. Only the RLE path uses it.
  int64_t dataLength = blockDim > 0 ? blockDim - (dataPos - p0) : static_cast<int64_t>(info.SizeImage);
  if (dataLength <= 0 && blockDim <= 0) dataLength = left;
  dataLength = std::clamp<int64_t>(dataLength, 0, left);

  // What can be decoded: compressions that match the bit count, sizes of at least one pixel.
  const bool bitsOk = info.Bits == 1 || info.Bits == 4 || info.Bits == 8 || info.Bits == 16 || info.Bits == 24 ||
                      info.Bits == 32;
  if (!bitsOk) {
    progress.Fail(kModule, "%d bits per pixel cannot be read (1, 4, 8, 16, 24 and 32 can)", info.Bits);
    return;
  }
  const uint32_t c = info.Compression;
  // RLE8 needs 8 bits, RLE4 needs 4, and bit fields need 16 or 32.
  const bool compressionOk = c == 0 || (c == 1 && info.Bits == 8) || (c == 2 && info.Bits == 4) ||
                             (c == 3 && (info.Bits == 16 || info.Bits == 32));
  if (!compressionOk) {
    progress.Fail(kModule, "compression %u at %d bits per pixel cannot be read", c, info.Bits);
    return;
  }
  if (info.Width < 0) {
    progress.Fail(kModule, "a width of %lld pixels", static_cast<long long>(info.Width));
    return;
  }
  // A preview ends here, with params filled and nothing decoded.
  if (preview || !bitmap) return;
  if (info.Width == 0 || info.Height == 0) {
    progress.Fail(kModule, "an image of %lld x %lld pixels has nothing to decode", static_cast<long long>(info.Width),
                  static_cast<long long>(info.Height));
    return;
  }

  const bool native = params.IsNativePixelFormat();
  const uint32_t* masks = info.Masks;
  // A mask of all 32 bits set marks 16-bit words as gray levels rather than colour fields.
  const bool gray16 = info.Bits == 16 && (MaskWidth(masks[0]) == 32 || MaskWidth(masks[1]) == 32 ||
                                          MaskWidth(masks[2]) == 32);
  // Without the native format, 4-bit and 8-bit indices and 16-bit gray are all expanded to 24-bit
  // RGB.
  TQVPixelFormat format = qv24RGB;
  if (info.Bits == 1) format = qv1g;
  else if ((info.Bits == 4 || info.Bits == 8) && native) format = qv8p;
  else if (gray16 && native) format = qv16g;

  TQVImageSizeRequest request;
  request.Module = kModule;
  request.Width = info.Width;
  request.Height = info.Height;
  // 32-bit sources with alpha also need an 8-bit mask plane, so it is counted here.
  request.BitsPerPixel = PIXELFORMAT2BITCOUNT[format] + (info.Bits == 32 && !ignoreAlpha ? 8 : 0);
  request.StreamBytes = left;
  // RLE data can be as short as one escape pair. Uncompressed data needs at least one full stored
  // row.
  request.MinStreamBytes = c == 1 || c == 2 ? 2 : Stride(info.Width, info.Bits);
  if (const TQVSizeVerdict verdict = QVImageSizeGate(request); !verdict) {
    progress.Fail(nullptr, "%s", verdict.Reason.c_str());
    return;
  }
  const int32_t width = static_cast<int32_t>(info.Width), height = static_cast<int32_t>(info.Height);
  if (!bitmap->Allocate(width, height, format)) {
    progress.Fail(kModule, "cannot allocate an image of %d x %d pixels", width, height);
    return;
  }
  // Only 16 entries are set for 4-bit data. Entries the file did not give are black through pal.
  if (format == qv8p) {
    const int32_t entries = info.Bits == 4 ? 16 : 256;
    for (int32_t i = 0; i < entries; ++i) bitmap->SetPalette(i, pal[static_cast<size_t>(i)]);
    bitmap->SetPaletteUsed(entries);
  }
  TRowProgress rows(progress, height);

  if (c == 1 || c == 2) {
    std::vector<uint8_t> data(static_cast<size_t>(dataLength));
    const int64_t got = ReadUpTo(stream, data.data(), dataLength);
    const bool to8 = format == qv8p;
    // put is called for every pixel, and runs mostly stay on one row, so the ScanLine pointer is
    // cached per row.
    int32_t cachedRow = -1;
    uint8_t* line = nullptr;
    auto put = [&](int64_t x, int64_t y, uint8_t index) {
      const int32_t r = BitmapRow(info, y);
      if (r != cachedRow) {
        line = bitmap->ScanLine(r);
        cachedRow = r;
      }
      if (!line) return;
      if (to8) line[x] = index;
      else reinterpret_cast<TRGB*>(line)[x] = pal[index];
    };
    // Passes `got`, so a short read decodes only the bytes that arrived. Rows never reached keep
    // their allocated contents.
    DecodeRLE(data.data(), got, c == 2, info, rows, progress, put);
    return;
  }

  const int64_t stride = Stride(info.Width, info.Bits);
  const int64_t rowLen = bitmap->RowLen();
  std::vector<uint8_t> row(static_cast<size_t>(stride));
  const int32_t redWidth = MaskWidth(masks[0]), greenWidth = MaskWidth(masks[1]), blueWidth = MaskWidth(masks[2]);
  // Each shift brings a field's top bit to bit 7, with field positions derived from the widths
  // alone. For 5-6-5: redShift 11-3=8 turns 0xF800 into 0xF8, greenShift 5-2=3 turns 0x07E0 into
  // 0xFC, and blueShift -3 turns 0x1F into 0xF8.
  const int32_t redShift = (greenWidth + blueWidth) - (8 - redWidth), greenShift = blueWidth - (8 - greenWidth),
                blueShift = -(8 - blueWidth);
  bool alphaAllZero = true;
  const bool wantAlpha = info.Bits == 32 && !ignoreAlpha;
  if (wantAlpha) {
    // The plane starts fully opaque. SyncFull at the end decides whether it is needed.
    if (!alpha) alpha = std::make_unique<TQVMask>();
    alpha->AllocateBits(width, height, 8);
    alpha->Fill(255);
    alpha->SetFull(false);
    if (!alpha->Bits()) {
      alpha.reset();
      progress.Fail(kModule, "cannot allocate the alpha plane of %d x %d pixels", width, height);
      return;
    }
  }
  int64_t k = 0;
  for (; k < height; ++k) {
    // k ends as the number of rows attempted, counting an abort before a row.
    if (!rows.Next(k)) break;
    const int64_t got = ReadUpTo(stream, row.data(), stride);
    // A short row fails the read but keeps the rows already stored.
    if (got < stride) {
      progress.Fail(kModule, "row %lld of %d needs %lld bytes at byte %lld; the %lld-byte stream ends first",
                    static_cast<long long>(k), height, static_cast<long long>(stride),
                    static_cast<long long>(dataPos + k * stride), static_cast<long long>(size));
      break;
    }
    const int32_t r = BitmapRow(info, k);
    uint8_t* line = bitmap->ScanLine(r);
    if (!line) break;
    switch (info.Bits) {
      case 1: case 24:
        // The bitmap row may be shorter than the 4-byte padded stride, so the copy takes the
        // smaller of the two.
        std::memcpy(line, row.data(), static_cast<size_t>(std::min(stride, rowLen)));
        break;
      case 4:
        for (int32_t x = 0; x < width; ++x) {
          // Even x takes the high nibble of byte x/2, odd x the low one.
          const uint8_t index = (x & 1) ? row[static_cast<size_t>(x >> 1)] & 15 : row[static_cast<size_t>(x >> 1)] >> 4;
          if (format == qv8p) line[x] = index;
          else reinterpret_cast<TRGB*>(line)[x] = pal[index];
        }
        break;
      case 8:
        if (format == qv8p) std::memcpy(line, row.data(), static_cast<size_t>(width));
        else
          for (int32_t x = 0; x < width; ++x) reinterpret_cast<TRGB*>(line)[x] = pal[row[static_cast<size_t>(x)]];
        break;
      case 16:
        for (int32_t x = 0; x < width; ++x) {
          // Pixel x is the little-endian word at byte 2x. Without the native format, gray keeps
          // only its high byte.
          const uint32_t word = LE16(row.data() + 2 * x);
          if (gray16) {
            if (format == qv16g) std::memcpy(line + 2 * x, &word, 2);
            else {
              const uint8_t g = static_cast<uint8_t>(word >> 8);
              reinterpret_cast<TRGB*>(line)[x] = TRGB{g, g, g};
            }
          } else {
            reinterpret_cast<TRGB*>(line)[x] =
                TRGB{ShiftTo8(word & masks[2], blueShift), ShiftTo8(word & masks[1], greenShift),
                     ShiftTo8(word & masks[0], redShift)};
          }
        }
        break;
      case 32: {
        uint8_t* a = wantAlpha ? alpha->ScanLine(r) : nullptr;
        for (int32_t x = 0; x < width; ++x) {
          const uint8_t* p = row.data() + 4 * static_cast<size_t>(x);
          // Bytes 0 to 2 are copied in file order. Byte 3 goes to the alpha plane when one is
          // wanted.
          reinterpret_cast<TRGB*>(line)[x] = TRGB{p[0], p[1], p[2]};
          if (a) {
            a[x] = p[3];
            if (p[3]) alphaAllZero = false;
          }
        }
        break;
      }
      default: break;
    }
  }
  if (info.Bits == 1 && colorMap.size() == 2 && colorMap[0] == TRGB{255, 255, 255} && colorMap[1] == TRGB{0, 0, 0}) {
    // White, black: inverted so that what shows white stays white.
    const int64_t fullBytes = width / 8;
    // For example, width 10 gives 1 full byte and 2 tail bits. 0xFF00 >> 2 is 0x3FC0, and its low
    // byte 0xC0 flips only the two pixel bits, leaving the padding bits as they were.
    const int32_t tailBits = width % 8;
    for (int32_t y = 0; y < height; ++y) {
      uint8_t* line = bitmap->ScanLine(y);
      if (!line) break;
      for (int64_t i = 0; i < fullBytes; ++i) line[i] = static_cast<uint8_t>(~line[i]);
      if (tailBits) line[fullBytes] ^= static_cast<uint8_t>(0xFF00 >> tailBits);
    }
  }
  if (wantAlpha && alpha) {
    alpha->SyncFull();
    // An all-zero alpha plane, or one that is entirely opaque, is dropped, so the caller gets no
    // mask.
    if (alphaAllZero || alpha->Full()) alpha.reset();
  }
}

}  // namespace quarvel
