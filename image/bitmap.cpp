/*
 * Manages the pixel storage of TQVBitmap, which can live in one 64-byte-aligned memory block, in
 * row fragments, in a file buffer mapped a row at a time, in a borrowed or shared view, or behind
 * a virtual provider or per-pixel callback. Allocate frees the old storage, and InternalAllocate
 * picks memory or file by comparing the image size with fMinFileSize, falling back from one block
 * to fragments to a file. The width, height, format, location and alignment setters move the
 * current state into a temporary bitmap with SwitchTo, allocate new storage, and copy rows back
 * with CopyRowsFrom; if that fails, they restore the old state and throw. For file storage, GetRow
 * hands out a mapped row that FreeRow or UnMapAll must release, while ScanLineSlow keeps only one
 * working mapping, which the next call replaces.
 */
#include "image/bitmap.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "image/conversions.h"
#include "platform/memory.h"
#include "platform/settings.h"

namespace quarvel {

namespace {

// 10 × 1048576 bytes: with more than four fragments, AllocateFragments gives up rather than split
// the image into pieces smaller than this.
constexpr int64_t kFragmentMinSize = 10485760;
// Below this size the available-memory query (a /proc read) is not worth asking.
constexpr int64_t kAvailableCheckFrom = 16 * 1048576;

// Asked once per process through a function-local static; only the default constructor uses it,
// and only when DefMinFileSize is -1.
int64_t TotalMemoryOnce() {
  static const int64_t total = QVGetMemory(false);
  return total;
}

}  // namespace

const char* QVPixelFormatName(TQVPixelFormat f) {
  static const char* const names[kQVPixelFormatCount] = {"qvnull", "qv1g",  "qv8p",    "qv8g",    "qv16g",  "qv24RGB",
                                                         "qv32f",  "qvCMYK", "qv48RGB", "qvCIELab", "qv32RGB"};
  // Indexed by the enum value, so this table must keep the enum's order; values at or past the
  // count give "unknown".
  return f < kQVPixelFormatCount ? names[f] : "unknown";
}

// Bytes per row with the bits rounded up to `alignment` bits, or -1 for a negative width or bit
// count, an alignment that is not a positive multiple of 8, or overflow. Example: width 10, 24
// bits, alignment 32 gives 240 bits, (271 / 32) = 8 words, 8 × 4 = 32 bytes; width 13 at 1 bit
// with alignment 8 gives 2 bytes.
int64_t QVBitmapRowLen(int64_t width, int32_t bitsPerPixel, int32_t alignment) {
  if (width < 0 || bitsPerPixel < 0 || alignment <= 0 || alignment % 8 != 0) return -1;
  int64_t bits, padded;
  if (__builtin_mul_overflow(width, static_cast<int64_t>(bitsPerPixel), &bits) ||
      __builtin_add_overflow(bits, static_cast<int64_t>(alignment - 1), &padded))
    return -1;
  return (padded / alignment) * (alignment / 8);
}

void QVPixelFormatToBPSAndSPP(TQVPixelFormat format, int32_t& bitsPerSample, int32_t& samplesPerPixel) {
  switch (format) {
    case qv1g: bitsPerSample = 1; samplesPerPixel = 1; break;
    case qv8p:
    case qv8g: bitsPerSample = 8; samplesPerPixel = 1; break;
    case qv16g: bitsPerSample = 16; samplesPerPixel = 1; break;
    // Every other format, including qv32f, qv48RGB, qvCMYK, qvCIELab and qvnull, reports 8 bits ×
    // 3 samples.
    default: bitsPerSample = 8; samplesPerPixel = 3; break;
  }
}

void BitCountToBPSAndSPP(int32_t bitCount, bool hasAlpha, int32_t& bitsPerSample, int32_t& samplesPerPixel) {
  switch (bitCount) {
    case 1: bitsPerSample = 1; samplesPerPixel = 1; break;
    case 4: bitsPerSample = 4; samplesPerPixel = 1; break;
    case 8: bitsPerSample = 8; samplesPerPixel = 1; break;
    case 15: bitsPerSample = 5; samplesPerPixel = 3; break;
    // Only a 32-bit count looks at hasAlpha; 16, 24 and any other count fall to 8 × 3.
    case 32: bitsPerSample = 8; samplesPerPixel = hasAlpha ? 4 : 3; break;
    default: bitsPerSample = 8; samplesPerPixel = 3; break;
  }
}

// ---------------------------------------------------------------------------------------
// construction

TQVBitmap::TQVBitmap() : fmemmap(std::make_unique<TQVFileBuffer>()), fColorProfile(std::make_unique<TQVICC>()) {
  // DefMinFileSize is the size above which pixels go to a file; -1 means derive it from physical
  // memory, e.g. 8 GiB total gives about 7.27 GiB, and an unknown total (0) gives 33554432 bytes.
  const int64_t def = QVGlobalSettings().DefMinFileSize;
  if (def != -1) {
    fMinFileSize = def;
  } else {
    const int64_t total = TotalMemoryOnce();
    fMinFileSize = total != 0 ? static_cast<int64_t>(static_cast<double>(total) / 1.1) : 33554432;
  }
}

TQVBitmap::TQVBitmap(int32_t width, int32_t height, TQVPixelFormat format) : TQVBitmap() {
  // If allocation fails the bitmap is left empty, with width and height 0 but the format recorded.
  Allocate(width, height, format);
}

// The source is non-const because Assign switches its access mode while copying and then restores
// it.
TQVBitmap::TQVBitmap(TQVBitmap& source) : TQVBitmap() { Assign(&source); }

TQVBitmap::TQVBitmap(TQVBitmap& source, int32_t left, int32_t top, int32_t right, int32_t bottom) : TQVBitmap() {
  // Clip to the source: a rectangle reaching outside it would read foreign memory.
  const int32_t l = std::max(left, 0), t = std::max(top, 0);
  // The bounds are inclusive: right and bottom are the last column and row kept, clipped to the
  // source's last column and row.
  const int32_t r = std::min(right, source.fWidth - 1), b = std::min(bottom, source.fHeight - 1);
  fPixelFormat = source.fPixelFormat;
  // The format is copied even when the clipped rectangle is empty, so an empty result still knows
  // its pixel format.
  if (r < l || b < t || source.IsEmpty()) return;
  if (!Allocate(r - l + 1, b - t + 1, source.fPixelFormat)) return;
  const int32_t bpp = fBitCount;
  for (int32_t y = 0; y < fHeight; ++y) {
    const uint8_t* src = source.GetRow(t + y);
    uint8_t* dst = ScanLine(y);
    if (src && dst) {
      // 1-bit rows are copied bit by bit because `l` need not fall on a byte boundary; each
      // destination bit is set or cleared so the result does not depend on what the new block
      // held.
      if (bpp == 1) {
        for (int32_t x = 0; x < fWidth; ++x) {
          const int32_t sx = l + x;
          if (src[sx >> 3] & qvbitmask1[sx & 7]) dst[x >> 3] |= qvbitmask1[x & 7];
          else dst[x >> 3] &= static_cast<uint8_t>(~qvbitmask1[x & 7]);
        }
      } else {
        const int64_t bytes = bpp / 8;
        // Whole-byte formats copy one run per row, starting at byte l × bytes per pixel (for 24
        // bits and l = 5 that is byte 15).
        std::memcpy(dst, src + l * bytes, static_cast<size_t>(fWidth * bytes));
      }
    }
    // Releases the mapping GetRow may have made for a file-backed source; without it every row
    // would stay mapped.
    source.FreeRow(t + y);
  }
  source.CopyPaletteTo(this);
  if (source.HasAlphaChannel()) {
    // The alpha mask is cut with the same rectangle and then moved into a heap bitmap, which the
    // channel needs to own.
    TQVBitmap part(*source.fAlphaChannel, l, t, r, b);
    auto alpha = std::make_unique<TQVBitmap>();
    part.SwitchTo(*alpha);
    SetAlphaChannel(std::move(alpha));
  }
}

TQVBitmap::TQVBitmap(int32_t width, int32_t height, TQVLocation location) : TQVBitmap() {
  fIsAlpha = true;
  // An alpha mask cannot use platform bitmap storage, so that choice becomes memory; the 8-bit
  // gray mask starts filled with 255.
  fLocation = location == qvTBitmap ? qvMemory : location;
  if (Allocate(width, height, qv8g)) Fill(255);
}

TQVBitmap::~TQVBitmap() { FreeImage(true); }

// ---------------------------------------------------------------------------------------
// allocation

bool TQVBitmap::AllocateUncleared(int32_t width, int32_t height, TQVPixelFormat format) {
  // Resets fUnclearedBlock on every way out of Allocate, so the flag affects only this one
  // allocation.
  struct Scope {
    bool& flag;
    ~Scope() { flag = false; }
  } scope{fUnclearedBlock};
  fUnclearedBlock = true;
  return Allocate(width, height, format);
}

uint8_t* TQVBitmap::ReleaseMemoryBlock(void*& block) {
  // Gives away the raw block only when it is a single qvmaAuto block this bitmap owns outright;
  // views, borrowed memory, fragments, file storage and virtual images return nullptr and leave
  // `block` unchanged.
  if (!fRealMemory || !fMemory || fEncapsulatedFromMemory || fMappedRows || fRealMemoryAllocator != qvmaAuto ||
      fFragmentsCount > 0 || fmemmap->IsAllocated() || IsVirtual())
    return nullptr;
  block = fRealMemory;
  uint8_t* rows = fMemory;
  // The pointers are cleared before FreeImage so FreeMemoryBlock does not free what the caller now
  // owns; the bitmap ends up empty.
  fRealMemory = nullptr;
  fMemory = nullptr;
  FreeImage(true);
  return rows;
}

bool TQVBitmap::Allocate(int32_t width, int32_t height, TQVPixelFormat format) {
  // An identical size and format keeps the existing pixels unless a setter asked for a full
  // reallocation.
  if (!fFullReallocate && width == fWidth && height == fHeight && format == fPixelFormat) return true;
  FreeImage(true);
  fWidth = width;
  fHeight = height;
  fPixelFormat = format;
  bool ok = false;
  // Exceptions from allocation count as failure, so callers only see false and an empty bitmap
  // with the format still set.
  try {
    ok = InternalAllocate();
  } catch (...) {
    ok = false;
  }
  if (!ok) {
    FreeImage(true);
    fWidth = fHeight = 0;
  }
  // Cleared after any attempt, so the next same-size Allocate becomes a no-op again.
  fFullReallocate = false;
  return ok;
}

bool TQVBitmap::InternalAllocate() {
  if (fWidth <= 0 || fHeight <= 0 || fPixelFormat == qvnull || fPixelFormat >= kQVPixelFormatCount) return false;
  if (fPixelFormat == qv8p) {
    // A paletted image gets its 256-entry palette before any pixel storage; if the palette cannot
    // be allocated, nothing else is tried.
    AllocPalette(256);
    if (!fRGBPalette) return false;
  }
  fBitCount = PIXELFORMAT2BITCOUNT[fPixelFormat];
  fChannelCount = PIXELFORMAT2CHANNELCOUNT[fPixelFormat];
  fRowLen = QVBitmapRowLen(fWidth, fBitCount, fBitAlignment);
  int64_t size, padded;
  // The 128 extra bytes are the slack AllocateMemoryBlock adds for alignment, so the padded size
  // is checked here too.
  if (fRowLen <= 0 || __builtin_mul_overflow(fRowLen, static_cast<int64_t>(fHeight), &size) ||
      __builtin_add_overflow(size, int64_t{128}, &padded) || padded > PTRDIFF_MAX) {
    fRowLen = 0;
    return false;
  }
  // A virtual image only needs its geometry; its rows come from the provider or the callback.
  if (IsVirtual()) return true;

  // The size rule works in both directions: a request for file storage at or under fMinFileSize
  // becomes memory, and a request for memory over it becomes file storage.
  if (fLocation == qvFile && size <= fMinFileSize) fLocation = qvMemory;
  else if (fLocation == qvMemory && size > fMinFileSize) fLocation = qvFile;

  // A file that cannot be created falls back to memory, which then tries a block, then fragments,
  // and returns to a file only when AutoLocateOnDisk allows it.
  if (fLocation == qvFile && !AllocateFileStorage(size)) fLocation = qvMemory;
  if (fLocation == qvMemory && !fmemmap->IsAllocated()) {
    if (!AllocateMemoryBlock(size)) {
      if (!AllocateFragments()) {
        if (!QVGlobalSettings().AutoLocateOnDisk) return false;
        fLocation = qvFile;
        if (!AllocateFileStorage(size)) return false;
      }
    }
  }
  // A location still set to platform bitmap storage here means nothing was allocated, so this
  // always fails.
  if (fLocation == qvTBitmap) return false;  // no platform bitmap storage in this build
  fFull = false;
  return true;
}

bool TQVBitmap::AllocateMemoryBlock(int64_t size) {
  // On Linux malloc rarely fails; treat an image larger than what is available as a
  // failure so the fragments and the file get their turn instead of the OOM killer.
  if (size >= kAvailableCheckFrom && size > QVGetMemory(true)) return false;
  void* block = nullptr;
  switch (fMemoryAllocator) {
    case qvmaVCL: block = QVRuntimeAlloc(size + 128); break;
    case qvmaSystem: block = QVSystemAlloc(size + 128); break;
    // Only the automatic allocator honours the uncleared request; the other two take their normal
    // path.
    case qvmaAuto: block = fUnclearedBlock ? QVAutoAllocUncleared(size + 128) : QVAutoAlloc(size + 128); break;
  }
  // An allocator value outside the three cases also leaves the block null and fails.
  if (!block) return false;
  fRealMemory = block;
  fRealMemoryAllocator = fMemoryAllocator;
  // Rounds up to a multiple of 64 within the 128 spare bytes: a block at 1000 gives rows starting
  // at 1024, 24 bytes in.
  fMemory = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(block) + 63) & ~uintptr_t{63});
  return true;
}

