// The pixel store of an image list: every image is one block in a single growable backing
// buffer (a temporary file, or memory), and only a bounded number of blocks are held in
// memory at a time. Images go out as TQVBitmap copies and come back with their changes.
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "image/bitmap.h"
#include "platform/export.h"

namespace quarvel {

// One stored image. Records are stable heap nodes: the image list keeps pointers to them.
struct TQVVirtualImageInfo {
  int64_t position = 0;             // offset of the block in the backing buffer
  int64_t size = 0;                 // length of the block
  uint8_t* resident = nullptr;      // in-memory copy of the block while mapped
  bool handedOut = false;           // a TQVBitmap copy is out
  int32_t originalWidth = 0;        // size before any reduction (set by the list's owner)
  int32_t originalHeight = 0;
  bool hasAlpha = false;            // the block carries an alpha plane
  TQVDataAccess mappedAccess = qvdWrite;  // access of the last mapping
  int32_t width = 0;
  int32_t height = 0;
  int32_t bitCount = 0;
  TQVPixelFormat pixelFormat = qvnull;
  uint32_t identifierHash = 0;      // 0 when no identifier is set

 private:
  friend class TQVVirtualImageList;
  // Least-recently-used chain of the mapped records.
  TQVVirtualImageInfo* lruPrev = nullptr;
  TQVVirtualImageInfo* lruNext = nullptr;
};

// A hole left by a deleted image.
struct TQVVirtualFreeBlock {
  int64_t position = 0;
  int64_t size = 0;
};

// 32-bit string hash for identifiers (MurmurHash3, x86 32-bit variant).
QUARVEL_EXPORT uint32_t QV_MMHash(const std::string& text, uint32_t seed);

class QUARVEL_EXPORT TQVVirtualImageList {
 public:
  static constexpr int64_t kDefaultAllocationBlock = 262144;
  static constexpr int32_t kSnapshotRecordSize = 56;
  static constexpr int32_t kSnapshotHeaderSize = 25;

  // Allocates the backing buffer at once (one allocation step). When that fails the store
  // holds no buffer, and every operation that needs one raises EQVException.
  TQVVirtualImageList(const std::string& descriptor, bool useDisk);
  ~TQVVirtualImageList();
  TQVVirtualImageList(const TQVVirtualImageList&) = delete;
  TQVVirtualImageList& operator=(const TQVVirtualImageList&) = delete;

  // -- adding --
  // Reserves a block; with mapNow the block is mapped for writing (zero-filled) and a block
  // that cannot be mapped gives its reservation back and yields nullptr. Raises
  // EQVException when bitCount is not the format's bit count or the size is invalid.
  TQVVirtualImageInfo* AddBlankImage(int32_t width, int32_t height, int32_t bitCount, TQVPixelFormat pixelFormat,
                                     bool hasAlpha, bool mapNow);
  // Stores a copy (rows, palette, alpha plane). Both write straight into the buffer; the
  // first then keeps the new block mapped. nullptr for a nil bitmap.
  TQVVirtualImageInfo* AddQVBitmap(TQVBitmap* bitmap);
  TQVVirtualImageInfo* AddQVBitmapNoMap(TQVBitmap* bitmap);
  // As AddQVBitmapNoMap, but when the bitmap's rows are one block laid out as the store's
  // (no palette, no alpha) the store takes that block over instead of copying it, keeps it in
  // memory like a block mapped for writing, and writes it to the buffer only when it leaves
  // memory. The bitmap is then left empty. A loader gives up its pages this way.
  TQVVirtualImageInfo* AddQVBitmapMoved(TQVBitmap* bitmap);

  // -- handing out --
  // The shared copy of the image (reference counted); nullptr when it cannot be read.
  TQVBitmap* GetBitmap(TQVVirtualImageInfo* image);
  // As GetBitmap, for a holder that only reads it (a save): an image in memory whose block
  // holds its rows alone is handed out as that block, not copied. The store never writes
  // into a block it shares: it lets go of it first (written back; the handout keeps it),
  // also before handing the image out to a GetBitmap caller, who may write.
  TQVBitmap* GetBitmapToRead(TQVVirtualImageInfo* image);
  void ReleaseBitmap(TQVBitmap* bitmap, bool changed);
  void ReleaseBitmapByImage(TQVVirtualImageInfo* image, bool changed);
  void CopyToQVBitmap(TQVVirtualImageInfo* image, TQVBitmap* bitmap);
  // New content for an existing image; a different size, bit count, format or alpha
  // presence moves the image to a new block.
  void CopyFromQVBitmap(TQVVirtualImageInfo* image, TQVBitmap* bitmap);

  void Delete(TQVVirtualImageInfo* image);
  void PrepareSpaceFor(int32_t width, int32_t height, int32_t imageCount, int32_t bitCount);

