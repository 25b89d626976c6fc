/*
 * Keeps many bitmaps in one growable buffer, in memory or a temporary file, as blocks with a fixed
 * layout, and hands them back as bitmaps. Each image has a record with its block's position and
 * size, its dimensions and its format. New blocks come from holes left by deleted images, or are
 * appended at fInsPos, and the buffer grows in adaptive steps. Blocks can be mapped into memory; a
 * least-recently-used list caps how many stay resident, and changes are written back on unmap.
 * Handouts from GetBitmap and GetBitmapToRead (copies, file views or shared blocks) live in
 * fBmpToRelease until ReleaseBitmap, which can store changes; public methods take the recursive
 * fLock because they call one another.
 */
#include "image/virtual_image_list.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

#include "platform/memory.h"
#include "platform/tempfile.h"

namespace quarvel {

namespace {

// Largest staging buffer of BlockWriter and BlockReader and the chunk size of CopyStream; a
// smaller block stages only its own size.
constexpr int64_t kStageSize = 1048576;
// A qv8p block always reserves 256 RGB triples, whatever the bitmap's palette length; unused bytes
// are zeroed on write and skipped on read.
constexpr int64_t kPaletteBytes = 768;
// A need this large never takes a hole.
constexpr int64_t kHoleLimit = int64_t{1} << 32;
// Its 16 characters, without the terminating zero, follow the length 16 at the start of a snapshot
// header and are compared on load.
const char kSnapshotTag[] = "VIRTUALIMAGELIST";

// Throws instead of wrapping, so huge requests in reservation or growth arithmetic never turn into
// a negative or small size.
int64_t CheckedAdd(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) throw EQVException("Image store size overflow");
  return r;
}

// Sizes of one block: rows last row first, the qv8p palette, then the alpha plane (a full
// flag byte and 8-bit rows).
struct BlockLayout {
  // Bytes per pixel row, with 32-bit row alignment as passed to QVBitmapRowLen.
  int64_t rowLen = 0;
  int64_t pixelBytes = 0;
  int64_t paletteBytes = 0;
  // Alpha rows are always 8 bits per pixel, whatever the bitmap's alpha format; alphaBytes also
  // counts the one flag byte before them.
  int64_t alphaRowLen = 0;
  int64_t alphaBytes = 0;
  // pixelBytes + paletteBytes + alphaBytes, the block's exact size, which a record's size must
  // equal.
  int64_t total = 0;
};

// Fails, rather than throws, on a non-positive size, an unknown format, a bit count that differs
// from the format's, or any overflowing product or sum. Example: width 100 at 24 bits with alpha,
// height 50, gives rowLen 300, pixelBytes 15000, alphaRowLen 100, alphaBytes 5001 and total 20001.
bool ComputeLayout(int32_t width, int32_t height, int32_t bitCount, TQVPixelFormat format, bool hasAlpha,
                   BlockLayout& out) {
  if (width <= 0 || height <= 0 || format <= qvnull || format >= kQVPixelFormatCount ||
      bitCount != PIXELFORMAT2BITCOUNT[format])
    return false;
  // Built in a local and copied out only on success, so a failure leaves out untouched.
  BlockLayout l;
  l.rowLen = QVBitmapRowLen(width, bitCount, 32);
  if (l.rowLen <= 0 || __builtin_mul_overflow(l.rowLen, int64_t{height}, &l.pixelBytes)) return false;
  l.paletteBytes = format == qv8p ? kPaletteBytes : 0;
  if (hasAlpha) {
    l.alphaRowLen = QVBitmapRowLen(width, 8, 32);
    if (l.alphaRowLen <= 0 || __builtin_mul_overflow(l.alphaRowLen, int64_t{height}, &l.alphaBytes) ||
        __builtin_add_overflow(l.alphaBytes, int64_t{1}, &l.alphaBytes))
      return false;
  }
  if (__builtin_add_overflow(l.pixelBytes, l.paletteBytes, &l.total) ||
      __builtin_add_overflow(l.total, l.alphaBytes, &l.total))
    return false;
  out = l;
  return true;
}

// Ignores the result, so an invalid record would give the all-zero layout; every record is created
// or changed only after its layout was checked.
BlockLayout LayoutOf(const TQVVirtualImageInfo& image) {
  BlockLayout l;
  ComputeLayout(image.width, image.height, image.bitCount, image.pixelFormat, image.hasAlpha, l);
  return l;
}

// Same checks as ComputeLayout, but throws, with a message of its own when only the bit count
// disagrees with a known format.
BlockLayout RequireLayout(int32_t width, int32_t height, int32_t bitCount, TQVPixelFormat format, bool hasAlpha) {
  if (format > qvnull && format < kQVPixelFormatCount && bitCount != PIXELFORMAT2BITCOUNT[format])
    throw EQVException("Bit count " + std::to_string(bitCount) + " does not match pixel format " +
                       QVPixelFormatName(format));
  BlockLayout l;
  if (!ComputeLayout(width, height, bitCount, format, hasAlpha, l))
    throw EQVException("Invalid image: " + std::to_string(width) + " x " + std::to_string(height) + " " +
                       QVPixelFormatName(format));
  return l;
}

// Sequential writer of one block straight into the backing buffer; small pieces are
// gathered so rows go out in large writes.
class BlockWriter {
 public:
  // Produces exactly size bytes starting at position; the stage is at most kStageSize, so a small
  // block only costs its own size in memory.
  BlockWriter(TQVStream& stream, int64_t position, int64_t size)
      : fStream(stream), fPosition(position), fLeft(size), fStage(static_cast<size_t>(std::min(size, kStageSize))) {}

  // Counts n against the block first. A piece at least as large as the stage skips it, after the
  // staged bytes are flushed, so bytes reach the stream in order.
  void Put(const void* data, int64_t n) {
    Claim(n);
    if (n >= static_cast<int64_t>(fStage.size())) {
      Flush();
      Out(data, n);
      return;
    }
    // Flushes when the piece would not fit, so staged bytes always stay contiguous.
    if (fUsed + n > static_cast<int64_t>(fStage.size())) Flush();
    std::memcpy(fStage.data() + fUsed, data, static_cast<size_t>(n));
    fUsed += n;
  }

  // Zeros are staged in pieces no larger than the stage, so padding of any length needs no extra
  // buffer.
  void Zero(int64_t n) {
    while (n > 0) {
      if (fUsed == static_cast<int64_t>(fStage.size())) Flush();
      const int64_t k = std::min(n, static_cast<int64_t>(fStage.size()) - fUsed);
      Claim(k);
      std::memset(fStage.data() + fUsed, 0, static_cast<size_t>(k));
      fUsed += k;
      n -= k;
    }
  }

  // Must follow the last Put or Zero. It flushes the rest and checks that every reserved byte was
  // produced, so a layout mismatch is reported instead of leaving part of the block unwritten.
  void Finish() {
    Flush();
    if (fLeft != 0) throw EQVException("Image block written incompletely");
  }

 private:
  // Throws before anything is copied when a write would pass the block end, so neighbouring blocks
  // are not overwritten.
  void Claim(int64_t n) {
    if (n < 0 || n > fLeft) throw EQVException("Image block overrun");
    fLeft -= n;
  }
  void Flush() {
    if (fUsed == 0) return;
    Out(fStage.data(), fUsed);
    fUsed = 0;
  }
  // Seeks on every write, so the writer never depends on where the shared stream was left.
  void Out(const void* data, int64_t n) {
    fStream.Seek(fPosition, soBeginning);
    fStream.WriteBuffer(data, n);
    fPosition += n;
  }