bool TQVBitmap::AllocateFragments() {
  if (!QVGlobalSettings().AutoFragmentBitmap) return false;
  // Uses the same available-memory gate as the single block, on the total pixel size.
  const int64_t total = fRowLen * fHeight;
  if (total >= kAvailableCheckFrom && total > QVGetMemory(true)) return false;
  FreeFragments();
  for (int32_t n = 4;;) {
    // Each fragment holds ceil(height / n) rows, e.g. height 1000 with n = 4 gives 250 rows a
    // fragment.
    const int32_t rows = static_cast<int32_t>((static_cast<int64_t>(fHeight) + n - 1) / n);
    const int64_t fragSize = static_cast<int64_t>(rows) * fRowLen;
    // Splitting stops once pieces would drop under 10 MiB: with a 40000-byte row and height 1000,
    // n = 4 is tried at 10,000,000 bytes each, but n = 8 (5,000,000) gives up.
    if (fragSize < kFragmentMinSize && n > 4) return false;
    std::vector<uint8_t*> frags(static_cast<size_t>(n), nullptr);
    bool ok = true;
    for (int32_t i = 0; i < n && ok; ++i) {
      // Only fragments that hold rows are needed; the rest stay empty.
      if (static_cast<int64_t>(i) * rows >= fHeight) break;
      frags[static_cast<size_t>(i)] = static_cast<uint8_t*>(QVSystemAlloc(fragSize));
      ok = frags[static_cast<size_t>(i)] != nullptr;
    }
    if (ok) {
      fFragments = std::move(frags);
      fFragmentsCount = n;
      fRowsPerFragment = rows;
      return true;
    }
    // Failed attempts free what they got before trying twice as many smaller pieces.
    for (auto& f : frags) QVSystemFree(f);
    // Keeps the doubling from overflowing int32; the loop also ends once there would be at least
    // one fragment per row.
    if (n > INT32_MAX / 2) return false;
    n *= 2;
    if (n >= fHeight) return false;
  }
}