  // -- per image (the handed-out copy's values while one is out) --
  int32_t GetImageWidth(TQVVirtualImageInfo* image);
  int32_t GetImageHeight(TQVVirtualImageInfo* image);
  int32_t GetImageBitCount(TQVVirtualImageInfo* image);
  TQVPixelFormat GetImagePixelFormat(TQVVirtualImageInfo* image);
  int32_t GetImageOriginalWidth(TQVVirtualImageInfo* image);
  int32_t GetImageOriginalHeight(TQVVirtualImageInfo* image);
  void SetImageOriginalWidth(TQVVirtualImageInfo* image, int32_t value);
  void SetImageOriginalHeight(TQVVirtualImageInfo* image, int32_t value);
  // Pointers into the mapped block (or the handed-out copy): the first stored row (row
  // height - 1), the palette, the alpha rows. Valid only until the next call on the store.
  uint8_t* GetImageBits(TQVVirtualImageInfo* image);
  uint8_t* GetImagePalette(TQVVirtualImageInfo* image);
  uint8_t* GetAlphaBits(TQVVirtualImageInfo* image);

  // -- lookups --
  int32_t GetImageCount();
  TQVVirtualImageInfo* GetImageFromIndex(int32_t index);
  int32_t FindImageIndex(TQVVirtualImageInfo* image);
  int64_t GetImageFilePos(TQVVirtualImageInfo* image);
  void SetImageIdentifier(TQVVirtualImageInfo* image, const std::string& text);
  TQVVirtualImageInfo* GetImageByIdentifier(const std::string& text);

  // -- snapshots (little-endian) --
  void SaveToStream(TQVStream& stream);
  // False, with the store untouched, for a bad tag or any inconsistent record or size.
  bool LoadFromStream(TQVStream& stream);

  // -- settings --
  int32_t MaxImagesInMemory() const { return fMaxImagesInMemory; }
  // Clamped to 0..INT32_MAX.
  void SetMaxImagesInMemory(int64_t value);
  bool UseDisk() const { return fUseDisk; }
  const std::string& Descriptor() const { return fDescriptor; }

  // -- state, for tests and benchmarks --
  int32_t ImagesInMemory();
  int64_t BufferSize();
  int64_t InsPos();
  int64_t AllocationBlock();
  std::vector<TQVVirtualFreeBlock> FreeBlocks();
  // Name of the temporary file behind the buffer; empty for memory.
  std::string BufferFileName();

 private:
  // Where a handout's rows live.
  enum class THandoutRows : uint8_t {
    kOwn,       // its own memory: a copy, or a block the store let go of
    kFileView,  // a private view of the file, detached before the store writes there
    kBlock,     // the image's block in memory, shared with the store
  };
  struct ToRelease {
    TQVVirtualImageInfo* image;
    std::unique_ptr<TQVBitmap> bitmap;
    int32_t refCount;
    THandoutRows rows;
  };

  bool Owns(const TQVVirtualImageInfo* image) const;
  ToRelease* FindHandout(const TQVVirtualImageInfo* image);
  template <class T, class FromCopy, class FromRecord>
  T HandedOutOrStored(TQVVirtualImageInfo* image, T none, FromCopy fromCopy, FromRecord fromRecord);
  TQVStream& Buffer();
  void RequireBuffer();
  // Reserves need bytes (first fit in the holes, else at the end, growing the buffer).
  int64_t ReserveBlock(int64_t need);
  void GiveBack(int64_t position, int64_t size);
  void ReAllocateBits(int64_t newSize);
  TQVVirtualImageInfo* NewRecord(int64_t position, int64_t size, int32_t width, int32_t height, int32_t bitCount,
                                 TQVPixelFormat format, bool hasAlpha);
  void RemoveRecord(TQVVirtualImageInfo* image);
  TQVVirtualImageInfo* StoreBitmap(TQVBitmap* bitmap, bool map, bool takeRows = false);
  void WriteContent(TQVBitmap& bitmap, int64_t position, int64_t size);
  void ReadContent(TQVVirtualImageInfo& image, TQVBitmap& bitmap, bool rowsInPlace = false);
  bool ViewRows(TQVVirtualImageInfo& image, TQVBitmap& bitmap);
  bool DetachHandout(TQVVirtualImageInfo* image);
  // Lets go of the image's block when a handout shares it (see GetBitmapToRead).
  void UnshareBlock(TQVVirtualImageInfo* image);

  uint8_t* MapImage(TQVVirtualImageInfo* image, TQVDataAccess access);
  // Without `writeBack` changes made in memory are dropped (the block is going).
  void UnMapImage(TQVVirtualImageInfo* image, bool writeBack = true);
  void UnMapAllImages();
  void LruUnlink(TQVVirtualImageInfo* image);
  void LruAppend(TQVVirtualImageInfo* image);
  // The image becomes the most recently used.
  void LruTouch(TQVVirtualImageInfo* image);

  std::unique_ptr<TQVFileBuffer> fmemmap;
  bool fUseDisk;
  int64_t fSize = kDefaultAllocationBlock;
  std::vector<std::unique_ptr<TQVVirtualImageInfo>> fImageInfo;
  TQVVirtualImageInfo* fLruHead = nullptr;  // least recently used
  TQVVirtualImageInfo* fLruTail = nullptr;
  std::vector<TQVVirtualFreeBlock> fFreeBlocks;
  int64_t fInsPos = 0;
  int64_t fAllocationBlock = kDefaultAllocationBlock;
  int32_t fMaxImagesInMemory = 10;
  int32_t fImagesInMemory = 0;
  std::vector<ToRelease> fBmpToRelease;
  int64_t fLastVImageSize = 0;
  std::string fDescriptor;
  std::recursive_mutex fLock;
};

}  // namespace quarvel