  TQVStream& fStream;
  int64_t fPosition;
  int64_t fLeft;
  std::vector<uint8_t> fStage;
  int64_t fUsed = 0;
};

// Sequential reader of one block, from its mapped copy or straight from the buffer.
class BlockReader {
 public:
  // Memory mode reads a resident block; stream mode reads through a stage of at most kStageSize
  // bytes.
  BlockReader(const uint8_t* memory, int64_t size) : fMemory(memory), fSize(size) {}
  BlockReader(TQVStream& stream, int64_t position, int64_t size)
      : fStream(&stream), fPosition(position), fSize(size), fStage(static_cast<size_t>(std::min(size, kStageSize))) {}

  // Bounds are checked first. In stream mode, bytes already staged are served from the stage, a
  // request at least as large as the stage is read directly, and otherwise the stage is refilled
  // from the cursor. Example: with a 1 MiB stage, a 300-byte Get at cursor 0 loads the first MiB,
  // and later Gets inside it need no stream read.
  void Get(void* dest, int64_t n) {
    if (n < 0 || n > fSize - fCursor) throw EQVReadError("Image block overrun");
    auto* d = static_cast<uint8_t*>(dest);
    if (fMemory) {
      std::memcpy(d, fMemory + fCursor, static_cast<size_t>(n));
      fCursor += n;
      return;
    }
    while (n > 0) {
      if (fCursor >= fStageBegin && fCursor < fStageBegin + fStageLen) {
        const int64_t k = std::min(n, fStageBegin + fStageLen - fCursor);
        std::memcpy(d, fStage.data() + (fCursor - fStageBegin), static_cast<size_t>(k));
        d += k;
        n -= k;
        fCursor += k;
      } else if (n >= static_cast<int64_t>(fStage.size())) {
        fStream->Seek(fPosition + fCursor, soBeginning);
        fStream->ReadBuffer(d, n);
        fCursor += n;
        return;
      } else {
        fStageBegin = fCursor;
        // Clipped to the bytes left in the block, so a refill never reads into the next block.
        fStageLen = std::min(static_cast<int64_t>(fStage.size()), fSize - fCursor);
        fStream->Seek(fPosition + fCursor, soBeginning);
        fStream->ReadBuffer(fStage.data(), fStageLen);
      }
    }
  }

  // Only moves the cursor; a later Get outside the stage refills it.
  void Skip(int64_t n) {
    if (n < 0 || n > fSize - fCursor) throw EQVReadError("Image block overrun");
    fCursor += n;
  }

 private:
  const uint8_t* fMemory = nullptr;
  TQVStream* fStream = nullptr;
  int64_t fPosition = 0;
  int64_t fSize;
  int64_t fCursor = 0;
  std::vector<uint8_t> fStage;
  int64_t fStageBegin = 0;
  int64_t fStageLen = 0;
};

// Sets a bitmap's access for the duration of a bulk copy (no useless file reads or
// write-backs) and releases its mapped rows afterwards.
class AccessScope {
 public:
  // The access in force is saved and restored by the destructor.
  AccessScope(TQVBitmap& bitmap, TQVDataAccess access) : fBitmap(bitmap), fSaved(bitmap.Access()) {
    bitmap.SetAccess(access);
  }
  // Errors from UnMapAll are swallowed because the destructor may run during unwinding; the access
  // is restored either way.
  ~AccessScope() {
    try {
      fBitmap.UnMapAll();
    } catch (...) {
    }
    fBitmap.SetAccess(fSaved);
  }
  AccessScope(const AccessScope&) = delete;
  AccessScope& operator=(const AccessScope&) = delete;