bool TQVBitmap::AllocateFileStorage(int64_t size) {
  return fmemmap->AllocateFile("IMG", true, size);
}

void TQVBitmap::FreeFragments() {
  for (auto& f : fFragments) QVSystemFree(f);
  fFragments.clear();
  fFragmentsCount = 0;
  fRowsPerFragment = 0;
}

void TQVBitmap::FreeMemoryBlock() {
  // Memory wrapped from outside is not this bitmap's to free; releasing fMappedRows only drops
  // this bitmap's share of a view.
  if (fRealMemory && !fEncapsulatedFromMemory) {
    switch (fRealMemoryAllocator) {
      case qvmaVCL: QVRuntimeFree(fRealMemory); break;
      case qvmaSystem: QVSystemFree(fRealMemory); break;
      case qvmaAuto: QVAutoFree(fRealMemory); break;
    }
  }
  fRealMemory = nullptr;
  fMemory = nullptr;
  fMappedRows.reset();
}

void TQVBitmap::AdoptMappedRows(std::shared_ptr<uint8_t> keeper, int32_t width, int32_t height,
                                TQVPixelFormat format) {
  // The rows are treated as bottom-left ordered, and the shared pointer keeps the memory alive for
  // as long as the bitmap reads from it.
  EncapsulateMemory(keeper.get(), width, height, format, true, qvboBOTTOMLEFT);
  fMappedRows = std::move(keeper);
  // The view is this bitmap's own storage: a same-size Allocate keeps it, as it keeps a block.
  fFullReallocate = false;
}

