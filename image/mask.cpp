// TQVMask: the 1- or 8-bit plane codecs return decoded transparency in.
#include <cstring>

#include "image/bitmap.h"
#include "platform/memory.h"

namespace quarvel {

TQVMask::~TQVMask() { FreeBits(); }

void TQVMask::FreeBits() { QVSystemFree(fBits); }

// An empty box has its left and top edges past every coordinate and its right and bottom edges at
// 0; SetPixel with non-zero alpha grows it.
void TQVMask::ResetBox() {
  fX1 = fY1 = INT32_MAX;
  fX2 = fY2 = 0;
}

void TQVMask::AllocateBits(int32_t width, int32_t height, int32_t bitsPerPixel) {
  FreeBits();
  // Any depth but 1 becomes 8; QVBitmapRowLen pads rows to 32-bit multiples.
  fBitsperpixel = bitsPerPixel == 1 ? 1 : 8;
  const int64_t rowlen = QVBitmapRowLen(width, fBitsperpixel, 32);
  int64_t total = 0;
  // A negative or overflowing size gives an empty mask.
  if (width <= 0 || height <= 0 || rowlen <= 0 || __builtin_mul_overflow(rowlen, static_cast<int64_t>(height), &total)) {
    fWidth = fHeight = 0;
    fRowlen = 0;
  } else {
    fWidth = width;
    fHeight = height;
    fRowlen = rowlen;
  }
  ResetBox();
  fFull = false;
}

uint8_t* TQVMask::Bits() {
  // The block is allocated on first use, not in AllocateBits, so a mask that is never touched
  // takes no pixel memory.
  if (!fBits && fWidth > 0 && fHeight > 0) fBits = static_cast<uint8_t*>(QVSystemAlloc(fRowlen * fHeight));
  return fBits;
}

uint8_t* TQVMask::ScanLine(int32_t row) {
  uint8_t* b = Bits();
  // Rows are stored bottom-up: row 0 is the last row in memory.
  return b ? b + static_cast<int64_t>(fHeight - 1 - row) * fRowlen : nullptr;
}

void TQVMask::Fill(int32_t alpha) {
  uint8_t* b = Bits();
  if (!b) return;
  if (fBitsperpixel == 1) {
    // A bit plane takes whole bytes: any non-zero alpha means every pixel inside.
    std::memset(b, alpha != 0 ? 0xFF : 0, static_cast<size_t>(fRowlen * fHeight));
    fFull = alpha != 0;
  } else {
    std::memset(b, alpha & 0xFF, static_cast<size_t>(fRowlen * fHeight));
    fFull = alpha == 255;
  }
}

void TQVMask::SetPixel(int32_t x, int32_t y, int32_t alpha) {
  if (x < 0 || y < 0 || x >= fWidth || y >= fHeight) return;
  uint8_t* row = ScanLine(y);
  if (!row) return;
  if (alpha != 0) {
    fX1 = std::min(fX1, x);
    fY1 = std::min(fY1, y);
    fX2 = std::max(fX2, x);
    fY2 = std::max(fY2, y);
  }
  if (fBitsperpixel == 1) {
    // fFull is only ever cleared here; Fill and SyncFull set it again.
    fFull = fFull && alpha != 0;
    if (alpha != 0) row[x >> 3] |= qvbitmask1[x & 7];
    else row[x >> 3] &= static_cast<uint8_t>(~qvbitmask1[x & 7]);
  } else {
    fFull = fFull && (alpha & 0xFF) == 255;
    row[x] = static_cast<uint8_t>(alpha);
  }
}

int32_t TQVMask::GetPixel(int32_t x, int32_t y) {
  if (x < 0 || y < 0 || x >= fWidth || y >= fHeight) return 0;
  uint8_t* row = ScanLine(y);
  if (!row) return 0;
  // A 1-bit mask returns the masked bit itself rather than 1, so test the result for non-zero.
  if (fBitsperpixel == 1) return row[x >> 3] & qvbitmask1[x & 7];
  return row[x];
}

void TQVMask::Empty() {
  // A block that was never allocated stays unallocated; the box is reset either way.
  if (fBits) std::memset(fBits, 0, static_cast<size_t>(fRowlen * fHeight));
  ResetBox();
}

void TQVMask::SyncFull() {
  uint8_t* b = Bits();
  if (!b) {
    fFull = false;
    return;
  }
  bool full = true;
  // The scan stops at the first pixel that is not fully inside.
  for (int32_t y = 0; y < fHeight && full; ++y) {
    const uint8_t* row = ScanLine(y);
    if (fBitsperpixel == 1) {
      for (int32_t x = 0; x < fWidth; ++x)
        if (!(row[x >> 3] & qvbitmask1[x & 7])) {
          full = false;
          break;
        }
    } else {
      for (int32_t x = 0; x < fWidth; ++x)
        if (row[x] != 255) {
          full = false;
          break;
        }
    }
  }
  fFull = full;
}

}  // namespace quarvel
