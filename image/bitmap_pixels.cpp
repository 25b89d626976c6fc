// TQVBitmap: pixel access, alpha, fill, resize, masks and memory views.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "image/bitmap.h"
#include "image/conversions.h"
#include "image/pixel_access.h"
#include "platform/settings.h"

namespace quarvel {

namespace {

// Division by 256 rounding toward minus infinity, as the alpha merge asks.
int64_t FloorDiv256(int64_t v) { return v >= 0 ? v / 256 : -((-v + 255) / 256); }

// True only when all three channels are 255; the colour formats use this as their test for a pixel
// that keeps the bitmap Full.
bool IsWhite(TRGB c) { return c.r == 255 && c.g == 255 && c.b == 255; }

// One pixel of `format` for a fill value; returns its byte size (0 for qv1g).
int32_t FillPattern(TQVPixelFormat format, double value, uint8_t* out, bool& full) {
  // The fill value is truncated toward zero (3.9 gives 3, -3.9 gives -3). The integer is also read
  // as a TColor, so colour formats get their colour from the same number that gray formats store
  // directly.
  const int64_t v = static_cast<int64_t>(std::trunc(value));
  const TRGB c = TColor2TRGB(static_cast<TColor>(v));
  switch (format) {
    // A size of 0 tells FillRows to set bits one at a time; out[0] holds only 0 or 1, so any
    // nonzero value turns the bit on.
    case qv1g: full = v != 0; out[0] = v != 0; return 0;
    case qv8p:
    // Only the low byte is stored, yet Full needs the untruncated integer to be exactly 255: a
    // value of 511 writes byte 255 but leaves full false. qv8p stores the value as a palette index
    // under the same rule.
    case qv8g: out[0] = static_cast<uint8_t>(v); full = v == 255; return 1;
    case qv16g: {
      // Same rule at 16 bits: 65535 is full, while 131071 stores 65535 but is not.
      const uint16_t w = static_cast<uint16_t>(v);
      std::memcpy(out, &w, 2);
      full = v == 65535;
      return 2;
    }
    case qv24RGB: std::memcpy(out, &c, 3); full = IsWhite(c); return 3;
    case qv32f: {
      // The float format takes the value before truncation, so 0.5 fills with 0.5; only exactly
      // 1.0 counts as full.
      const float f = static_cast<float>(value);
      std::memcpy(out, &f, 4);
      full = value == 1.0;
      return 4;
    }
    case qvCMYK: {
      // CMYK is derived from the RGB colour, and fullness is judged on that RGB, not on the CMYK
      // bytes.
      const TCMYK k = QVRGB2CMYK(c);
      std::memcpy(out, &k, 4);
      full = IsWhite(c);
      return 4;
    }
    case qv48RGB: {
      // Each 8-bit channel times 257 spreads 0..255 over 0..65535, so 255 becomes 65535.
      const TRGB48 w{static_cast<uint16_t>(c.r * 257), static_cast<uint16_t>(c.g * 257), static_cast<uint16_t>(c.b * 257)};
      std::memcpy(out, &w, 6);
      full = IsWhite(c);
      return 6;
    }
    case qvCIELab: {
      const TCIELab l = QVRGB2CIELAB(c);
      std::memcpy(out, &l, 3);
      full = IsWhite(c);
      return 3;
    }
    case qv32RGB: {
      // Built from the colour's b, g and r with an alpha byte of 255, so a fill never leaves a
      // packed pixel transparent.
      const TRGBA a{c.b, c.g, c.r, 255};
      std::memcpy(out, &a, 4);
      full = IsWhite(c);
      return 4;
    }
    // -1 marks a format with no pattern; FillRows then writes nothing, and Fill and FillRect clear
    // Full.
    default: full = false; return -1;
  }
}

// Byte x>>3 holds the pixel and qvbitmask1[x & 7] picks its bit in that byte; the other seven bits
// are kept.
void SetBit(uint8_t* row, int32_t x, bool on) {
  if (on) row[x >> 3] |= qvbitmask1[x & 7];
  else row[x >> 3] &= static_cast<uint8_t>(~qvbitmask1[x & 7]);
}

// Copies `count` pixels of `bits` bits per pixel from src[sx..] to dst[dx..].
void CopyPixels(uint8_t* dst, int32_t dx, const uint8_t* src, int32_t sx, int32_t count, int32_t bits) {
  if (count <= 0) return;
  // 1-bit pixels go one bit at a time because source and destination offsets need not sit at the
  // same position within a byte.
  if (bits == 1) {
    for (int32_t i = 0; i < count; ++i) SetBit(dst, dx + i, src[(sx + i) >> 3] & qvbitmask1[(sx + i) & 7]);
  } else {
    // Whole-byte formats copy count * bits/8 bytes in one call (24 bits gives 3 bytes per pixel);
    // memmove keeps the copy correct if the ranges overlap.
    const int64_t b = bits / 8;
    std::memmove(dst + dx * b, src + sx * b, static_cast<size_t>(count * b));
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------
// typed access

void TQVBitmap::SetPixels_qv1g(int32_t x, int32_t y, bool v) {
  // No typed setter sets Full back to true; each one at most clears it when the value is below the
  // format's maximum.
  SetBit(ScanLine(y), x, v);
  if (!v) fFull = false;
}
void TQVBitmap::SetPixels_qv8(int32_t x, int32_t y, uint8_t v) {
  ScanLine(y)[x] = v;
  if (v != 255) fFull = false;
}
uint16_t TQVBitmap::Pixels_qv16g(int32_t x, int32_t y) { return QVLoadPixel<uint16_t>(ScanLine(y), x); }
void TQVBitmap::SetPixels_qv16g(int32_t x, int32_t y, uint16_t v) {
  QVStorePixel(ScanLine(y), x, v);
  if (v != 65535) fFull = false;
}
float TQVBitmap::Pixels_qv32f(int32_t x, int32_t y) { return QVLoadPixel<float>(ScanLine(y), x); }
void TQVBitmap::SetPixels_qv32f(int32_t x, int32_t y, float v) {
  QVStorePixel(ScanLine(y), x, v);
  // Any value below 1.0 clears Full; values at or above 1.0 leave it as it was.
  if (v < 1.0f) fFull = false;
}
TCMYK TQVBitmap::Pixels_qvCMYK(int32_t x, int32_t y) { return QVLoadPixel<TCMYK>(ScanLine(y), x); }
// The CMYK and CIELab setters leave Full untouched.
void TQVBitmap::SetPixels_qvCMYK(int32_t x, int32_t y, TCMYK v) { QVStorePixel(ScanLine(y), x, v); }
TCIELab TQVBitmap::Pixels_qvCIELab(int32_t x, int32_t y) { return QVLoadPixel<TCIELab>(ScanLine(y), x); }
void TQVBitmap::SetPixels_qvCIELab(int32_t x, int32_t y, TCIELab v) { QVStorePixel(ScanLine(y), x, v); }
TRGB TQVBitmap::Pixels_qv24RGB(int32_t x, int32_t y) { return QVLoadPixel<TRGB>(ScanLine(y), x); }
void TQVBitmap::SetPixels_qv24RGB(int32_t x, int32_t y, TRGB v) {
  QVStorePixel(ScanLine(y), x, v);
  if (!IsWhite(v)) fFull = false;
}
TRGBA TQVBitmap::Pixels_qv32RGB(int32_t x, int32_t y) { return QVLoadPixel<TRGBA>(ScanLine(y), x); }
void TQVBitmap::SetPixels_qv32RGB(int32_t x, int32_t y, TRGBA v) {
  QVStorePixel(ScanLine(y), x, v);
  // The alpha byte plays no part in the Full test; only the three colour bytes must be 255.
  if (v.b != 255 || v.g != 255 || v.r != 255) fFull = false;
}
TRGB48 TQVBitmap::Pixels_qv48RGB(int32_t x, int32_t y) { return QVLoadPixel<TRGB48>(ScanLine(y), x); }
void TQVBitmap::SetPixels_qv48RGB(int32_t x, int32_t y, TRGB48 v) {
  QVStorePixel(ScanLine(y), x, v);
  if (v.b != 65535 || v.g != 65535 || v.r != 65535) fFull = false;
}

TRGB TQVBitmap::Pixels(int32_t x, int32_t y) {
  const uint8_t* row = ScanLine(y);
  // A row that cannot be reached reads as black rather than failing.
  if (!row) return TRGB{0, 0, 0};
  return QVReadPixelRGB(fPixelFormat, row, x, fRGBPalette.get(), fRGBPaletteLen);
}

void TQVBitmap::SetPixels(int32_t x, int32_t y, TRGB v) {
  // Palette bitmaps are skipped because no mapping from a colour to a palette index is made here.
  if (fPixelFormat == qv8p || fPixelFormat == qvnull) return;
  uint8_t* row = ScanLine(y);
  if (!row) return;
  QVWritePixelRGB(fPixelFormat, row, x, v);
  // The typed setters' rule: anything below the format's maximum clears Full.
  switch (fPixelFormat) {
    // A 1-bit pixel is written as off only when all three channels are zero, so only that case
    // clears Full.
    case qv1g: if (!(v.r | v.g | v.b)) fFull = false; break;
    case qv8g: if (QVGray8(v) != 255) fFull = false; break;
    case qv16g:
    // qv16g and qv32f store a gray derived from QVGray8, so the same 8-bit gray test decides Full
    // for them.
    case qv32f: if (QVGray8(v) != 255) fFull = false; break;
    default: if (!IsWhite(v)) fFull = false; break;
  }
}

// ---------------------------------------------------------------------------------------
// alpha

TQVBitmap* TQVBitmap::AlphaChannel() {
  // An alpha plane has no alpha of its own. For other bitmaps the plane is created on first call
  // with the same size and location, so even Alpha() or Fill(TRGBA) leaves a plane behind.
  if (fIsAlpha) return nullptr;
  if (!fAlphaChannel) fAlphaChannel = std::make_unique<TQVBitmap>(fWidth, fHeight, fLocation);
  return fAlphaChannel.get();
}

void TQVBitmap::SetAlphaChannel(std::unique_ptr<TQVBitmap> alpha) {
  // The flag makes Alpha and SetAlpha on the plane address its own pixels and stops AlphaChannel
  // from giving the plane a plane of its own.
  if (alpha) alpha->fIsAlpha = true;
  fAlphaChannel = std::move(alpha);
}

uint8_t TQVBitmap::Alpha(int32_t x, int32_t y) {
  TQVBitmap* a = fIsAlpha ? this : AlphaChannel();
  // With no usable plane every pixel reads as opaque.
  if (!a || a->IsEmpty()) return 255;
  const uint8_t* row = a->ScanLine(y);
  if (!row) return 255;
  // A 1-bit plane (from a 1-bit mask) reads as fully in or out.
  if (a->fPixelFormat == qv1g) return (row[x >> 3] & qvbitmask1[x & 7]) ? 255 : 0;
  return row[x];
}

void TQVBitmap::SetAlpha(int32_t x, int32_t y, uint8_t v) {
  TQVBitmap* a = fIsAlpha ? this : AlphaChannel();
  if (!a || a->IsEmpty()) return;
  uint8_t* row = a->ScanLine(y);
  if (!row) return;
  if (a->fPixelFormat == qv1g) SetBit(row, x, v != 0);
  else row[x] = v;
  // Any value below 255 clears Full on the plane and on this bitmap, which are the same object
  // when this is itself a plane.
  if (v != 255) {
    a->fFull = false;
    fFull = false;
  }
}

void TQVBitmap::RemoveAlphaChannel(bool merge, TColor backgroundColor) {
  if (fIsAlpha || !fAlphaChannel) return;
  // Only 24-bit RGB is blended into the background; for any other format, or when merge is false,
  // the plane is simply dropped.
  if (merge && fPixelFormat == qv24RGB && !IsEmpty()) {
    const TRGB bg = TColor2TRGB(backgroundColor);
    TQVBitmap& a = *fAlphaChannel;
    const bool oneBit = a.fPixelFormat == qv1g;
    for (int32_t y = 0; y < fHeight; ++y) {
      uint8_t* row = ScanLine(y);
      const uint8_t* arow = a.ScanLine(y);
      if (!row || !arow) continue;
      for (int32_t x = 0; x < fWidth; ++x) {
        const int64_t al = oneBit ? ((arow[x >> 3] & qvbitmask1[x & 7]) ? 255 : 0) : arow[x];
        uint8_t* p = row + 3 * static_cast<int64_t>(x);
        // Background channels are listed as b, g, r to line up with the byte order this loop uses
        // for each stored pixel.
        const uint8_t bgc[3] = {bg.b, bg.g, bg.r};
        // Each channel becomes bg + floor(alpha * (pixel - bg) / 256). Pixel 200, background 0,
        // alpha 128 gives 100. Flooring matters for pixels darker than the background: pixel 0,
        // background 255, alpha 255 gives 255 + floor(-65025/256) = 0, where truncation would
        // leave 1.
        for (int c = 0; c < 3; ++c)
          p[c] = static_cast<uint8_t>(bgc[c] + FloorDiv256(al * (static_cast<int64_t>(p[c]) - bgc[c])));
      }
    }
  }
  fAlphaChannel.reset();
}

void TQVBitmap::SynchronizeRGBA(bool rgbaToAlpha) {
  // Only the packed 32-bit format carries alpha in its pixels; byte 3 of each 4-byte pixel is
  // paired with one byte of the plane.
  if (fPixelFormat != qv32RGB || IsEmpty()) return;
  // The plane is created if missing, so a call on a bitmap without one adds a plane.
  TQVBitmap* a = AlphaChannel();
  if (!a || a->IsEmpty()) return;
  for (int32_t y = 0; y < fHeight; ++y) {
    uint8_t* row = ScanLine(y);
    uint8_t* arow = a->ScanLine(y);
    if (!row || !arow) continue;
    for (int32_t x = 0; x < fWidth; ++x) {
      // True copies pixel alpha into the plane and then recomputes the plane's Full; false copies
      // the plane back into the pixels and recomputes nothing.
      if (rgbaToAlpha) arow[x] = row[4 * static_cast<int64_t>(x) + 3];
      else row[4 * static_cast<int64_t>(x) + 3] = arow[x];
    }
  }
  if (rgbaToAlpha) a->SyncFull();
}

void TQVBitmap::SyncFull() {
  // Float pixels cannot be judged byte by byte, so they never count as full; an empty bitmap is
  // not full either.
  if (IsEmpty() || fPixelFormat == qv32f) {
    fFull = false;
    return;
  }
  // The row length is computed with an alignment of 8 rather than fBitAlignment, so padding beyond
  // that is not tested.
  const int64_t n = QVBitmapRowLen(fWidth, fBitCount, 8);
  bool full = true;
  for (int32_t y = 0; y < fHeight && full; ++y) {
    const uint8_t* row = ScanLine(y);
    if (!row) {
      full = false;
      break;
    }
    // Full means every tested byte is 255; a row that cannot be reached, or the first byte that is
    // not 255, ends the scan.
    for (int64_t i = 0; i < n; ++i)
      if (row[i] != 255) {
        full = false;
        break;
      }
  }
  fFull = full;
}

// ---------------------------------------------------------------------------------------
// fill and resize

void TQVBitmap::FillRows(int32_t x1, int32_t y1, int32_t x2, int32_t y2, double value) {
  // Eight bytes hold the largest pattern FillPattern writes, which is six for qv48RGB.
  uint8_t pattern[8] = {};
  bool full = false;
  // Coordinates are inclusive and must already lie inside the bitmap, since nothing here clamps
  // them.
  const int32_t size = FillPattern(fPixelFormat, value, pattern, full);
  if (size < 0) return;
  for (int32_t y = y1; y <= y2; ++y) {
    uint8_t* row = ScanLine(y);
    if (!row) continue;
    // Size 0 sets 1-bit pixels bit by bit, size 1 uses one memset per row, and larger sizes copy
    // the pattern once per pixel.
    if (size == 0) {
      for (int32_t x = x1; x <= x2; ++x) SetBit(row, x, pattern[0]);
    } else if (size == 1) {
      std::memset(row + x1, pattern[0], static_cast<size_t>(x2 - x1 + 1));
    } else {
      uint8_t* p = row + static_cast<int64_t>(x1) * size;
      for (int32_t x = x1; x <= x2; ++x, p += size) std::memcpy(p, pattern, static_cast<size_t>(size));
    }
  }
}

void TQVBitmap::Fill(double value) {
  if (IsEmpty() || IsVirtual()) return;
  const TQVDataAccess saved = fAccess;
  fAccess = qvdWrite;  // nothing needs reading: every byte is overwritten
  // If ScanLine or UnMapAll throws, the access mode is restored before the exception propagates,
  // so the bitmap does not stay write-only.
  try {
    if (fPixelFormat == qv1g) {
      // 1-bit bitmaps are filled a whole byte at a time, padding included: 0xFF for any value
      // whose truncation is nonzero, else 0.
      const uint8_t b = std::trunc(value) != 0 ? 0xFF : 0;
      for (int32_t y = 0; y < fHeight; ++y)
        if (uint8_t* row = ScanLine(y)) std::memset(row, b, static_cast<size_t>(fRowLen));
    } else {
      FillRows(0, 0, fWidth - 1, fHeight - 1, value);
    }
    UnMapAll();
  } catch (...) {
    fAccess = saved;
    throw;
  }
  fAccess = saved;
  uint8_t pattern[8];
  bool full = false;
  // Full follows the pattern's rule, so Fill(255) on qv8g sets Full and Fill(254) clears it.
  FillPattern(fPixelFormat, value, pattern, full);
  fFull = full;
}

void TQVBitmap::Fill(TRGBA value) {
  if (IsEmpty()) return;
  // The packed format gets all four bytes, alpha included, in one pass; other formats go through
  // Fill(double) with the colour as a TColor.
  if (fPixelFormat == qv32RGB) {
    const TQVDataAccess saved = fAccess;
    fAccess = qvdWrite;
    for (int32_t y = 0; y < fHeight; ++y) {
      uint8_t* row = ScanLine(y);
      if (!row) continue;
      for (int32_t x = 0; x < fWidth; ++x) QVStorePixel(row, x, value);
    }
    UnMapAll();
    fAccess = saved;
    fFull = value.b == 255 && value.g == 255 && value.r == 255;
  } else {
    Fill(static_cast<double>(TRGB2TColor(TRGB{value.b, value.g, value.r})));
  }
  // The alpha plane, created here if absent, is filled with value.a; on an alpha plane
  // AlphaChannel returns null and this step is skipped.
  if (TQVBitmap* a = AlphaChannel()) a->Fill(value.a);
}

void TQVBitmap::FillRect(int32_t x1, int32_t y1, int32_t x2, int32_t y2, double value) {
  if (IsEmpty() || IsVirtual()) return;
  // The rectangle is inclusive and clamped to the bitmap: x1 = -5, x2 = 3 on a width of 10 fills
  // columns 0 to 3.
  x1 = std::max(x1, 0);
  y1 = std::max(y1, 0);
  x2 = std::min(x2, fWidth - 1);
  y2 = std::min(y2, fHeight - 1);
  if (x2 < x1 || y2 < y1) return;
  FillRows(x1, y1, x2, y2, value);
  uint8_t pattern[8];
  bool full = false;
  FillPattern(fPixelFormat, value, pattern, full);
  // A rectangle can only clear Full, since the pixels outside it are not rechecked.
  if (!full) fFull = false;
}

void TQVBitmap::Resize(int32_t newWidth, int32_t newHeight, double backgroundValue, int32_t alphaValue,
                       TQVHAlign horizAlign, TQVVAlign vertAlign) {
  // A virtual bitmap only records the new size; no pixels move.
  if (IsVirtual()) {
    fWidth = newWidth;
    fHeight = newHeight;
    return;
  }
  if (newWidth == fWidth && newHeight == fHeight) return;
  if (IsEmpty() || newWidth <= 0 || newHeight <= 0) {
    SetWidth(newWidth);
    SetHeight(newHeight);
    return;
  }
  const int32_t ow = fWidth, oh = fHeight;
  // Offsets place the old picture on the new canvas and go negative when shrinking: centring a
  // width of 100 in 120 gives ox = 10, and in 80 gives ox = -10.
  const int32_t ox = horizAlign == qvhLeft ? 0 : horizAlign == qvhCenter ? (newWidth - ow) / 2 : newWidth - ow;
  const int32_t oy = vertAlign == qvvTop ? 0 : vertAlign == qvvCenter ? (newHeight - oh) / 2 : newHeight - oh;
  const bool hadAlpha = fAlphaChannel != nullptr;
  TQVBitmap old;
  // After this call the code reads old as the previous picture, with its rows, palette and alpha
  // plane, and this bitmap as the new canvas.
  ReallocateKeeping(old, newWidth, newHeight, old.fPixelFormat == qvnull ? fPixelFormat : old.fPixelFormat);
  old.UnMapAll();
  old.CopyPaletteTo(this);
  FillRows(0, 0, fWidth - 1, fHeight - 1, backgroundValue);
  // Overlap of the old picture, placed at (ox, oy), with the new canvas.
  const int32_t sx = std::max(0, -ox), dx = std::max(0, ox);
  // With ox = -10 the copy starts at source column sx = 10 and destination column dx = 0, and cw =
  // min(100 - 10, 80 - 0) = 80 pixels per row.
  const int32_t cw = std::min(ow - sx, fWidth - dx);
  for (int32_t y = 0; y < oh; ++y) {
    const int32_t ny = y + oy;
    if (ny < 0 || ny >= fHeight || cw <= 0) continue;
    const uint8_t* src = old.ScanLine(y);
    uint8_t* dst = ScanLine(ny);
    if (src && dst) CopyPixels(dst, dx, src, sx, cw, fBitCount);
  }
  UnMapAll();
  fFull = false;
  // A new plane is built when the old bitmap had one or when a non-opaque background alpha is
  // asked for; alpha planes themselves never get one.
  if (!fIsAlpha && (hadAlpha || alphaValue != 255)) {
    // Uncovered pixels take AlphaValue; covered ones keep their alpha (opaque without one).
    auto alpha = std::make_unique<TQVBitmap>(fWidth, fHeight, fLocation);
    alpha->Fill(alphaValue);
    TQVBitmap* oa = hadAlpha ? old.fAlphaChannel.get() : nullptr;
    for (int32_t y = 0; y < oh; ++y) {
      const int32_t ny = y + oy;
      if (ny < 0 || ny >= fHeight || cw <= 0) continue;
      uint8_t* dst = alpha->ScanLine(ny);
      if (!dst) continue;
      // An 8-bit old plane is copied row by row; any other plane goes through Alpha(), which turns
      // a 1-bit plane into 0 or 255.
      if (oa && oa->fPixelFormat == qv8g) {
        if (const uint8_t* src = oa->ScanLine(y)) std::memcpy(dst + dx, src + sx, static_cast<size_t>(cw));
      } else if (oa) {
        for (int32_t x = 0; x < cw; ++x) dst[dx + x] = oa->Alpha(sx + x, y);
      } else {
        std::memset(dst + dx, 255, static_cast<size_t>(cw));
      }
    }
    alpha->UnMapAll();
    // The new plane's Full is recomputed from its bytes before it replaces the previous plane.
    alpha->SyncFull();
    SetAlphaChannel(std::move(alpha));
  }
}

// ---------------------------------------------------------------------------------------
// memory views and masks

void TQVBitmap::EncapsulateMemory(uint8_t* buffer, int32_t width, int32_t height, TQVPixelFormat format,
                                  bool freeImage, TQVBitmapOrigin origin) {
  if (freeImage) FreeImage(true);
  else FreeImage(false);
  fWidth = width;
  fHeight = height;
  fPixelFormat = format;
  fOrigin = origin;
  // The buffer itself becomes the pixel memory; nothing is copied, so its rows must follow the
  // layout fRowLen describes.
  fLocation = qvMemory;
  // A format past the end of the tables gets 0 bits and 0 channels, and the row length is never
  // negative.
  fBitCount = format < kQVPixelFormatCount ? PIXELFORMAT2BITCOUNT[format] : 0;
  fChannelCount = format < kQVPixelFormatCount ? PIXELFORMAT2CHANNELCOUNT[format] : 0;
  fRowLen = std::max<int64_t>(QVBitmapRowLen(width, fBitCount, fBitAlignment), 0);
  fMemory = buffer;
  fRealMemory = buffer;
  fEncapsulatedFromMemory = true;
  if (format == qv8p) AllocPalette(256);
  fFullReallocate = true;
}

void TQVBitmap::CopyFromMemory(const uint8_t* buffer, int32_t width, int32_t height, TQVPixelFormat format,
                               TQVBitmapOrigin origin, int64_t srcRowLen) {
  if (!Allocate(width, height, format)) return;
  // Only the shorter of the two row lengths is copied, so a narrower source leaves the tail of
  // each destination row as allocated.
  const int64_t n = std::min(fRowLen, srcRowLen);
  for (int32_t r = 0; r < height; ++r) {
    // With a bottom-left origin the rows are taken in reverse: for height 4, destination row 0
    // reads source row 3.
    const int64_t sr = origin == qvboTOPLEFT ? r : height - 1 - r;
    if (uint8_t* dst = ScanLine(r)) std::memcpy(dst, buffer + sr * srcRowLen, static_cast<size_t>(n));
  }
  UnMapAll();
}

void TQVBitmap::CopyFromTQVMask(TQVMask* mask) {
  if (!mask) {
    // A null mask fills the current bitmap with 255 without changing its size.
    Fill(255);
    return;
  }
  // A 1-bit mask becomes qv1g; every other depth is taken as 8-bit gray.
  if (!Allocate(mask->Width(), mask->Height(), mask->BitsPerPixel() == 1 ? qv1g : qv8g)) return;
  const int64_t n = std::min(fRowLen, mask->Rowlen());
  for (int32_t r = 0; r < fHeight; ++r) {
    const uint8_t* src = mask->ScanLine(r);
    uint8_t* dst = ScanLine(r);
    if (src && dst) std::memcpy(dst, src, static_cast<size_t>(n));
  }
  UnMapAll();
  // Full is taken from the mask, not recomputed.
  fFull = mask->Full();
}

void TQVBitmap::CopyToTQVMask(TQVMask& mask) {
  if (IsEmpty()) return;
  // 1- and 8-bit bitmaps are copied byte for byte and pass their Full on to the mask.
  if (fPixelFormat == qv1g || fPixelFormat == qv8g) {
    mask.AllocateBits(fWidth, fHeight, fPixelFormat == qv1g ? 1 : 8);
    const int64_t n = std::min(fRowLen, mask.Rowlen());
    for (int32_t r = 0; r < fHeight; ++r) {
      uint8_t* dst = mask.ScanLine(r);
      const uint8_t* src = ScanLine(r);
      if (src && dst) std::memcpy(dst, src, static_cast<size_t>(n));
    }
    mask.SetFull(fFull);
  } else if (fPixelFormat == qv24RGB) {
    mask.AllocateBits(fWidth, fHeight, 8);
    for (int32_t r = 0; r < fHeight; ++r) {
      uint8_t* dst = mask.ScanLine(r);
      const uint8_t* src = ScanLine(r);
      if (!src || !dst) continue;
      // 24-bit RGB becomes an 8-bit mask holding gray shifted right by 2, so values span 0 to 63
      // (gray 255 gives 63). Full is not set on the mask here, and other formats leave the mask
      // untouched.
      for (int32_t x = 0; x < fWidth; ++x) dst[x] = static_cast<uint8_t>(QVGray8(QVLoadPixel<TRGB>(src, x)) >> 2);
    }
  }
}

bool TQVBitmap::IsGrayScale() {
  switch (fPixelFormat) {
    case qv8p:
      // A palette bitmap is judged by every palette entry, used or not; its pixels are not read.
      for (int32_t i = 0; i < fRGBPaletteLen; ++i) {
        const TRGB c = fRGBPalette[static_cast<size_t>(i)];
        if (c.r != c.g || c.g != c.b) return false;
      }
      return true;
    case qv24RGB:
    case qv32RGB:
    case qv48RGB: {
      // 24- and 32-bit pixels compare their first three bytes, 48-bit pixels their three words;
      // rows that cannot be reached are skipped.
      const int32_t step = fBitCount / 8;
      for (int32_t y = 0; y < fHeight; ++y) {
        const uint8_t* row = ScanLine(y);
        if (!row) continue;
        for (int32_t x = 0; x < fWidth; ++x) {
          const uint8_t* p = row + static_cast<int64_t>(x) * step;
          if (fPixelFormat == qv48RGB) {
            const TRGB48 v = QVLoadPixel<TRGB48>(row, x);
            if (v.r != v.g || v.g != v.b) return false;
          } else if (p[0] != p[1] || p[1] != p[2]) {
            return false;
          }
        }
      }
      return true;
    }
    default: return true;
  }
}

bool TQVBitmap::IsAllBlack() {
  // Only the bytes covering the pixels at an alignment of 8 are tested, and unreachable rows are
  // skipped, so an empty bitmap reports true.
  const int64_t n = QVBitmapRowLen(fWidth, fBitCount, 8);
  for (int32_t y = 0; y < fHeight; ++y) {
    const uint8_t* row = ScanLine(y);
    if (!row) continue;
    for (int64_t i = 0; i < n; ++i)
      if (row[i]) return false;
  }
  return true;
}

}  // namespace quarvel