bool TQVBitmap::DetachMappedRows() {
  // A state saved while the rows were a view holds the view now.
  for (auto& saved : fSavedBitmaps)
    if (!saved->DetachMappedRows()) return false;
  // Saved states are detached first, so a later RestoreState cannot bring back a view after this
  // bitmap has its own copy.
  if (!fMappedRows) return true;
  // The view stays alive until its rows are copied into the new block.
  const std::shared_ptr<uint8_t> view = std::move(fMappedRows);
  const int64_t size = fRowLen * fHeight;
  // Uncleared, since the memcpy below overwrites every byte of the new block.
  fUnclearedBlock = true;
  const bool ok = AllocateMemoryBlock(size);
  fUnclearedBlock = false;
  if (!ok) {
    // On failure the view is put back, so the bitmap still has readable rows.
    fMappedRows = view;
    return false;
  }
  std::memcpy(fMemory, view.get(), static_cast<size_t>(size));
  fEncapsulatedFromMemory = false;
  return true;
}

void TQVBitmap::AllocPalette(int32_t entries) {
  // Value-initialised entries (all zero) and nothrow: a failed allocation leaves no palette and
  // length 0 rather than throwing.
  fRGBPalette.reset(new (std::nothrow) TRGB[static_cast<size_t>(entries)]());
  fRGBPaletteLen = fRGBPalette ? entries : 0;
}

void TQVBitmap::FreePalette() {
  fRGBPalette.reset();
  fRGBPaletteLen = 0;
}

void TQVBitmap::FreeImage(bool freeAlpha) {
  // Passing false keeps the alpha channel, which AssignImage relies on; the format, location,
  // alignment and origin are not reset.
  if (freeAlpha) fAlphaChannel.reset();
  FreePalette();
  // Mapped-row bookkeeping is dropped before the file buffer is deallocated, so no stale row
  // pointer outlives its mapping.
  fWorkingMap = nullptr;
  fScanlinesToUnMapPtr.clear();
  fScanlinesToUnMapRow.clear();
  fmemmap->DeAllocate();
  FreeMemoryBlock();
  FreeFragments();
  fVirtualBitmapRowBuffer.reset();
  fColorProfile->Clear();
  fWidth = fHeight = 0;
  fRowLen = 0;
  fBitCount = fChannelCount = 0;
  fFull = false;
  fEncapsulatedFromMemory = false;
}

void TQVBitmap::Clear() {
  // Going through the setters makes the alpha channel follow and frees storage through their
  // zero-size branch.
  SetWidth(0);
  SetHeight(0);
}

// ---------------------------------------------------------------------------------------
// rows

uint8_t* TQVBitmap::ScanLineSlow(int32_t row) {
  // Sources are tried in a fixed order: provider, render callback, fragments, file buffer; storage
  // with none of these gives nullptr.
  if (fVirtualBitmapProvider) return static_cast<uint8_t*>(fVirtualBitmapProvider->GetSegment(*this, row, 0, fWidth));
  if (fOnRenderVirtualPixel) {
    if (!fVirtualBitmapRowBuffer) {
      // Room for a full 24-bit row whatever the format's own row length.
      const int64_t len = std::max(fRowLen, QVBitmapRowLen(fWidth, 24, 32));
      fVirtualBitmapRowBuffer.reset(new uint8_t[static_cast<size_t>(len)]());
    }
    auto* px = reinterpret_cast<TRGB*>(fVirtualBitmapRowBuffer.get());
    for (int32_t x = 0; x < fWidth; ++x) fOnRenderVirtualPixel(*this, x, row, px[x]);
    // Every call reuses the same buffer, so the previous row's data is overwritten.
    return fVirtualBitmapRowBuffer.get();
  }
  if (fFragmentsCount > 0) {
    const int32_t s = StorageRow(row);
    // Storage row 600 with 250 rows per fragment lands in fragment 2, 100 rows in.
    return fFragments[static_cast<size_t>(s / fRowsPerFragment)] + static_cast<int64_t>(s % fRowsPerFragment) * fRowLen;
  }
  if (fmemmap->IsAllocated()) {
    // Only one working mapping is kept: the row returned by the previous call is unmapped and must
    // no longer be used.
    if (fWorkingMap) {
      uint8_t* old = fWorkingMap;
      fWorkingMap = nullptr;
      fmemmap->UnMap(old);
    }
    fWorkingMap = MapFileRow(row);
    return fWorkingMap;
  }
  return nullptr;
}

uint8_t* TQVBitmap::MapFileRow(int32_t row) {
  // Maps exactly one row at its byte offset, with the bitmap's current read/write access.
  return fmemmap->Map(fAccess, fRowLen, static_cast<int64_t>(StorageRow(row)) * fRowLen);
}

uint8_t* TQVBitmap::GetRow(int32_t row) {
  // Outside file storage this is the same as ScanLine; with a file, each call gets its own
  // mapping, so several rows can be held at once, as SetOrigin needs.
  if (fMemory || !fmemmap->IsAllocated()) return ScanLine(row);
  if (fWorkingMap) {
    uint8_t* old = fWorkingMap;
    fWorkingMap = nullptr;
    fmemmap->UnMap(old);
  }
  uint8_t* p = MapFileRow(row);
  if (p) {
    // Recorded so FreeRow or UnMapAll can release it; a row fetched twice is recorded twice.
    fScanlinesToUnMapPtr.push_back(p);
    fScanlinesToUnMapRow.push_back(row);
  }
  return p;
}