 private:
  TQVBitmap& fBitmap;
  TQVDataAccess fSaved;
};

// Turns a row that ScanLine cannot provide into a read error, so a copy never goes on with a
// missing row.
uint8_t* RequireRow(TQVBitmap& bitmap, int32_t row) {
  uint8_t* p = bitmap.ScanLine(row);
  if (!p) throw EQVReadError("Bitmap row " + std::to_string(row) + " not available");
  return p;
}

// Pixel rows, last row first; rows of another length are cut or zero-padded.
void WriteRows(BlockWriter& w, TQVBitmap& bitmap, int64_t blockRowLen) {
  const int32_t h = bitmap.Height();
  // A single write of the whole plane is possible only when the bitmap holds all rows in one
  // memory block, bottom-up, with exactly the block's row length.
  if (bitmap.Memory() && bitmap.Origin() == qvboBOTTOMLEFT && bitmap.RowLen() == blockRowLen) {
    w.Put(bitmap.Memory(), blockRowLen * h);  // the block's row order is the memory order
    return;
  }
  // Longer bitmap rows are cut and shorter ones padded with zeros to blockRowLen, so the block
  // size still matches.
  const int64_t n = std::min(blockRowLen, bitmap.RowLen());
  for (int32_t r = h - 1; r >= 0; --r) {
    w.Put(RequireRow(bitmap, r), n);
    w.Zero(blockRowLen - n);
  }
}

// Always writes height rows of blockRowLen bytes, whatever the plane's size: rows past its height,
// and every row of an empty plane, are zeros, and columns past its width are zero-padded.
void WriteAlphaRows(BlockWriter& w, TQVBitmap& alpha, int32_t width, int32_t height, int64_t blockRowLen) {
  AccessScope scope(alpha, qvdRead);
  const bool oneBit = alpha.PixelFormat() == qv1g;
  // The expansion buffer is only allocated for a 1-bit plane.
  std::vector<uint8_t> expanded(oneBit ? static_cast<size_t>(blockRowLen) : 0);
  const int32_t aw = std::min(width, alpha.Width());
  for (int32_t r = height - 1; r >= 0; --r) {
    if (r >= alpha.Height() || alpha.IsEmpty()) {
      w.Zero(blockRowLen);
      continue;
    }
    const uint8_t* src = RequireRow(alpha, r);
    if (oneBit) {
      // A 1-bit plane is kept as 0/255 bytes, the store's only alpha layout.
      for (int32_t x = 0; x < aw; ++x) expanded[static_cast<size_t>(x)] = (src[x >> 3] & qvbitmask1[x & 7]) ? 255 : 0;
      w.Put(expanded.data(), aw);
      w.Zero(blockRowLen - aw);
    } else {
      const int64_t n = std::min(blockRowLen, alpha.RowLen());
      w.Put(src, n);
      w.Zero(blockRowLen - n);
    }
  }
}

// Mirror of WriteRows: the same fast path, else rows from the last one up, skipping block bytes
// past the bitmap's row and zeroing bitmap bytes past the block's row.
void ReadRows(BlockReader& rd, TQVBitmap& bitmap, int64_t blockRowLen) {
  const int32_t h = bitmap.Height();
  if (bitmap.Memory() && bitmap.Origin() == qvboBOTTOMLEFT && bitmap.RowLen() == blockRowLen) {
    rd.Get(bitmap.Memory(), blockRowLen * h);
    return;
  }
  const int64_t n = std::min(blockRowLen, bitmap.RowLen());
  for (int32_t r = h - 1; r >= 0; --r) {
    uint8_t* row = RequireRow(bitmap, r);
    rd.Get(row, n);
    rd.Skip(blockRowLen - n);
    // Zeroing the tail stops a wider bitmap row from keeping old bytes the block does not hold.
    if (bitmap.RowLen() > n) std::memset(row + n, 0, static_cast<size_t>(bitmap.RowLen() - n));
  }
}

// Stores the low `bytes` bytes least significant first, whatever the host byte order, so snapshot
// fields read back the same on any host.
void PutLE(uint8_t* p, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Inverse of PutLE.
uint64_t GetLE(const uint8_t* p, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
  return v;
}

// Copies from each stream's current position, so callers seek first.
void CopyStream(TQVStream& from, TQVStream& to, int64_t size) {
  std::vector<uint8_t> block(static_cast<size_t>(std::min(size, kStageSize)));
  for (int64_t done = 0; done < size;) {
    const int64_t n = std::min(size - done, kStageSize);
    from.ReadBuffer(block.data(), n);
    to.WriteBuffer(block.data(), n);
    done += n;
  }
}

}  // namespace

// 32-bit MurmurHash3 of the string's bytes: 4-byte blocks are mixed into h, then the 1 to 3
// trailing bytes without the rotate-and-add step, then the length and a final avalanche.
uint32_t QV_MMHash(const std::string& text, uint32_t seed) {
  const auto* data = reinterpret_cast<const uint8_t*>(text.data());
  const size_t len = text.size();
  const uint32_t c1 = 0xcc9e2d51, c2 = 0x1b873593;
  uint32_t h = seed;
  const size_t blocks = len / 4;
  for (size_t i = 0; i < blocks; ++i) {
    // GetLE reads each block little-endian, so a text hashes the same on any host.
    uint32_t k = static_cast<uint32_t>(GetLE(data + 4 * i, 4));
    k *= c1;
    k = (k << 15) | (k >> 17);
    k *= c2;
    h ^= k;
    h = (h << 13) | (h >> 19);
    h = h * 5 + 0xe6546b64;
  }
  const uint8_t* tail = data + 4 * blocks;
  uint32_t k = 0;
  // The cases fall through: with 3 tail bytes, bytes 2, 1 and 0 all go into k, and the mix runs
  // once for any non-empty tail.
  switch (len & 3) {
    case 3: k ^= static_cast<uint32_t>(tail[2]) << 16; [[fallthrough]];
    case 2: k ^= static_cast<uint32_t>(tail[1]) << 8; [[fallthrough]];
    case 1:
      k ^= tail[0];
      k *= c1;
      k = (k << 15) | (k >> 17);
      k *= c2;
      h ^= k;
  }
  h ^= static_cast<uint32_t>(len);
  h ^= h >> 16;
  h *= 0x85ebca6b;
  h ^= h >> 13;
  h *= 0xc2b2ae35;
  h ^= h >> 16;
  return h;
}

// ---------------------------------------------------------------------------------------
// construction and buffer

TQVVirtualImageList::TQVVirtualImageList(const std::string& descriptor, bool useDisk)
    : fmemmap(std::make_unique<TQVFileBuffer>()), fUseDisk(useDisk), fDescriptor(descriptor) {
  // When this allocation leaves the buffer unallocated, RequireBuffer retries it on first use.
  fmemmap->AllocateFile(fDescriptor, fUseDisk, fSize);
}

TQVVirtualImageList::~TQVVirtualImageList() = default;

// Allocation point for each use of the buffer; on failure it throws with the temporary-file
// pattern or the memory-buffer name.
void TQVVirtualImageList::RequireBuffer() {
  if (fmemmap->IsAllocated()) return;
  if (!fmemmap->AllocateFile(fDescriptor, fUseDisk, fSize))
    throw EQVException("Unable to create " +
                       (fUseDisk ? QVGetTempFolder() + fDescriptor + "-*.tmp" : fDescriptor + " memory buffer"));
}

// Stream over the whole buffer, allocated on demand.
TQVStream& TQVVirtualImageList::Buffer() {
  RequireBuffer();
  return *fmemmap->Stream();
}

// Allocates the buffer at newSize when it does not exist yet, else resizes it; callers set fSize
// themselves afterwards.
void TQVVirtualImageList::ReAllocateBits(int64_t newSize) {
  // Growth forgets the holes: space of earlier deleted images is not reused afterwards.
  fFreeBlocks.clear();
  if (!fmemmap->IsAllocated()) {
    if (!fmemmap->AllocateFile(fDescriptor, fUseDisk, newSize))
      throw EQVException("Unable to create " + fDescriptor + " buffer");
    return;
  }
  // Blocks in memory are buffers of their own, so growing leaves them where they are; only a
  // shrink (the last image gone) could cut the place they go back to.
  if (newSize < fSize) UnMapAllImages();
  fmemmap->ReAllocateFile(newSize);
}

// Returns where a region of need bytes starts: the first hole large enough, split when larger, or
// else fInsPos, growing the buffer when the region passes fSize. When need exceeds the step, the
// step becomes need plus the previous such need. Example: step 1 MiB, last 2 MiB, need 3 MiB gives
// step 5 MiB and last 3 MiB, and the buffer grows by at least 5 MiB.
int64_t TQVVirtualImageList::ReserveBlock(int64_t need) {
  RequireBuffer();
  // Merge holes that are neighbours in the list (the list is not sorted).
  for (size_t k = 0; k + 1 < fFreeBlocks.size();) {
    // Only neighbours in the list are compared, so holes that touch but sit apart in the list stay
    // separate.
    if (fFreeBlocks[k].position + fFreeBlocks[k].size == fFreeBlocks[k + 1].position) {
      fFreeBlocks[k].size += fFreeBlocks[k + 1].size;
      fFreeBlocks.erase(fFreeBlocks.begin() + static_cast<ptrdiff_t>(k + 1));
    } else {
      ++k;
    }
  }
  if (need < kHoleLimit) {
    // First fit, not best fit: the front of the first large enough hole is used and its rest stays
    // a hole.
    for (size_t k = 0; k < fFreeBlocks.size(); ++k) {
      TQVVirtualFreeBlock& hole = fFreeBlocks[k];
      if (hole.size < need) continue;
      const int64_t pos = hole.position;
      if (hole.size > need) {
        hole.position += need;
        hole.size -= need;
      } else {
        fFreeBlocks.erase(fFreeBlocks.begin() + static_cast<ptrdiff_t>(k));
      }
      return pos;
    }
  }
  // Append. Nothing is committed until the buffer has its new size.
  int64_t step = fAllocationBlock, last = fLastVImageSize;
  if (step < need) {
    step = CheckedAdd(need, last);
    last = need;
  }
  // Appends start at fInsPos even when holes exist but none fits.
  const int64_t pos = fInsPos;
  const int64_t end = CheckedAdd(fInsPos, need);
  int64_t newSize = fSize;
  // Grows by at least one step, so a run of small appends rarely resizes.
  if (end > fSize) {
    newSize = std::max(CheckedAdd(fSize, step), end);
    ReAllocateBits(newSize);
  }
  fSize = newSize;
  fAllocationBlock = step;
  fLastVImageSize = last;
  fInsPos = end;
  return pos;
}

// Holes are appended unsorted and only merged in the next ReserveBlock; their bytes are not
// cleared.
void TQVVirtualImageList::GiveBack(int64_t position, int64_t size) { fFreeBlocks.push_back({position, size}); }

// ---------------------------------------------------------------------------------------
// records and residency

bool TQVVirtualImageList::Owns(const TQVVirtualImageInfo* image) const {
  // Linear search, so only pointers that are this store's records are accepted and stale or
  // foreign ones are refused.
  if (!image) return false;
  for (const auto& r : fImageInfo)
    if (r.get() == image) return true;
  return false;
}

// At most one handout exists per image, because both getters reuse an existing one.
TQVVirtualImageList::ToRelease* TQVVirtualImageList::FindHandout(const TQVVirtualImageInfo* image) {
  for (auto& t : fBmpToRelease)
    if (t.image == image) return &t;
  return nullptr;
}

// Records start with original and current size equal and mappedAccess qvdWrite.
TQVVirtualImageInfo* TQVVirtualImageList::NewRecord(int64_t position, int64_t size, int32_t width, int32_t height,
                                                    int32_t bitCount, TQVPixelFormat format, bool hasAlpha) {
  auto rec = std::make_unique<TQVVirtualImageInfo>();
  rec->position = position;
  rec->size = size;
  rec->originalWidth = width;
  rec->originalHeight = height;
  rec->hasAlpha = hasAlpha;
  rec->mappedAccess = qvdWrite;
  rec->width = width;
  rec->height = height;
  rec->bitCount = bitCount;
  rec->pixelFormat = format;
  fImageInfo.push_back(std::move(rec));
  return fImageInfo.back().get();
}

// Drops the image's handout entries, destroying their bitmaps, and unmaps without write-back since
// the block is discarded; the caller gives the block back.
void TQVVirtualImageList::RemoveRecord(TQVVirtualImageInfo* image) {
  fBmpToRelease.erase(std::remove_if(fBmpToRelease.begin(), fBmpToRelease.end(),
                                     [&](const ToRelease& t) { return t.image == image; }),
                      fBmpToRelease.end());
  UnMapImage(image, false);
  // Callers check Owns or pass a record just created, so the record is found.
  fImageInfo.erase(std::find_if(fImageInfo.begin(), fImageInfo.end(), [&](const auto& r) { return r.get() == image; }));
}

// Removes the image from the doubly linked LRU list, moving head or tail when it was at an end.
void TQVVirtualImageList::LruUnlink(TQVVirtualImageInfo* image) {
  (image->lruPrev ? image->lruPrev->lruNext : fLruHead) = image->lruNext;
  (image->lruNext ? image->lruNext->lruPrev : fLruTail) = image->lruPrev;
  image->lruPrev = image->lruNext = nullptr;
}

// The tail is the most recently used end; eviction takes from the head.
void TQVVirtualImageList::LruTouch(TQVVirtualImageInfo* image) {
  LruUnlink(image);
  LruAppend(image);
}

void TQVVirtualImageList::LruAppend(TQVVirtualImageInfo* image) {
  image->lruPrev = fLruTail;
  image->lruNext = nullptr;
  (fLruTail ? fLruTail->lruNext : fLruHead) = image;
  fLruTail = image;
}

// Returns the block in memory for the access, or null. For write access, a read handout sharing
// the block is cut off and a file-view handout detached first, so both keep what they saw. A block
// resident with another access is unmapped and mapped again, and least recently used blocks are
// evicted before a new mapping.
uint8_t* TQVVirtualImageList::MapImage(TQVVirtualImageInfo* image, TQVDataAccess access) {
  RequireBuffer();
  if (access & qvdWrite) UnshareBlock(image);
  if (image->resident && image->mappedAccess != access) UnMapImage(image);
  // What is written through the mapping reaches the file when it is unmapped.
  if ((access & qvdWrite) && !DetachHandout(image)) return nullptr;
  if (!image->resident) {
    // Tested before the new mapping, so up to limit + 1 images are resident.
    while (fImagesInMemory > fMaxImagesInMemory && fLruHead) UnMapImage(fLruHead);
    // A failed Map leaves the image non-resident and outside the LRU list, and null is returned.
    if (uint8_t* p = fmemmap->Map(access, image->size, image->position)) {
      image->resident = p;
      ++fImagesInMemory;
      LruAppend(image);
    }
    // Recorded even when mapping failed.
    image->mappedAccess = access;
  } else {
    LruTouch(image);
  }
  return image->resident;
}

// writeBack false discards the mapping's changes; RemoveRecord uses it for a block being deleted.
void TQVVirtualImageList::UnMapImage(TQVVirtualImageInfo* image, bool writeBack) {
  if (!image->resident) return;
  // Writes back a block mapped for writing; one that cannot be written stays in memory.
  fmemmap->UnMap(image->resident, writeBack);
  LruUnlink(image);
  --fImagesInMemory;
  image->resident = nullptr;
  // A handout that shared the block is now its only holder.
  if (ToRelease* t = FindHandout(image); t && t->rows == THandoutRows::kBlock) t->rows = THandoutRows::kOwn;
}

// Called before a write into the block: unmapping leaves the sharing read handout as sole holder
// of the old memory, so its content stays as it was while the store maps afresh.
void TQVVirtualImageList::UnshareBlock(TQVVirtualImageInfo* image) {
  if (ToRelease* t = FindHandout(image); t && t->rows == THandoutRows::kBlock) UnMapImage(image);
}

// Evicts from the head until the list is empty; non-resident images are never in it.
void TQVVirtualImageList::UnMapAllImages() {
  while (fLruHead) UnMapImage(fLruHead);
}

// ---------------------------------------------------------------------------------------
// content

void TQVVirtualImageList::WriteContent(TQVBitmap& bitmap, int64_t position, int64_t size) {
  // Writes rows, then for qv8p the palette padded to 768 bytes, then the alpha flag and rows.
  // Finish compares the total with size, so size must be this bitmap's layout total.
  const BlockLayout l = RequireLayout(bitmap.Width(), bitmap.Height(), bitmap.BitCount(), bitmap.PixelFormat(),
                                      bitmap.HasAlphaChannel());
  BlockWriter w(Buffer(), position, size);
  {
    // The scope ends before palette and alpha are written, so the bitmap's mapped rows are
    // released early.
    AccessScope scope(bitmap, qvdRead);
    WriteRows(w, bitmap, l.rowLen);
  }
  if (bitmap.PixelFormat() == qv8p) {
    // Palette lengths are clamped to 0..256: 300 entries write 768 bytes, 16 entries write 48
    // bytes and 720 zero bytes.
    const int64_t n = 3 * int64_t{std::clamp(bitmap.GetPaletteLen(), 0, 256)};
    if (n > 0 && bitmap.GetPaletteBuffer()) w.Put(bitmap.GetPaletteBuffer(), n);
    else w.Zero(n);
    w.Zero(kPaletteBytes - n);
  }
  if (bitmap.HasAlphaChannel()) {
    TQVBitmap& alpha = *bitmap.AlphaChannel();
    // Flag 1 marks a fully opaque plane, which ReadContent drops; its rows are still written so
    // the block keeps its full size.
    const uint8_t full = alpha.Full() ? 1 : 0;
    w.Put(&full, 1);
    WriteAlphaRows(w, alpha, bitmap.Width(), bitmap.Height(), l.alphaRowLen);
  }
  w.Finish();
}

// The bitmap must already have the image's size and format. With rowsInPlace its rows are already
// present, as with a file view, and only the palette and alpha are read.
void TQVVirtualImageList::ReadContent(TQVVirtualImageInfo& image, TQVBitmap& bitmap, bool rowsInPlace) {
  const BlockLayout l = LayoutOf(image);
  // A resident block may hold changes not yet written back: it is the current content.
  std::unique_ptr<BlockReader> rd =
      image.resident ? std::make_unique<BlockReader>(image.resident, image.size)
                     : std::make_unique<BlockReader>(Buffer(), image.position, image.size);
  if (rowsInPlace) {
    rd->Skip(l.pixelBytes);
  } else {
    AccessScope scope(bitmap, qvdWrite);
    ReadRows(*rd, bitmap, l.rowLen);
  }
  if (image.pixelFormat == qv8p) {
    // How many palette bytes are read follows the destination's palette length, clamped to 256
    // triples; the rest of the 768 is skipped.
    const int64_t n = 3 * int64_t{std::clamp(bitmap.GetPaletteLen(), 0, 256)};
    if (n > 0 && bitmap.GetPaletteBuffer()) rd->Get(bitmap.GetPaletteBuffer(), n);
    else rd->Skip(n);
    rd->Skip(kPaletteBytes - n);
  }
  uint8_t full = 1;
  // Without alpha the flag stays 1, so both cases share the removal below.
  if (image.hasAlpha) rd->Get(&full, 1);
  if (full != 0) {
    // No alpha, or a plane marked fully opaque: the copy carries none.
    bitmap.RemoveAlphaChannel();
    return;
  }
  // Alpha always comes back as an 8-bit plane, even when a 1-bit plane was stored.
  auto alpha = std::make_unique<TQVBitmap>();
  // Reported as bad_alloc, which GetBitmap turns into a null result.
  if (!alpha->Allocate(image.width, image.height, qv8g)) throw std::bad_alloc();
  {
    AccessScope scope(*alpha, qvdWrite);
    ReadRows(*rd, *alpha, l.alphaRowLen);
  }
  bitmap.SetAlphaChannel(std::move(alpha));
}

// ---------------------------------------------------------------------------------------
// adding

TQVVirtualImageInfo* TQVVirtualImageList::AddBlankImage(int32_t width, int32_t height, int32_t bitCount,
                                                        TQVPixelFormat pixelFormat, bool hasAlpha, bool mapNow) {
  // Reserves and records a block without writing content; with mapNow it is mapped for writing so
  // the caller can fill it.
  std::lock_guard<std::recursive_mutex> lock(fLock);
  const BlockLayout l = RequireLayout(width, height, bitCount, pixelFormat, hasAlpha);
  const int64_t pos = ReserveBlock(l.total);
  TQVVirtualImageInfo* rec = NewRecord(pos, l.total, width, height, bitCount, pixelFormat, hasAlpha);
  if (mapNow && !MapImage(rec, qvdWrite)) {
    // A reservation nobody can fill would later show whatever the hole held before.
    Delete(rec);
    return nullptr;
  }
  return rec;
}

// With takeRows and a bitmap whose one memory block already has the block layout and no palette or
// alpha, the rows become the resident block without a copy; otherwise the content is written into
// the buffer. On failure the region goes back as a hole and the exception propagates.
TQVVirtualImageInfo* TQVVirtualImageList::StoreBitmap(TQVBitmap* bitmap, bool map, bool takeRows) {
  std::lock_guard<std::recursive_mutex> lock(fLock);
  if (!bitmap) return nullptr;
  const int32_t width = bitmap->Width(), height = bitmap->Height(), bitCount = bitmap->BitCount();
  const TQVPixelFormat format = bitmap->PixelFormat();
  const bool hasAlpha = bitmap->HasAlphaChannel();
  const BlockLayout l = RequireLayout(width, height, bitCount, format, hasAlpha);
  const int64_t pos = ReserveBlock(l.total);
  // Rows taken over are the block itself: a new bitmap's rows are laid out as a block's.
  takeRows = takeRows && fMaxImagesInMemory > 0 && l.total == l.pixelBytes && bitmap->Memory() &&
             bitmap->Origin() == qvboBOTTOMLEFT && bitmap->RowLen() == l.rowLen;
  uint8_t* rows = nullptr;
  void* block = nullptr;
  // Frees a block taken from the bitmap if an exception leaves it unadopted; AdoptMapped's
  // exchange nulls it, so an adopted block is never freed here.
  struct TFreeBlock {
    void*& block;
    ~TFreeBlock() { QVAutoFree(block); }
  } freeBlock{block};
  try {
    if (takeRows) {
      // Room first, and within the limit itself: a loader brings the next page meanwhile.
      while (fImagesInMemory >= fMaxImagesInMemory && fLruHead) UnMapImage(fLruHead);
      // When no rows come back, the content is written the normal way below.
      rows = bitmap->ReleaseMemoryBlock(block);
    }
    if (!rows) WriteContent(*bitmap, pos, l.total);
  } catch (...) {
    GiveBack(pos, l.total);
    throw;
  }
  // The record is made only once the content is in place, so a failure above leaves no record.
  TQVVirtualImageInfo* rec = NewRecord(pos, l.total, width, height, bitCount, format, hasAlpha);
  if (rows) {
    try {
      // The buffer owns the block from here on, also when it raises.
      fmemmap->AdoptMapped(std::exchange(block, nullptr), rows, l.total, pos);
    } catch (...) {
      GiveBack(pos, l.total);
      RemoveRecord(rec);
      throw;
    }
    // Adopted rows count as a block resident for writing and join the LRU list like any mapping.
    rec->resident = rows;
    rec->mappedAccess = qvdWrite;
    ++fImagesInMemory;
    LruAppend(rec);
  } else if (map) {
    MapImage(rec, qvdRead);  // the content is stored already; mapping only keeps it at hand
  }
  return rec;
}

// Writes the content and keeps the new block mapped for reading.
TQVVirtualImageInfo* TQVVirtualImageList::AddQVBitmap(TQVBitmap* bitmap) { return StoreBitmap(bitmap, true); }

// Writes the content without mapping it.
TQVVirtualImageInfo* TQVVirtualImageList::AddQVBitmapNoMap(TQVBitmap* bitmap) { return StoreBitmap(bitmap, false); }

// Asks to take over the bitmap's rows; when StoreBitmap's conditions fail, the content is copied
// instead.
TQVVirtualImageInfo* TQVVirtualImageList::AddQVBitmapMoved(TQVBitmap* bitmap) {
  return StoreBitmap(bitmap, false, true);
}

// ---------------------------------------------------------------------------------------
// handing out and giving back

TQVBitmap* TQVVirtualImageList::GetBitmap(TQVVirtualImageInfo* image) {
  // Hands out a bitmap the caller may write to, or null. An existing handout is shared with its
  // count raised, after ending any sharing with the store's block. Otherwise a large non-resident
  // page becomes a copy-on-write file view, else the content is read into a new bitmap;
  // ReleaseBitmap must give it back.
  std::lock_guard<std::recursive_mutex> lock(fLock);
  if (!Owns(image)) return nullptr;
  if (ToRelease* t = FindHandout(image)) {
    // This holder may write: rows shared with the store become the handout's own first.
    try {
      UnshareBlock(image);
    } catch (const EQVStreamError&) {
      return nullptr;
    }
    ++t->refCount;
    return t->bitmap.get();
  }
  // A handout counts as a use, so the image moves to the tail of the LRU list.
  if (image->resident) LruTouch(image);
  auto copy = std::make_unique<TQVBitmap>();
  THandoutRows rows = THandoutRows::kOwn;
  try {
    if (ViewRows(*image, *copy)) {
      rows = THandoutRows::kFileView;
      ReadContent(*image, *copy, true);
    } else {
      // ReadContent writes every row byte, so the block is not cleared first.
      if (!copy->AllocateUncleared(image->width, image->height, image->pixelFormat)) return nullptr;
      ReadContent(*image, *copy);
    }
  } catch (const std::bad_alloc&) {
    return nullptr;
  } catch (const EQVStreamError&) {
    return nullptr;
  }
  // refCount starts at 1; each further Get raises it and each ReleaseBitmap lowers it.
  fBmpToRelease.push_back({image, std::move(copy), 1, rows});
  image->handedOut = true;
  return fBmpToRelease.back().bitmap.get();
}

TQVBitmap* TQVVirtualImageList::GetBitmapToRead(TQVVirtualImageInfo* image) {
  // Hands out a bitmap for reading. A resident block holding only rows is shared instead of
  // copied; every other case falls back to GetBitmap. A later write mapping unmaps the block
  // first, so readers keep what they saw.
  std::lock_guard<std::recursive_mutex> lock(fLock);
  if (!Owns(image)) return nullptr;
  if (ToRelease* t = FindHandout(image)) {
    // A copy or file view already out is given to readers as well, counted through GetBitmap.
    if (t->rows != THandoutRows::kBlock) return GetBitmap(image);
    ++t->refCount;  // another reader: the block stays shared
    return t->bitmap.get();
  }
  if (!image->resident) return GetBitmap(image);
  // A block with a palette or an alpha plane after its rows is read into a copy as ever.
  const BlockLayout l = LayoutOf(*image);
  if (l.total != l.pixelBytes) return GetBitmap(image);
  try {
    std::shared_ptr<uint8_t> block = fmemmap->Share(image->resident);
    // When the buffer cannot share the block, a copy is made instead.
    if (!block) return GetBitmap(image);
    auto view = std::make_unique<TQVBitmap>();
    // Block rows are laid out as a new bitmap's: bottom-up, 32-bit row alignment.
    view->AdoptMappedRows(std::move(block), image->width, image->height, image->pixelFormat);
    fBmpToRelease.push_back({image, std::move(view), 1, THandoutRows::kBlock});
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  LruTouch(image);
  image->handedOut = true;
  return fBmpToRelease.back().bitmap.get();
}

// A large page is handed out as a copy-on-write view of its rows in the store's file rather
// than read into a block: the rows are not copied unless someone writes to them. The store
// keeps the snapshot promise by detaching the view before it writes into that image's block.
bool TQVVirtualImageList::ViewRows(TQVVirtualImageInfo& image, TQVBitmap& bitmap) {
  // Views are only made for at least 1 MiB of pixel data; smaller pages are read into copies.
  constexpr int64_t kViewFrom = 1 << 20;
  // Blocks after one with an alpha flag byte sit at any offset; 16-bit and float rows must not.
  if (image.resident || !fmemmap->IsAllocated() || image.position % 16 != 0) return false;
  const BlockLayout l = LayoutOf(image);
  if (l.pixelBytes < kViewFrom) return false;
  // When ViewPrivate fails, the caller reads the page into an allocated copy.
  std::shared_ptr<uint8_t> view = fmemmap->ViewPrivate(image.position, l.pixelBytes);
  if (!view) return false;
  // Block rows are laid out as a new bitmap's: bottom-up, 32-bit row alignment.
  bitmap.AdoptMappedRows(std::move(view), image.width, image.height, image.pixelFormat);
  return true;
}

// Before a write into the block, a file-view handout gets its own copy of the rows; false means no
// copy could be made and the write must not happen. Other handouts need nothing here.
bool TQVVirtualImageList::DetachHandout(TQVVirtualImageInfo* image) {
  ToRelease* t = FindHandout(image);
  if (!t || t->rows != THandoutRows::kFileView) return true;
  if (!t->bitmap->DetachMappedRows()) return false;
  t->rows = THandoutRows::kOwn;
  return true;
}

// Lowers the handout's count, stores its content when changed, and removes the entry at zero. A
// store failure is rethrown only after count and entry are updated, so the release takes effect
// anyway.
void TQVVirtualImageList::ReleaseBitmap(TQVBitmap* bitmap, bool changed) {
  std::lock_guard<std::recursive_mutex> lock(fLock);
  if (!bitmap) return;
  // Looked up before anything touches it: a copy freed by Delete is only a stale pointer.
  auto it = std::find_if(fBmpToRelease.begin(), fBmpToRelease.end(),
                         [&](const ToRelease& t) { return t.bitmap.get() == bitmap; });
  if (it == fBmpToRelease.end()) return;
  TQVVirtualImageInfo* image = it->image;
  const int32_t left = --it->refCount;
  std::exception_ptr error;
  if (changed) {
    try {
      // Stored while the handout still exists; CopyFromQVBitmap detaches a file view before it
      // writes.
      CopyFromQVBitmap(image, bitmap);
    } catch (...) {
      error = std::current_exception();
    }
  }
  if (left <= 0) {
    image->handedOut = false;
    // Erasing the entry destroys the handed-out bitmap.
    fBmpToRelease.erase(std::find_if(fBmpToRelease.begin(), fBmpToRelease.end(),
                                     [&](const ToRelease& t) { return t.bitmap.get() == bitmap; }));
  }
  if (error) std::rethrow_exception(error);
}

// Releases one reference to the image's handout, if there is one.
void TQVVirtualImageList::ReleaseBitmapByImage(TQVVirtualImageInfo* image, bool changed) {
  std::lock_guard<std::recursive_mutex> lock(fLock);
  if (ToRelease* t = FindHandout(image)) ReleaseBitmap(t->bitmap.get(), changed);
}

// Reallocates the caller's bitmap when its size or format differ. While a handout exists, the
// handout is copied, since it may hold changes not yet stored.
void TQVVirtualImageList::CopyToQVBitmap(TQVVirtualImageInfo* image, TQVBitmap* bitmap) {
  std::lock_guard<std::recursive_mutex> lock(fLock);
  if (!bitmap || !Owns(image)) return;
  if (ToRelease* t = FindHandout(image)) {
    bitmap->Assign(t->bitmap.get());
    return;
  }
  if (bitmap->IsEmpty() || bitmap->Width() != image->width || bitmap->Height() != image->height ||
      bitmap->PixelFormat() != image->pixelFormat) {
    if (!bitmap->Allocate(image->width, image->height, image->pixelFormat)) throw std::bad_alloc();
  }
  ReadContent(*image, *bitmap);
}

// With the same layout the old block is overwritten. Otherwise a new block is reserved and
// written, the old one becomes a hole, and the record takes the new size and format, including its
// original size.
void TQVVirtualImageList::CopyFromQVBitmap(TQVVirtualImageInfo* image, TQVBitmap* bitmap) {
  std::lock_guard<std::recursive_mutex> lock(fLock);
  if (!bitmap || !Owns(image)) return;
  const bool hasAlpha = bitmap->HasAlphaChannel();
  const BlockLayout l =
      RequireLayout(bitmap->Width(), bitmap->Height(), bitmap->BitCount(), bitmap->PixelFormat(), hasAlpha);
  const bool sameLayout = bitmap->Width() == image->width && bitmap->Height() == image->height &&
                          bitmap->BitCount() == image->bitCount && bitmap->PixelFormat() == image->pixelFormat &&
                          hasAlpha == image->hasAlpha;
  // The content goes straight into the buffer, so a block that cannot be mapped still
  // receives it; a mapped copy of the old content must not be written back over it later.
  UnMapImage(image);
  // A file-view handout that cannot be detached would see the write, so the store refuses with
  // bad_alloc.
  if (!DetachHandout(image)) throw std::bad_alloc();
  if (sameLayout) {
    WriteContent(*bitmap, image->position, image->size);
    return;
  }
  // The new block is reserved and filled before the old one becomes a hole, so a failure
  // leaves the record on its old, intact block.
  const int64_t pos = ReserveBlock(l.total);
  try {
    WriteContent(*bitmap, pos, l.total);
  } catch (...) {
    GiveBack(pos, l.total);
    throw;
  }
  GiveBack(image->position, image->size);
  image->position = pos;
  image->size = l.total;
  image->width = image->originalWidth = bitmap->Width();
  image->height = image->originalHeight = bitmap->Height();
  image->bitCount = bitmap->BitCount();
  image->pixelFormat = bitmap->PixelFormat();
  image->hasAlpha = hasAlpha;
  image->mappedAccess = qvdWrite;
}

// ---------------------------------------------------------------------------------------
// removing and space

void TQVVirtualImageList::Delete(TQVVirtualImageInfo* image) {
  // When no image is left, the buffer shrinks to one allocation step and appends restart at 0;
  // ReAllocateBits also empties the hole list, so no hole lies past the new end.
  std::lock_guard<std::recursive_mutex> lock(fLock);
  if (!Owns(image)) return;
  GiveBack(image->position, image->size);
  RemoveRecord(image);
  if (fImageInfo.empty()) {
    // The last image gone: the buffer shrinks back to one allocation step.
    const int64_t newSize = fAllocationBlock;
    ReAllocateBits(newSize);
    fSize = newSize;
    fInsPos = 0;
  }
}

// Grows the buffer by room for imageCount rows-only images, so later appends need no growth;
// invalid or overflowing requests do nothing, and growing forgets the holes. Example: 640 x 480 at
// 24 bits, 10 images: rowLen 1920, 921600 bytes each, 9216000 added.
void TQVVirtualImageList::PrepareSpaceFor(int32_t width, int32_t height, int32_t imageCount, int32_t bitCount) {
  std::lock_guard<std::recursive_mutex> lock(fLock);
  const int64_t rowLen = QVBitmapRowLen(width, bitCount, 32);
  int64_t add;
  if (rowLen <= 0 || height <= 0 || imageCount <= 0 ||
      __builtin_mul_overflow(rowLen, int64_t{height}, &add) || __builtin_mul_overflow(add, int64_t{imageCount}, &add))
    return;
  const int64_t newSize = CheckedAdd(fSize, add);
  RequireBuffer();
  ReAllocateBits(newSize);
  fSize = newSize;
}

// ---------------------------------------------------------------------------------------
// per image

// While a copy is out, the getters report the copy.
template <class T, class FromCopy, class FromRecord>
T TQVVirtualImageList::HandedOutOrStored(TQVVirtualImageInfo* image, T none, FromCopy fromCopy, FromRecord fromRecord) {
  std::lock_guard<std::recursive_mutex> lock(fLock);
  if (!Owns(image)) return none;
  // A handout may differ in size or format after the caller's changes, so it wins over the record.
  if (ToRelease* t = FindHandout(image)) return fromCopy(*t->bitmap);
  return fromRecord(*image);
}

int32_t TQVVirtualImageList::GetImageWidth(TQVVirtualImageInfo* image) {
  return HandedOutOrStored(image, 0, [](TQVBitmap& b) { return b.Width(); }, [](auto& r) { return r.width; });
}

int32_t TQVVirtualImageList::GetImageHeight(TQVVirtualImageInfo* image) {
  return HandedOutOrStored(image, 0, [](TQVBitmap& b) { return b.Height(); }, [](auto& r) { return r.height; });
}

int32_t TQVVirtualImageList::GetImageBitCount(TQVVirtualImageInfo* image) {
  return HandedOutOrStored(image, 0, [](TQVBitmap& b) { return b.BitCount(); }, [](auto& r) { return r.bitCount; });
}

TQVPixelFormat TQVVirtualImageList::GetImagePixelFormat(TQVVirtualImageInfo* image) {
  return HandedOutOrStored(image, qvnull, [](TQVBitmap& b) { return b.PixelFormat(); },
                           [](auto& r) { return r.pixelFormat; });
}

// Original sizes never come from a handout; only the setters and a layout change in
// CopyFromQVBitmap alter them.
int32_t TQVVirtualImageList::GetImageOriginalWidth(TQVVirtualImageInfo* image) {
  std::lock_guard<std::recursive_mutex> lock(fLock);
  return Owns(image) ? image->originalWidth : 0;
}

int32_t TQVVirtualImageList::GetImageOriginalHeight(TQVVirtualImageInfo* image) {
  std::lock_guard<std::recursive_mutex> lock(fLock);
  return Owns(image) ? image->originalHeight : 0;
}

void TQVVirtualImageList::SetImageOriginalWidth(TQVVirtualImageInfo* image, int32_t value) {
  std::lock_guard<std::recursive_mutex> lock(fLock);
  if (Owns(image)) image->originalWidth = value;
}

void TQVVirtualImageList::SetImageOriginalHeight(TQVVirtualImageInfo* image, int32_t value) {
  std::lock_guard<std::recursive_mutex> lock(fLock);
  if (Owns(image)) image->originalHeight = value;
}

// With a handout, the scan line of its last row is returned, matching the block where the last row
// comes first; otherwise the block is mapped read-write and its start returned.
uint8_t* TQVVirtualImageList::GetImageBits(TQVVirtualImageInfo* image) {
  std::lock_guard<std::recursive_mutex> lock(fLock);
  if (!Owns(image)) return nullptr;
  if (ToRelease* t = FindHandout(image)) return t->bitmap->IsEmpty() ? nullptr : t->bitmap->ScanLine(t->bitmap->Height() - 1);
  return MapImage(image, qvdReadWrite);
}

// In a mapped qv8p block the palette sits right after the pixel rows.
uint8_t* TQVVirtualImageList::GetImagePalette(TQVVirtualImageInfo* image) {
  std::lock_guard<std::recursive_mutex> lock(fLock);
  if (!Owns(image)) return nullptr;
  if (ToRelease* t = FindHandout(image))
    return t->bitmap->PixelFormat() == qv8p ? reinterpret_cast<uint8_t*>(t->bitmap->GetPaletteBuffer()) : nullptr;
  if (image->pixelFormat != qv8p) return nullptr;
  uint8_t* p = MapImage(image, qvdReadWrite);
  return p ? p + LayoutOf(*image).pixelBytes : nullptr;
}

// The alpha rows follow a flag byte after rows and palette; a non-zero flag, a fully opaque plane,
// gives null as ReadContent would drop that plane.
uint8_t* TQVVirtualImageList::GetAlphaBits(TQVVirtualImageInfo* image) {
  std::lock_guard<std::recursive_mutex> lock(fLock);
  if (!Owns(image)) return nullptr;
  if (ToRelease* t = FindHandout(image)) {
    TQVBitmap& b = *t->bitmap;
    return b.HasAlphaChannel() && !b.AlphaChannel()->IsEmpty() ? b.AlphaChannel()->ScanLine(b.Height() - 1) : nullptr;
  }
  if (!image->hasAlpha) return nullptr;
  uint8_t* p = MapImage(image, qvdReadWrite);
  if (!p) return nullptr;
  const BlockLayout l = LayoutOf(*image);
  uint8_t* flag = p + l.pixelBytes + l.paletteBytes;
  return *flag == 0 ? flag + 1 : nullptr;
}

// ---------------------------------------------------------------------------------------
// lookups

int32_t TQVVirtualImageList::GetImageCount() {
  std::lock_guard<std::recursive_mutex> lock(fLock);
  return static_cast<int32_t>(fImageInfo.size());
}

TQVVirtualImageInfo* TQVVirtualImageList::GetImageFromIndex(int32_t index) {
  std::lock_guard<std::recursive_mutex> lock(fLock);
  if (index < 0 || index >= static_cast<int32_t>(fImageInfo.size())) return nullptr;
  return fImageInfo[static_cast<size_t>(index)].get();
}

// Index in insertion order, -1 for an unknown pointer; deleting an image shifts the indices of
// later ones.
int32_t TQVVirtualImageList::FindImageIndex(TQVVirtualImageInfo* image) {
  std::lock_guard<std::recursive_mutex> lock(fLock);
  for (size_t i = 0; i < fImageInfo.size(); ++i)
    if (fImageInfo[i].get() == image) return static_cast<int32_t>(i);
  return -1;
}

int64_t TQVVirtualImageList::GetImageFilePos(TQVVirtualImageInfo* image) {
  std::lock_guard<std::recursive_mutex> lock(fLock);
  return Owns(image) ? image->position : -1;
}

// Only the hash is kept, so the text cannot be read back; an empty text sets the identifier to 0.
void TQVVirtualImageList::SetImageIdentifier(TQVVirtualImageInfo* image, const std::string& text) {
  std::lock_guard<std::recursive_mutex> lock(fLock);
  if (Owns(image)) image->identifierHash = text.empty() ? 0 : QV_MMHash(text, 0x9747B28C);
}

// Returns the first record in index order with an equal hash; texts with equal hashes are not told
// apart.
TQVVirtualImageInfo* TQVVirtualImageList::GetImageByIdentifier(const std::string& text) {
  std::lock_guard<std::recursive_mutex> lock(fLock);
  if (text.empty()) return nullptr;
  const uint32_t h = QV_MMHash(text, 0x9747B28C);
  for (const auto& r : fImageInfo)
    if (r->identifierHash == h) return r.get();
  return nullptr;
}

// ---------------------------------------------------------------------------------------
// snapshots

void TQVVirtualImageList::SaveToStream(TQVStream& stream) {
  // Writes a header, one fixed-size record per image, then each block's bytes in record order.
  // Resident blocks are unmapped first, so the buffer holds their latest content.
  std::lock_guard<std::recursive_mutex> lock(fLock);
  UnMapAllImages();
  uint8_t header[kSnapshotHeaderSize] = {};
  // Header: tag length 16 at 0, tag at 4, version 1 at 20, image count at 21; other bytes stay
  // zero.
  PutLE(header, 16, 4);
  std::memcpy(header + 4, kSnapshotTag, 16);
  header[20] = 1;
  PutLE(header + 21, static_cast<uint32_t>(fImageInfo.size()), 4);
  stream.WriteBuffer(header, sizeof header);
  for (const auto& r : fImageInfo) {
    // The 56-byte record of the 32-bit layout; the resident pointer is stored as 0.
    uint8_t rec[kSnapshotRecordSize] = {};
    // Little-endian fields: position 0, size 8, handedOut 20, original size 24 and 28, hasAlpha
    // 32, access 33, size 36 and 40, bit count 44, format 48, identifier hash 52.
    PutLE(rec + 0, static_cast<uint64_t>(r->position), 8);
    PutLE(rec + 8, static_cast<uint64_t>(r->size), 8);
    rec[20] = r->handedOut ? 1 : 0;
    PutLE(rec + 24, static_cast<uint32_t>(r->originalWidth), 4);
    PutLE(rec + 28, static_cast<uint32_t>(r->originalHeight), 4);
    rec[32] = r->hasAlpha ? 1 : 0;
    rec[33] = r->mappedAccess;
    PutLE(rec + 36, static_cast<uint32_t>(r->width), 4);
    PutLE(rec + 40, static_cast<uint32_t>(r->height), 4);
    PutLE(rec + 44, static_cast<uint32_t>(r->bitCount), 4);
    rec[48] = r->pixelFormat;
    PutLE(rec + 52, r->identifierHash, 4);
    stream.WriteBuffer(rec, sizeof rec);
  }
  // Blocks follow one another with no holes, which is what lets LoadFromStream place them by
  // packing.
  for (const auto& r : fImageInfo) {
    TQVStream& buffer = Buffer();
    buffer.Seek(r->position, soBeginning);
    CopyStream(buffer, stream, r->size);
  }
}

// Returns false, with the store unchanged, on a bad header, a record whose layout does not match
// its size, sizes that overflow or exceed the stream, a failed allocation or any exception. A
// count of 0 returns true and changes nothing.
bool TQVVirtualImageList::LoadFromStream(TQVStream& stream) {
  std::lock_guard<std::recursive_mutex> lock(fLock);
  // Everything is read and checked into a new state first; the store changes only at the end.
  std::vector<std::unique_ptr<TQVVirtualImageInfo>> records;
  std::unique_ptr<TQVFileBuffer> buffer;
  int64_t total = 0;
  try {
    uint8_t header[kSnapshotHeaderSize];
    if (stream.Read(header, sizeof header) != static_cast<int64_t>(sizeof header)) return false;
    if (GetLE(header, 4) != 16 || std::memcmp(header + 4, kSnapshotTag, 16) != 0) return false;
    const auto n = static_cast<int32_t>(GetLE(header + 21, 4));  // header[20], the version, is not checked
    if (n < 0) return false;
    if (n == 0) return true;
    // Record and block bytes are both checked against what is left of the stream before the buffer
    // is allocated.
    const int64_t left = stream.Size() - stream.Position();
    const int64_t recordBytes = int64_t{n} * kSnapshotRecordSize;
    if (left < 0 || recordBytes > left) return false;
    records.reserve(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) {
      uint8_t rec[kSnapshotRecordSize];
      stream.ReadBuffer(rec, sizeof rec);
      auto r = std::make_unique<TQVVirtualImageInfo>();
      // The saved position and handedOut flag are not read: the loaded store has no handouts.
      r->size = static_cast<int64_t>(GetLE(rec + 8, 8));
      r->originalWidth = static_cast<int32_t>(GetLE(rec + 24, 4));
      r->originalHeight = static_cast<int32_t>(GetLE(rec + 28, 4));
      r->hasAlpha = rec[32] != 0;
      // Only the bits in qvdReadWrite of the saved access are kept.
      r->mappedAccess = static_cast<TQVDataAccess>(rec[33] & qvdReadWrite);
      r->width = static_cast<int32_t>(GetLE(rec + 36, 4));
      r->height = static_cast<int32_t>(GetLE(rec + 40, 4));
      r->bitCount = static_cast<int32_t>(GetLE(rec + 44, 4));
      r->pixelFormat = static_cast<TQVPixelFormat>(rec[48]);
      r->identifierHash = static_cast<uint32_t>(GetLE(rec + 52, 4));
      BlockLayout l;
      if (!ComputeLayout(r->width, r->height, r->bitCount, r->pixelFormat, r->hasAlpha, l) || l.total != r->size)
        return false;
      // Blocks are packed in load order.
      r->position = total;
      if (__builtin_add_overflow(total, r->size, &total)) return false;
      records.push_back(std::move(r));
    }
    if (total > left - recordBytes) return false;
    buffer = std::make_unique<TQVFileBuffer>();
    // Sized one byte past the last block; fSize takes the same value below.
    if (!buffer->AllocateFile(fDescriptor, fUseDisk, total + 1)) return false;
    buffer->Stream()->Seek(0, soBeginning);
    CopyStream(stream, *buffer->Stream(), total);
  } catch (const std::exception&) {
    return false;
  }
  // Commit: the old handouts are dropped and residency counts reset, since the old buffer and its
  // mappings go away with the swap.
  fBmpToRelease.clear();
  fLruHead = fLruTail = nullptr;
  fImagesInMemory = 0;
  fImageInfo = std::move(records);  // the old records' mappings go with the old buffer
  fFreeBlocks.clear();
  fmemmap = std::move(buffer);
  fSize = total + 1;
  fInsPos = total;
  return true;
}

// ---------------------------------------------------------------------------------------
// settings and state

void TQVVirtualImageList::SetMaxImagesInMemory(int64_t value) {
  std::lock_guard<std::recursive_mutex> lock(fLock);
  // Clamped to 0..INT32_MAX. At 0, StoreBitmap never takes rows and MapImage keeps at most one
  // block resident.
  fMaxImagesInMemory = static_cast<int32_t>(std::clamp<int64_t>(value, 0, std::numeric_limits<int32_t>::max()));
}

int32_t TQVVirtualImageList::ImagesInMemory() {
  std::lock_guard<std::recursive_mutex> lock(fLock);
  return fImagesInMemory;
}

// Allocated buffer size, which can exceed InsPos by up to a growth step or more after
// PrepareSpaceFor.
int64_t TQVVirtualImageList::BufferSize() {
  std::lock_guard<std::recursive_mutex> lock(fLock);
  return fSize;
}

// Where the next appended block starts.
int64_t TQVVirtualImageList::InsPos() {
  std::lock_guard<std::recursive_mutex> lock(fLock);
  return fInsPos;
}

int64_t TQVVirtualImageList::AllocationBlock() {
  std::lock_guard<std::recursive_mutex> lock(fLock);
  return fAllocationBlock;
}

// A copy of the hole list, not merged until the next reservation.
std::vector<TQVVirtualFreeBlock> TQVVirtualImageList::FreeBlocks() {
  std::lock_guard<std::recursive_mutex> lock(fLock);
  return fFreeBlocks;
}

std::string TQVVirtualImageList::BufferFileName() {
  std::lock_guard<std::recursive_mutex> lock(fLock);
  return fmemmap->FileName();
}

}  // namespace quarvel
