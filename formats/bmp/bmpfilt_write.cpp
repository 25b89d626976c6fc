// BMP writing: 1, 4, 8, 24 and 32 bits under a core, info or OS/2 2.x header, RLE4 and RLE8;
// and the palette layout the BMP and icon writers share.
#include <algorithm>
#include <span>
#include <vector>

#include "formats/bmp/bmpfilt.h"
#include "formats/bmp/bmpfilt_internal.h"
#include "image/bitmap.h"
#include "image/conversions.h"
#include "image/indexed_rows.h"
#include "io/io_params.h"
#include "platform/progress.h"
#include "platform/stream.h"

namespace quarvel {

using namespace bmpfilt;

namespace bmpfilt {

// A zero or negative count writes nothing. A short write reports a failure naming both byte
// counts, with a negative result from the stream shown as 0. The caller's progress record carries
// the failure, so later writes still run and the caller checks the abort state.
void SafeStreamWrite(TQVStream& stream, TProgressRec& progress, const void* buffer, int64_t count,
                     const char* module) {
  if (count <= 0) return;
  const int64_t done = stream.Write(buffer, count);
  if (done < count)
    progress.Fail(module, "a write of %lld bytes stopped after %lld%s", static_cast<long long>(count),
                  static_cast<long long>(std::max<int64_t>(done, 0)), stream.LastErrorSuffix().c_str());
}

}  // namespace bmpfilt

// ---------------------------------------------------------------------------------------
// RLE encoding

namespace {

// Pending literal pixels [from, to) in chunks of at most 255.
void WAbs(const uint8_t* row, int32_t from, int32_t to, bool rle4, std::vector<uint8_t>& out) {
  // Each pass emits at most 255 pixels because every RLE count is one byte; a 600-pixel span goes
  // out as 255, 255 and 90.
  while (from < to) {
    const int32_t n = std::min(255, to - from);
    const uint8_t* p = row + from;
    // Absolute mode needs at least three pixels, so a single pixel is written as a run of one. In
    // RLE4 its index sits in the high nibble.
    if (n == 1) {
      out.push_back(1);
      out.push_back(rle4 ? static_cast<uint8_t>(p[0] << 4) : p[0]);
    } else if (n == 2) {
      // In RLE4, a run's two nibbles alternate, so two different pixels fit in one run of 2. RLE8
      // has no such form and writes two runs of 1.
      if (rle4) {
        out.push_back(2);
        out.push_back(static_cast<uint8_t>((p[0] << 4) | (p[1] & 15)));
      } else {
        out.insert(out.end(), {1, p[0], 1, p[1]});
      }
    } else {
      // Absolute mode is a 0 byte, the pixel count, then the data. In RLE4 that is ceil(n/2)
      // bytes, so 5 pixels take 3 bytes.
      out.push_back(0);
      out.push_back(static_cast<uint8_t>(n));
      int32_t bytes = 0;
      if (rle4) {
        for (int32_t i = 0; i < n; i += 2) {
          out.push_back(static_cast<uint8_t>((p[i] << 4) | (i + 1 < n ? p[i + 1] & 15 : 0)));
          ++bytes;
        }
      } else {
        out.insert(out.end(), p, p + n);
        bytes = n;
      }
      // Absolute data must end on a 16-bit boundary, so an odd byte count gets one zero byte. Five
      // RLE4 pixels (3 bytes) therefore take 4.
      if (bytes & 1) out.push_back(0);
    }
    from += n;
  }
}

// `literal` marks where the pending unencoded pixels start and `x` scans ahead. Whenever two
// neighbours match, the pending literals are flushed and a run of up to 255 is counted. For
// example, {5,5,5,7} gives 3,5 (run), then 1,7 (single pixel), then the end-of-line pair 0,0. The
// result is the number of bytes appended, end-of-line included.
int32_t CompressRow(const uint8_t* row, int32_t width, bool rle4, std::vector<uint8_t>& out) {
  const size_t start = out.size();
  int32_t literal = 0, x = 0;
  while (x < width) {
    // This keeps a pending literal span from growing past what one absolute chunk can hold, by
    // emitting the first 255 of it early.
    if (x - literal > 255) WAbs(row, literal, literal + 255, rle4, out), literal += 255;
    if (x + 1 >= width || row[x] != row[x + 1]) {
      ++x;
      continue;
    }
    WAbs(row, literal, x, rle4, out);
    int32_t end = x + 1;
    while (end < width && end - x < 255 && row[end] == row[x]) ++end;
    out.push_back(static_cast<uint8_t>(end - x));
    // An RLE4 run repeats the same nibble in both halves, so the decoder shows one colour for the
    // whole run.
    out.push_back(rle4 ? static_cast<uint8_t>((row[x] << 4) | (row[x] & 15)) : row[x]);
    x = literal = end;
  }
  WAbs(row, literal, width, rle4, out);
  out.push_back(0);
  out.push_back(0);
  return static_cast<int32_t>(out.size() - start);
}

}  // namespace

int32_t CompressRLE8row(const uint8_t* row, int32_t width, std::vector<uint8_t>& out) {
  return CompressRow(row, width, false, out);
}
int32_t CompressRLE4row(const uint8_t* row, int32_t width, std::vector<uint8_t>& out) {
  return CompressRow(row, width, true, out);
}

// ---------------------------------------------------------------------------------------
// BMPWriteStream

namespace {

constexpr const char* kModule = "BMP";

// A copy of `source` in qv24RGB, alpha kept; nullptr when it cannot be made.
std::unique_ptr<TQVBitmap> Copy24(TQVBitmap& source) {
  // The copy is made before any conversion, so the source's pixel format is never changed here.
  auto copy = std::make_unique<TQVBitmap>(source);
  if (copy->PixelFormat() != qv24RGB) copy->SetPixelFormat(qv24RGB);
  // A conversion that leaves the copy empty or in another format counts as an allocation failure
  // for the caller.
  if (copy->IsEmpty() || copy->PixelFormat() != qv24RGB) return nullptr;
  return copy;
}

// The two colours of an image that holds exactly two, darker first; false otherwise.
bool TwoColours(TQVBitmap& rgb, TRGB& dark, TRGB& light) {
  TRGB seen[2];
  int32_t n = 0;
  for (int32_t y = 0; y < rgb.Height(); ++y) {
    const auto* line = reinterpret_cast<const TRGB*>(rgb.ScanLine(y));
    if (!line) return false;
    for (int32_t x = 0; x < rgb.Width(); ++x) {
      const TRGB c = line[x];
      // Scanning stops at the third distinct colour, so an image with many colours costs no more
      // than it takes to find three.
      if ((n > 0 && c == seen[0]) || (n > 1 && c == seen[1])) continue;
      if (n == 2) return false;
      seen[n++] = c;
    }
  }
  // A single-colour image also returns false, and is then converted to one bit instead.
  if (n != 2) return false;
  // The darker colour becomes palette index 0 and the lighter index 1. The row loop sets a bit
  // only for pixels equal to `light`.
  const bool swap = QVGray8(seen[1]) < QVGray8(seen[0]);
  dark = seen[swap ? 1 : 0];
  light = seen[swap ? 0 : 1];
  return true;
}

}  // namespace

void BMPWriteStream(TQVStream& stream, TQVBitmap& bitmap, TIOParams& params, TProgressRec& progress,
                    bool save32BitAsAlpha) {
  if (bitmap.IsEmpty()) {
    progress.Fail(kModule, "nothing to write: the image is %d x %d pixels", bitmap.Width(), bitmap.Height());
    return;
  }
  // The 12-byte core header stores width and height in 16 bits, which is why the 65535 limit
  // applies only to it.
  const bool core = params.BMP_Version() == ioBMP_BMOS2V1;
  const int32_t width = bitmap.Width(), height = bitmap.Height();
  if (core && (width > 65535 || height > 65535)) {
    progress.Fail(kModule, "an OS/2 1.x header holds at most 65535 x 65535 pixels, the image is %d x %d", width, height);
    return;
  }
  // Work on copies: the caller's bitmap leaves as it came.
  std::unique_ptr<TQVBitmap> work;
  TQVBitmap* src = &bitmap;
  // When src is not yet qv24RGB, it is replaced by a converted copy owned by `work`. Copy24 reads
  // *src before the assignment releases any earlier copy, so converting an existing copy is fine.
  // A failed conversion leaves src null.
  auto toRGB = [&]() -> bool {
    if (src->PixelFormat() == qv24RGB) return true;
    work = Copy24(*src);
    src = work.get();
    return src != nullptr;
  };
  const TQVPixelFormat f = bitmap.PixelFormat();
  // Only 1-bit grey, 24-bit RGB, 8-bit palette and 8-bit grey are used directly. Any other format
  // is converted to qv24RGB first.
  bool ok = f == qv1g || f == qv24RGB || f == qv8p || f == qv8g || toRGB();
  bool hasAlpha = src && src->HasAlphaChannel();
  // OS/2 1.x has no 32-bit form: its alpha is merged too.
  if (ok && hasAlpha && (!save32BitAsAlpha || core)) {
    // The alpha merge must not touch the caller's bitmap, so a copy is made first while src still
    // points at it.
    if (src == &bitmap) {
      work = Copy24(bitmap);
      src = work.get();
    } else {
      // Here src is already a copy made by toRGB, so the call only confirms it is qv24RGB.
      ok = toRGB();
    }
    if (src) src->RemoveAlphaChannel(true, 0xFFFFFF);
    hasAlpha = false;
  }
  if (!ok || !src) {
    progress.Fail(kModule, "cannot allocate a copy of the %d x %d image to write", width, height);
    return;
  }
  // Bit depth is chosen by precedence. An explicit 1 or 4 bits per sample wins. Otherwise one
  // sample per pixel gives 8, remaining alpha gives 32, and anything else gives 24. For example, 3
  // samples with alpha kept gives 32.
  int32_t bits = 24;
  if (params.BitsPerSample() == 1 || params.BitsPerSample() == 4) bits = params.BitsPerSample();
  else if (params.SamplesPerPixel() == 1) bits = 8;
  else if (hasAlpha) bits = 32;
  // The 24- and 32-bit row code reads TRGB pixels, so an 8-bit grey or palette source must be
  // converted here.
  if ((bits == 24 || bits == 32) && !toRGB()) {
    progress.Fail(kModule, "cannot allocate a copy of the %d x %d image to write", width, height);
    return;
  }
  // RLE is used only for 4 or 8 bits under a non-core header. A 1-bit, 24-bit or OS/2 1.x write
  // stays uncompressed whatever the parameter says.
  const bool rle = !core && (bits == 4 || bits == 8) && params.BMP_Compression() == ioBMP_RLE;

  // Pixels as indices (1, 4, 8 bits) with their palette.
  std::vector<TRGB> palette;
  std::unique_ptr<TQVIndexedRows> indexed;
  std::unique_ptr<TQVBitmap> oneBit;
  TRGB dark{}, light{};
  bool twoColours = false;
  if (bits == 1) {
    if (src->PixelFormat() == qv1g) {
      palette = {TRGB{0, 0, 0}, TRGB{255, 255, 255}};
    } else {
      if (!toRGB()) {
        progress.Fail(kModule, "cannot allocate a copy of the %d x %d image to write", width, height);
        return;
      }
      twoColours = TwoColours(*src, dark, light);
      if (twoColours) {
        palette = {dark, light};
      } else {
        oneBit = std::make_unique<TQVBitmap>(*src);
        oneBit->SetPixelFormat(qv1g);
        if (oneBit->PixelFormat() != qv1g || oneBit->IsEmpty()) {
          progress.Fail(kModule, "cannot convert the %d x %d image to one bit", width, height);
          return;
        }
        src = oneBit.get();
        palette = {TRGB{0, 0, 0}, TRGB{255, 255, 255}};
      }
    }
  } else if (bits == 4 || bits == 8) {
    // For 4 and 8 bits, QVMakeIndexedRows supplies both the palette and, per row, the indices the
    // loop writes.
    indexed = QVMakeIndexedRows(*src, bits, false);
    if (!indexed) {
      progress.Fail(kModule, "cannot allocate a copy of the %d x %d image to write", width, height);
      return;
    }
    palette = indexed->Palette;
  }
  // The palette actually written is reported back through the parameters' colour map.
  if (bits <= 8) params.SetColorMap(palette);

  // Headers, completed at the end.
  const int64_t p0 = stream.Position();
  // Only the signature is known now. The size and data offset are patched in after the pixels are
  // written.
  uint8_t fileHeader[14] = {'B', 'M'};
  SafeStreamWrite(stream, progress, fileHeader, 14);
  const int64_t infoPos = stream.Position();
  // The header size selects the layout: 12 bytes for OS/2 1.x, 64 for OS/2 2.x, and 40 for the
  // info header.
  const int32_t headerSize = core ? 12 : params.BMP_Version() == ioBMP_BMOS2V2 ? 64 : 40;
  uint8_t info[64] = {};
  Put32(info, static_cast<uint32_t>(headerSize));
  if (core) {
    Put16(info + 4, static_cast<uint32_t>(width));
    Put16(info + 6, static_cast<uint32_t>(height));
    Put16(info + 8, 1);
  } else {
    Put32(info + 4, static_cast<uint32_t>(width));
    Put32(info + 8, static_cast<uint32_t>(height));
    Put16(info + 12, 1);
    // The compression field is 2 for RLE4, 1 for RLE8 and 0 for uncompressed.
    Put32(info + 16, rle ? (bits == 4 ? 2 : 1) : 0);
    Put32(info + 24, static_cast<uint32_t>(DpiToPels(params.DpiX())));
    Put32(info + 28, static_cast<uint32_t>(DpiToPels(params.DpiY())));
    if (bits <= 8) {
      // Both colour-count fields are set to the full table size, for example 16 for 4 bits.
      Put32(info + 32, 1u << bits);
      Put32(info + 36, 1u << bits);
    }
  }
  SafeStreamWrite(stream, progress, info, headerSize);
  if (!palette.empty()) {
    std::vector<uint8_t> raw;
    // Entries are stored blue, green, red. Non-core headers add a zero fourth byte, while the core
    // header uses 3-byte entries.
    for (const TRGB& c : palette) {
      raw.insert(raw.end(), {c.b, c.g, c.r});
      if (!core) raw.push_back(0);
    }
    SafeStreamWrite(stream, progress, raw.data(), static_cast<int64_t>(raw.size()));
  }
  // The pixel data starts here; this is the offset later patched into the file header.
  const int64_t paletteEnd = stream.Position();

  const int64_t stride = Stride(width, bits);
  std::vector<uint8_t> out(static_cast<size_t>(stride));
  std::vector<uint8_t> indices(static_cast<size_t>(width));
  std::vector<uint8_t> packed;
  // This gives the percent step per row, e.g. 0.5 for a 200-row image. It is reported only when
  // the whole percent changes.
  const double step = 100.0 / height;
  int32_t lastPer = -1;
  // Rows go out from the bottom up, which is the row order implied by the positive height written
  // in the header.
  for (int32_t y = height - 1; y >= 0; --y) {
    const int32_t per = static_cast<int32_t>((height - 1 - y) * step);
    if (progress.fOnProgress && per != lastPer) progress.Report(lastPer = per);
    if (progress.IsAborting()) break;
    // Clearing the buffer leaves the stride padding zero, and gives the OR-based 1- and 4-bit
    // packing a clean start.
    std::fill(out.begin(), out.end(), 0);
    const uint8_t* line = src->ScanLine(y);
    if (!line) {
      progress.Fail(kModule, "row %d of the image cannot be read", y);
      break;
    }
    if (bits == 1) {
      if (twoColours) {
        const auto* rgb = reinterpret_cast<const TRGB*>(line);
        for (int32_t x = 0; x < width; ++x)
          if (rgb[x] == light) out[static_cast<size_t>(x >> 3)] |= static_cast<uint8_t>(0x80 >> (x & 7));
      } else {
        // A qv1g source already has the file's bit layout, so its row bytes are copied as they
        // are.
        std::copy_n(line, std::min<int64_t>(stride, src->RowLen()), out.begin());
      }
    } else if (bits == 4 || bits == 8) {
      indexed->Row(y, indices.data());
      if (rle) {
        packed.clear();
        // Compressed rows vary in length and are written directly, so they bypass the fixed-stride
        // buffer.
        if (bits == 8) CompressRLE8row(indices.data(), width, packed);
        else CompressRLE4row(indices.data(), width, packed);
        // Row 0 is written last, so it alone gets the end-of-bitmap pair 0,1 after its end-of-line
        // pair.
        if (y == 0) packed.insert(packed.end(), {0, 1});
        SafeStreamWrite(stream, progress, packed.data(), static_cast<int64_t>(packed.size()));
        continue;
      }
      if (bits == 8) {
        std::copy(indices.begin(), indices.end(), out.begin());
      } else {
        // Even pixels take the high nibble and odd ones the low nibble: x = 3 lands in the low
        // nibble of byte 1.
        for (int32_t x = 0; x < width; ++x)
          out[static_cast<size_t>(x >> 1)] |= static_cast<uint8_t>((x & 1) ? indices[static_cast<size_t>(x)] & 15
                                                                            : indices[static_cast<size_t>(x)] << 4);
      }
    } else if (bits == 24) {
      std::copy_n(line, static_cast<size_t>(width) * 3, out.begin());
    } else {
      const auto* rgb = reinterpret_cast<const TRGB*>(line);
      const uint8_t* a = src->AlphaChannel()->ScanLine(y);
      const bool oneBitAlpha = src->AlphaChannel()->PixelFormat() == qv1g;
      for (int32_t x = 0; x < width; ++x) {
        uint8_t* p = out.data() + 4 * static_cast<size_t>(x);
        p[0] = rgb[x].b;
        p[1] = rgb[x].g;
        p[2] = rgb[x].r;
        // Without an alpha row every pixel is opaque (255). A 1-bit alpha row expands each bit to
        // 0 or 255, and an 8-bit row is copied byte for byte.
        p[3] = !a ? 255 : oneBitAlpha ? ((a[x >> 3] & (0x80 >> (x & 7))) ? 255 : 0) : a[x];
      }
    }
    SafeStreamWrite(stream, progress, out.data(), stride);
  }
  // After an abort the placeholder headers are left unpatched.
  if (progress.IsAborting()) return;

  const int64_t p2 = stream.Position();
  const int64_t fileSize = p2 - p0;
  // The file size field holds 32 bits.
  if (fileSize > 0xFFFFFFFFLL) {
    progress.Fail(kModule, "a file of %lld bytes; a bitmap file holds less than 4 GiB", static_cast<long long>(fileSize));
    return;
  }
  Put32(fileHeader + 2, static_cast<uint32_t>(fileSize));
  // The data offset covers everything before the pixels. For a 40-byte header with 256 four-byte
  // entries, it is 14 + 40 + 1024 = 1078.
  Put32(fileHeader + 10, static_cast<uint32_t>(paletteEnd - p0));
  stream.SetPosition(p0);
  SafeStreamWrite(stream, progress, fileHeader, 14);
  if (core) {
    // The bit count, and in non-core headers the pixel data size, are written only now. The pixel
    // size is the real compressed length when RLE was used.
    Put16(info + 10, static_cast<uint32_t>(bits));
  } else {
    Put16(info + 14, static_cast<uint32_t>(bits));
    Put32(info + 20, static_cast<uint32_t>(p2 - paletteEnd));
  }
  stream.SetPosition(infoPos);
  SafeStreamWrite(stream, progress, info, headerSize);
  // The stream is left positioned after the pixel data, as if the file had been written in one
  // pass.
  stream.SetPosition(p2);
}

}  // namespace quarvel