void TQVBitmap::FreeRow(int32_t row) {
  // Does nothing for memory storage or a row that has no mapping; each call releases one recorded
  // mapping of that row.
  if (fMemory || !fmemmap->IsAllocated()) return;
  for (size_t i = 0; i < fScanlinesToUnMapRow.size(); ++i) {
    if (fScanlinesToUnMapRow[i] == row) {
      uint8_t* p = fScanlinesToUnMapPtr[i];
      fScanlinesToUnMapPtr.erase(fScanlinesToUnMapPtr.begin() + static_cast<ptrdiff_t>(i));
      fScanlinesToUnMapRow.erase(fScanlinesToUnMapRow.begin() + static_cast<ptrdiff_t>(i));
      fmemmap->UnMap(p);
      return;
    }
  }
}

void TQVBitmap::UnMapAll() {
  // Every mapping is released even if one throws; the first failure is rethrown at the end.
  std::exception_ptr first;
  auto unmap = [&](uint8_t* p) {
    try {
      fmemmap->UnMap(p);
    } catch (...) {
      if (!first) first = std::current_exception();
    }
  };
  if (fWorkingMap) {
    uint8_t* p = fWorkingMap;
    fWorkingMap = nullptr;
    unmap(p);
  }
  while (!fScanlinesToUnMapPtr.empty()) {
    uint8_t* p = fScanlinesToUnMapPtr.back();
    fScanlinesToUnMapPtr.pop_back();
    fScanlinesToUnMapRow.pop_back();
    unmap(p);
  }
  if (first) std::rethrow_exception(first);
}

uint8_t* TQVBitmap::GetSegment(int32_t row, int32_t col, int32_t width) {
  if (fVirtualBitmapProvider) return static_cast<uint8_t*>(fVirtualBitmapProvider->GetSegment(*this, row, col, width));
  uint8_t* line = ScanLine(row);
  if (!line) return nullptr;
  // Rows from the render callback are TRGB, 3 bytes a pixel, whatever the bitmap's own bit count.
  const int32_t bytesPerPixel = fOnRenderVirtualPixel ? 3 : fBitCount / 8;
  return line + static_cast<int64_t>(col) * bytesPerPixel;
}

void TQVBitmap::SetVirtualBitmapProvider(std::unique_ptr<TQVVirtualBitmapProvider> provider) {
  fVirtualBitmapProvider = std::move(provider);
}

// ---------------------------------------------------------------------------------------
// palette

TRGB TQVBitmap::GetPalette(int32_t index) const {
  // An index outside the palette reads as black, and SetPalette ignores it.
  if (index < 0 || index >= fRGBPaletteLen) return TRGB{0, 0, 0};
  return fRGBPalette[static_cast<size_t>(index)];
}

void TQVBitmap::SetPalette(int32_t index, TRGB value) {
  if (index < 0 || index >= fRGBPaletteLen) return;
  fRGBPalette[static_cast<size_t>(index)] = value;
}

void TQVBitmap::CopyPaletteTo(TQVBaseBitmap* dest) const {
  auto* d = dynamic_cast<TQVBitmap*>(dest);
  if (!d || d == this) return;
  // The destination always loses its old palette; when the source has none, or the copy cannot be
  // allocated, it ends with none and a used count of 256.
  d->FreePalette();
  d->fPaletteUsed = 256;
  if (fRGBPaletteLen > 0) {
    d->AllocPalette(fRGBPaletteLen);
    if (d->fRGBPalette) {
      std::copy(fRGBPalette.get(), fRGBPalette.get() + fRGBPaletteLen, d->fRGBPalette.get());
      d->fPaletteUsed = fPaletteUsed;
    }
  }
}

// ---------------------------------------------------------------------------------------
// state moves

void TQVBitmap::SwitchTo(TQVBitmap& t) {
  if (&t == this) return;
  // The target is emptied first, then takes over every buffer by pointer, so no pixels are copied.
  t.FreeImage(true);
  t.fWidth = fWidth;
  t.fHeight = fHeight;
  t.fBitCount = fBitCount;
  t.fChannelCount = fChannelCount;
  t.fRowLen = fRowLen;
  t.fPixelFormat = fPixelFormat;
  t.fRGBPalette = std::move(fRGBPalette);
  t.fRGBPaletteLen = fRGBPaletteLen;
  t.fPaletteUsed = fPaletteUsed;
  t.fAlphaChannel = std::move(fAlphaChannel);
  t.fIsAlpha = fIsAlpha;
  t.fMemory = fMemory;
  t.fRealMemory = fRealMemory;
  t.fRealMemoryAllocator = fRealMemoryAllocator;
  t.fLocation = fLocation;
  t.fFull = fFull;
  t.fEncapsulatedFromMemory = fEncapsulatedFromMemory;
  t.fMappedRows = std::move(fMappedRows);
  t.fFragments = std::move(fFragments);
  t.fFragmentsCount = fFragmentsCount;
  t.fRowsPerFragment = fRowsPerFragment;
  t.fOrigin = fOrigin;
  // After the swap this bitmap holds the target's deallocated buffer, which is replaced just
  // below.
  std::swap(t.fmemmap, fmemmap);
  t.fScanlinesToUnMapPtr = std::move(fScanlinesToUnMapPtr);
  t.fScanlinesToUnMapRow = std::move(fScanlinesToUnMapRow);
  // The working mapping belongs to the buffer that just moved, so it goes with it.
  t.fWorkingMap = fWorkingMap;
  t.fDefaultDitherMethod = fDefaultDitherMethod;
  t.fBitAlignment = fBitAlignment;
  t.fMemoryAllocator = fMemoryAllocator;
  t.fOnRenderVirtualPixel = std::move(fOnRenderVirtualPixel);
  t.fVirtualBitmapProvider = std::move(fVirtualBitmapProvider);
  t.fVirtualBitmapRowBuffer = std::move(fVirtualBitmapRowBuffer);
  // The profile is copied rather than moved, then cleared here.
  t.fColorProfile->Assign(fColorProfile.get());

  // This bitmap is left empty with a fresh file buffer (the swap gave it target's, now emptied).
  fmemmap = std::make_unique<TQVFileBuffer>();
  fScanlinesToUnMapPtr.clear();
  fScanlinesToUnMapRow.clear();
  fWorkingMap = nullptr;
  fFragments.clear();
  fFragmentsCount = fRowsPerFragment = 0;
  fMemory = nullptr;
  fRealMemory = nullptr;
  fRGBPaletteLen = 0;
  fPaletteUsed = 256;
  fIsAlpha = false;
  fWidth = fHeight = 0;
  fBitCount = fChannelCount = 0;
  fRowLen = 0;
  fPixelFormat = qvnull;
  fFull = false;
  fEncapsulatedFromMemory = false;
  // Forces the next Allocate on this now-empty bitmap to allocate again even at the old size. The
  // location, alignment, allocator, access mode and saved-state stack stay as they were.
  fFullReallocate = true;
  fOrigin = qvboBOTTOMLEFT;
  fOnRenderVirtualPixel = nullptr;
  fColorProfile->Clear();
}

void TQVBitmap::SaveState() {
  // The live storage moves onto the stack and this bitmap gets a deep copy, so later edits change
  // the copy and RestoreState brings back the untouched original.
  auto saved = std::make_unique<TQVBitmap>();
  SwitchTo(*saved);
  TQVBitmap* s = saved.get();
  fSavedBitmaps.push_back(std::move(saved));
  Assign(s);
}

void TQVBitmap::RestoreState() {
  // Restoring discards the current pixels; with nothing saved it does nothing.
  if (fSavedBitmaps.empty()) return;
  std::unique_ptr<TQVBitmap> saved = std::move(fSavedBitmaps.back());
  fSavedBitmaps.pop_back();
  saved->SwitchTo(*this);
}

void TQVBitmap::ReallocateKeeping(TQVBitmap& old, int32_t width, int32_t height, TQVPixelFormat format) {
  // `old` must be a fresh bitmap: it receives the current pixels, which the caller then copies
  // back from.
  SwitchTo(old);
  // Layout settings stay with this bitmap across the re-allocation.
  fBitAlignment = old.fBitAlignment;
  fOrigin = old.fOrigin;
  fMemoryAllocator = old.fMemoryAllocator;
  fDefaultDitherMethod = old.fDefaultDitherMethod;
  fIsAlpha = old.fIsAlpha;
  fFullReallocate = true;
  if (Allocate(width, height, format)) return;
  const bool valid = width > 0 && height > 0 && format != qvnull;
  // Read after the failed Allocate, since InternalAllocate may have moved it to memory or file
  // storage.
  const TQVLocation wanted = fLocation;
  old.SwitchTo(*this);
  fIsAlpha = old.fIsAlpha;
  // An invalid request (zero size or qvnull) quietly puts the old image back; callers such as
  // SetPixelFormat detect this by comparing the format.
  if (!valid) return;
  // A failed re-allocation must not silently drop the image: the old state is back.
  if (wanted == qvTBitmap) throw EQVException("Platform bitmap storage is not supported");
  throw std::bad_alloc();
}

void TQVBitmap::CopyRowsFrom(TQVBitmap& source, int32_t rows) {
  // Copies the shorter of the two row lengths, so a narrower source leaves the rest of each wider
  // row as allocated, and a wider source is cut off.
  const int64_t n = std::min(fRowLen, source.fRowLen);
  for (int32_t r = 0; r < rows; ++r) {
    uint8_t* dst = ScanLine(r);
    const uint8_t* src = source.ScanLine(r);
    if (dst && src) std::memcpy(dst, src, static_cast<size_t>(n));
  }
}

// ---------------------------------------------------------------------------------------
// geometry setters

void TQVBitmap::SetWidth(int32_t value) {
  if (value == fWidth) return;
  // The alpha channel is resized first, before this bitmap's storage moves.
  if (fAlphaChannel) fAlphaChannel->SetWidth(value);
  if (IsVirtual()) {
    fWidth = value;
    return;
  }
  // A non-positive width on a real image frees it but keeps the height, so a later positive width
  // can allocate again.
  if (value <= 0 && fPixelFormat != qvnull && !IsEmpty()) {
    const int32_t h = fHeight;
    FreeImage(true);
    fHeight = h;
    return;
  }
  if (fPixelFormat == qvnull || fHeight <= 0 || value <= 0) {
    fWidth = value;
    return;
  }
  TQVBitmap old;
  const int32_t h = fHeight;
  const TQVPixelFormat f = fPixelFormat;
  ReallocateKeeping(old, value, h, f);
  // The old rows are unmapped first, so copying can map them afresh through ScanLine.
  old.UnMapAll();
  // Only the rows both sizes share are copied; shrinking 100 to 50 pixels wide keeps the left 50
  // of each row.
  CopyRowsFrom(old, std::min(old.fHeight, fHeight));
  old.CopyPaletteTo(this);
  fAlphaChannel = std::move(old.fAlphaChannel);
  fFull = false;
}

void TQVBitmap::SetHeight(int32_t value) {
  if (value == fHeight) return;
  if (fAlphaChannel) fAlphaChannel->SetHeight(value);
  if (IsVirtual()) {
    fHeight = value;
    return;
  }
  // Mirrors SetWidth; the width is kept when the height drops to zero or below.
  if (value <= 0 && fPixelFormat != qvnull && !IsEmpty()) {
    const int32_t w = fWidth;
    FreeImage(true);
    fWidth = w;
    return;
  }
  if (fPixelFormat == qvnull || fWidth <= 0 || value <= 0) {
    fHeight = value;
    return;
  }
  TQVBitmap old;
  const int32_t w = fWidth;
  const TQVPixelFormat f = fPixelFormat;
  ReallocateKeeping(old, w, value, f);
  old.UnMapAll();
  // When growing, rows past the old height are left as allocated.
  CopyRowsFrom(old, std::min(old.fHeight, fHeight));
  old.CopyPaletteTo(this);
  fAlphaChannel = std::move(old.fAlphaChannel);
  fFull = false;
}

void TQVBitmap::SetPixelFormat(TQVPixelFormat format) {
  if (format == fPixelFormat) return;
  if (IsVirtual() || IsEmpty()) {
    fPixelFormat = format;
    return;
  }
  TQVBitmap old;
  ReallocateKeeping(old, fWidth, fHeight, format);
  if (fPixelFormat != format) {  // the new format could not be allocated (invalid)
    fPixelFormat = format;
    return;
  }
  // The pixels are converted from the old state into the new format, not reinterpreted.
  if (old.fPixelFormat != qvnull) CopyAndConvertFormat(old);
}

void TQVBitmap::SetLocation(TQVLocation location) {
  if (location == fLocation || IsVirtual()) return;
  // Set even for an empty bitmap, so the next Allocate obeys the new location at the same size.
  fFullReallocate = true;
  if (IsEmpty()) {
    fLocation = location;
    return;
  }
  TQVBitmap old;
  const int32_t w = fWidth, h = fHeight;
  const TQVPixelFormat f = fPixelFormat;
  const TQVLocation from = fLocation;
  SwitchTo(old);
  fBitAlignment = old.fBitAlignment;
  fOrigin = old.fOrigin;
  fMemoryAllocator = old.fMemoryAllocator;
  fLocation = location;
  if (!Allocate(w, h, f)) {
    old.SwitchTo(*this);
    fIsAlpha = old.fIsAlpha;
    if (location == qvTBitmap) throw EQVException("Platform bitmap storage is not supported");
    throw std::bad_alloc();
  }
  // For example, moving an image no larger than fMinFileSize to file storage is turned back into
  // memory by InternalAllocate.
  if (fLocation == from) {
    // The size rule moved it back: keep the old pixels, drop the new block.
    old.SwitchTo(*this);
    return;
  }
  old.UnMapAll();
  CopyRowsFrom(old, h);
  old.CopyPaletteTo(this);
  fAlphaChannel = std::move(old.fAlphaChannel);
  fIsAlpha = old.fIsAlpha;
}

void TQVBitmap::SetBitAlignment(int32_t alignment) {
  if (alignment <= 0 || alignment % 8 != 0)
    throw EQVException("Invalid bit alignment " + std::to_string(alignment) + ": a positive multiple of 8 is needed");
  if (alignment == fBitAlignment) return;
  if (IsVirtual() || IsEmpty()) {
    fBitAlignment = alignment;
    return;
  }
  fFullReallocate = true;
  // For file or other storage only fFullReallocate is set; nothing is reallocated here.
  if (fLocation != qvMemory) return;  // only memory storage is re-laid
  TQVBitmap old;
  const int32_t w = fWidth, h = fHeight;
  const TQVPixelFormat f = fPixelFormat;
  SwitchTo(old);
  fOrigin = old.fOrigin;
  fMemoryAllocator = old.fMemoryAllocator;
  fIsAlpha = old.fIsAlpha;
  fBitAlignment = alignment;
  if (!Allocate(w, h, f)) {
    // The old alignment is put back before restoring, since SwitchTo does not bring this field
    // back.
    fBitAlignment = old.fBitAlignment;
    old.SwitchTo(*this);
    fIsAlpha = old.fIsAlpha;
    throw std::bad_alloc();
  }
  old.UnMapAll();
  CopyRowsFrom(old, h);
  old.CopyPaletteTo(this);
  fAlphaChannel = std::move(old.fAlphaChannel);
}

void TQVBitmap::SetOrigin(TQVBitmapOrigin origin) {
  if (origin == fOrigin) return;
  if (!IsEmpty() && !IsVirtual()) {
    const size_t n = static_cast<size_t>(fRowLen);
    std::unique_ptr<uint8_t[]> tmp(new uint8_t[n]);
    // Swaps rows from the outside in; with height 5 it swaps (0,4) and (1,3), and the middle row
    // stays put.
    for (int32_t r = 0, s = fHeight - 1; r < s; ++r, --s) {
      uint8_t* a = GetRow(r);
      uint8_t* b = GetRow(s);
      if (a && b) {
        std::memcpy(tmp.get(), a, n);
        std::memcpy(a, b, n);
        std::memcpy(b, tmp.get(), n);
      }
      // Both rows of each pair are released, which matters only for file storage.
      FreeRow(s);
      FreeRow(r);
    }
  }
  fOrigin = origin;
}

// ---------------------------------------------------------------------------------------
// assign

void TQVBitmap::Assign(TQVBaseBitmap* sourceBase) {
  auto* source = dynamic_cast<TQVBitmap*>(sourceBase);
  if (!source || source == this) return;
  fFullReallocate = true;
  FreeImage(true);
  fBitAlignment = source->fBitAlignment;
  fOrigin = source->fOrigin;
  // The format is set before Allocate, so copying an empty source still records its format.
  fPixelFormat = source->fPixelFormat;
  if (!source->IsEmpty() && Allocate(source->fWidth, source->fHeight, source->fPixelFormat)) {
    fFull = source->fFull;
    const TQVDataAccess srcAccess = source->fAccess, myAccess = fAccess;
    // The source is only read and this bitmap only written while copying; the guard restores both
    // modes even if copying throws.
    source->fAccess = qvdRead;
    fAccess = qvdWrite;
    struct Restore {
      TQVBitmap* a;
      TQVDataAccess aa;
      TQVBitmap* b;
      TQVDataAccess ba;
      ~Restore() {
        a->fAccess = aa;
        b->fAccess = ba;
      }
    } restore{source, srcAccess, this, myAccess};
    // Two file-backed images with equal row lengths are copied buffer to buffer; anything else
    // goes row by row.
    if (source->fmemmap->IsAllocated() && fmemmap->IsAllocated() && fRowLen == source->fRowLen) {
      source->UnMapAll();
      UnMapAll();
      source->fmemmap->CopyTo(*fmemmap, fRowLen * fHeight, 0);
    } else {
      CopyRowsFrom(*source, fHeight);
      UnMapAll();
    }
  }
  // An alpha mask never carries its own alpha channel; other bitmaps get a deep copy of the
  // source's, or lose theirs.
  if (!fIsAlpha) {
    if (source->fAlphaChannel) {
      auto alpha = std::make_unique<TQVBitmap>();
      alpha->fIsAlpha = true;
      alpha->Assign(source->fAlphaChannel.get());
      fAlphaChannel = std::move(alpha);
    } else {
      fAlphaChannel.reset();
    }
  }
  source->CopyPaletteTo(this);
  fDefaultDitherMethod = source->fDefaultDitherMethod;
  fBlackValue = source->fBlackValue;
  fWhiteValue = source->fWhiteValue;
  std::copy(std::begin(source->fChannelOffset), std::end(source->fChannelOffset), fChannelOffset);
  fEnableChannelOffset = source->fEnableChannelOffset;
  fContrast = source->fContrast;
  fColorProfile->Assign(source->fColorProfile.get());
  AssignParamsFrom(*source);
}

void TQVBitmap::AssignImage(TQVBaseBitmap* sourceBase) {
  auto* source = dynamic_cast<TQVBitmap*>(sourceBase);
  if (!source || source == this || source->IsEmpty()) return;
  FreeImage(false);
  fFullReallocate = true;
  // Allocate frees the alpha channel; this operation keeps it.
  std::unique_ptr<TQVBitmap> alpha = std::move(fAlphaChannel);
  const bool allocated = Allocate(source->fWidth, source->fHeight, source->fPixelFormat);
  fAlphaChannel = std::move(alpha);
  if (allocated) {
    const TQVDataAccess srcAccess = source->fAccess, myAccess = fAccess;
    source->fAccess = qvdRead;
    fAccess = qvdWrite;
    CopyRowsFrom(*source, fHeight);
    UnMapAll();
    // Unlike Assign, a throw during the copy leaves these access modes changed.
    source->fAccess = srcAccess;
    fAccess = myAccess;
  }
  fFull = false;
  source->CopyPaletteTo(this);
  fColorProfile->Assign(source->fColorProfile.get());
}

// ---------------------------------------------------------------------------------------
// conversion

void TQVBitmap::CopyAndConvertFormat(TQVBitmap& source) {
  // The destination must already be allocated at the source's size; a mismatch, platform storage
  // or an unformatted source leaves it untouched.
  if (source.fWidth != fWidth || source.fHeight != fHeight || fLocation == qvTBitmap || source.fPixelFormat == qvnull)
    return;
  if (source.fPixelFormat == fPixelFormat) {
    CopyRowsFrom(source, fHeight);
    source.CopyPaletteTo(this);
  } else {
    QVConvertBitmapRows(source, *this);
  }
  // The alpha channel is copied in full and never converted; an alpha destination does not take
  // one.
  if (source.fAlphaChannel && !fIsAlpha) {
    auto alpha = std::make_unique<TQVBitmap>();
    alpha->fIsAlpha = true;
    alpha->Assign(source.fAlphaChannel.get());
    fAlphaChannel = std::move(alpha);
  }
}

bool TQVBitmap::CheckFormat(TQVPixelFormatSet allowed, bool autoConvert) {
  // An empty set accepts any format; without autoConvert, a format not in the set is only
  // reported.
  if (allowed.IsEmpty() || allowed.Contains(fPixelFormat)) return true;
  if (!autoConvert) return false;
  // One preference list per current format, in enum order; for example qv8p with allowed {qv8g,
  // qvCMYK} skips qv24RGB and converts to qvCMYK.
  static const std::vector<TQVPixelFormat> prefs[kQVPixelFormatCount] = {
      {},
      {qv8g, qv16g, qv32f, qv24RGB},
      {qv24RGB, qvCMYK, qv48RGB, qvCIELab},
      {qv16g, qv32f, qv24RGB, qvCMYK, qv48RGB},
      {qv32f, qv8g, qv48RGB, qv24RGB, qvCMYK},
      {qvCMYK, qvCIELab, qv48RGB, qv8p, qv16g, qv8g},
      {qv16g, qv8g, qv24RGB, qv48RGB, qvCIELab},
      {qv24RGB, qv48RGB, qvCIELab, qv8g},
      {qv24RGB, qvCMYK, qvCIELab, qv16g},
      {qv24RGB, qvCMYK, qv48RGB, qv8g},
      {qv24RGB, qvCMYK, qv48RGB, qv8g},
  };
  if (fPixelFormat < kQVPixelFormatCount) {
    for (TQVPixelFormat f : prefs[fPixelFormat]) {
      if (allowed.Contains(f)) {
        SetPixelFormat(f);
        return true;
      }
    }
  }
  // When no preferred format is allowed, the highest-numbered allowed format is used, searching
  // down from qv32RGB.
  for (int f = qv32RGB; f >= qvnull; --f) {
    if (allowed.Contains(static_cast<TQVPixelFormat>(f))) {
      SetPixelFormat(static_cast<TQVPixelFormat>(f));
      return true;
    }
  }
  return true;
}

}  // namespace quarvel
