// The pixel container every codec fills and reads, with the storage choice (one memory
// block, fragments, or a temporary file), the mask codecs return transparency in, and the
// file buffer behind file storage.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "image/icc.h"
#include "image/pixel_types.h"
#include "platform/export.h"
#include "platform/stream.h"

namespace quarvel {

class TIOParams;
class TQVBitmap;

// Row length in bytes: alignment 32 pads to 4 bytes; another alignment A (a positive
// multiple of 8) pads to A/8 bytes. Computed in checked 64-bit arithmetic; -1 when the
// product overflows or an argument is invalid.
QUARVEL_EXPORT int64_t QVBitmapRowLen(int64_t width, int32_t bitsPerPixel, int32_t alignment);

QUARVEL_EXPORT void QVPixelFormatToBPSAndSPP(TQVPixelFormat format, int32_t& bitsPerSample, int32_t& samplesPerPixel);
QUARVEL_EXPORT void BitCountToBPSAndSPP(int32_t bitCount, bool hasAlpha, int32_t& bitsPerSample, int32_t& samplesPerPixel);

// ---------------------------------------------------------------------------------------
// Backing store of file storage: a temporary file (or memory) with mapped row buffers.
class QUARVEL_EXPORT TQVFileBuffer {
 public:
  TQVFileBuffer() = default;
  ~TQVFileBuffer();  // swallows write-back errors
  TQVFileBuffer(const TQVFileBuffer&) = delete;
  TQVFileBuffer& operator=(const TQVFileBuffer&) = delete;

  // Releases any previous file and creates a new backing store of InSize bytes.
  bool AllocateFile(const std::string& descriptor, bool useDisk, int64_t inSize);
  // Uses the given stream as backing store (tests inject failing streams this way).
  void AdoptStream(std::unique_ptr<TQVStream> stream, int64_t inSize);
  void DeAllocate();
  bool IsAllocated() const { return fSimFile != nullptr; }
  void ReAllocateFile(int64_t size);

  // A zero-filled buffer of `size` bytes, read from `position` when access has qvdRead;
  // nullptr when the buffer or the read fails.
  uint8_t* Map(TQVDataAccess access, int64_t size, int64_t position);
  // Takes over `data` (size bytes inside the QVAutoAlloc block `block`) as a buffer mapped
  // for writing at `position`: it reaches the file when unmapped, then the block is freed.
  // The block is taken over also when this raises.
  void AdoptMapped(void* block, uint8_t* data, int64_t size, int64_t position);
  // Writes back (when mapped with qvdWrite and `writeBack`) and frees; raises the stream's
  // write error, and the buffer then stays mapped. A buffer shared out (Share) is freed when
  // its last holder lets go of it.
  void UnMap(void* buffer, bool writeBack = true);
  // The mapped buffer that starts at `buffer`, kept alive by the pointer beyond its UnMap;
  // nullptr when no such buffer is mapped.
  std::shared_ptr<uint8_t> Share(const uint8_t* buffer) const;
  void UnMapAll();
  // A private, writable view of the backing file (see QVMapFilePrivate); nullptr when the
  // store is not a file or the range cannot be mapped.
  std::shared_ptr<uint8_t> ViewPrivate(int64_t position, int64_t size) const;

  void CopyTo(TQVFileBuffer& dest, int64_t size, int64_t position);
  void CopyTo(TQVStream& dest, int64_t size, int64_t position);
  void CopyFrom(const void* source, int64_t size, int64_t destPosition);

  const std::string& FileName() const { return fFileName; }
  TQVStream* Stream() const { return fSimFile.get(); }
  size_t MappedCount() const { return fMapped.size(); }

 private:
  struct MapRecord {
    int64_t position;
    int64_t size;
    uint8_t* buffer;
    TQVDataAccess access;
    std::shared_ptr<void> block;  // the allocation `buffer` lies in
  };
  std::unique_ptr<TQVStream> fSimFile;
  std::string fFileName;
  std::vector<MapRecord> fMapped;
};

// ---------------------------------------------------------------------------------------
// 1- or 8-bit mask; rows bottom-up; 1 = inside/opaque for 1-bit masks.
class QUARVEL_EXPORT TQVMask {
 public:
  TQVMask() = default;
  TQVMask(int32_t width, int32_t height, int32_t bitsPerPixel) { AllocateBits(width, height, bitsPerPixel); }
  ~TQVMask();
  TQVMask(const TQVMask&) = delete;
  TQVMask& operator=(const TQVMask&) = delete;

  void AllocateBits(int32_t width, int32_t height, int32_t bitsPerPixel);
  void FreeBits();
  void Fill(int32_t alpha);
  void SetPixel(int32_t x, int32_t y, int32_t alpha);
  int32_t GetPixel(int32_t x, int32_t y);
  bool IsEmpty() const { return fX1 > fX2 || fY1 > fY2; }
  void Empty();
  void SyncFull();
  // Row r (0 = top); allocates the bits on first access. nullptr for an empty mask.
  uint8_t* ScanLine(int32_t row);
  uint8_t* Bits();

  int32_t Width() const { return fWidth; }
  int32_t Height() const { return fHeight; }
  int32_t BitsPerPixel() const { return fBitsperpixel; }
  int64_t Rowlen() const { return fRowlen; }
  bool Full() const { return fFull; }
  void SetFull(bool v) { fFull = v; }
  int32_t X1() const { return fX1; }
  int32_t Y1() const { return fY1; }
  int32_t X2() const { return fX2; }
  int32_t Y2() const { return fY2; }

 private:
  void ResetBox();
  int32_t fWidth = 0, fHeight = 0, fBitsperpixel = 0;
  int64_t fRowlen = 0;
  uint8_t* fBits = nullptr;
  int32_t fX1 = INT32_MAX, fY1 = INT32_MAX, fX2 = 0, fY2 = 0;
  bool fFull = false;
};

// ---------------------------------------------------------------------------------------
// Row source of a virtual bitmap (an extension point).
class QUARVEL_EXPORT TQVVirtualBitmapProvider {
 public:
  virtual ~TQVVirtualBitmapProvider() = default;
  virtual void Render() {}
  virtual void* GetSegment(TQVBitmap& container, int32_t row, int32_t col, int32_t width) = 0;
};

class QUARVEL_EXPORT TQVBaseBitmap {
 public:
  virtual ~TQVBaseBitmap() = default;
  virtual uint8_t* GetScanLine(int32_t row) = 0;
  virtual int32_t GetBitCount() const = 0;
  virtual int32_t GetHeight() const = 0;
  virtual int32_t GetWidth() const = 0;
  virtual void SetWidth(int32_t value) = 0;
  virtual void SetHeight(int32_t value) = 0;
  virtual TQVPixelFormat GetPixelFormat() const = 0;
  virtual int64_t GetRowLen() const = 0;
  virtual TRGB* GetPaletteBuffer() = 0;
  virtual TRGB GetPalette(int32_t index) const = 0;
  virtual void SetPalette(int32_t index, TRGB value) = 0;
  virtual int32_t GetPaletteLen() const = 0;
  virtual int32_t GetPaletteUsed() const = 0;
  virtual void SetPaletteUsed(int32_t value) = 0;
  virtual bool Allocate(int32_t width, int32_t height, TQVPixelFormat format) = 0;
  virtual void Assign(TQVBaseBitmap* source) = 0;
  virtual void AssignImage(TQVBaseBitmap* source) = 0;
  virtual void CopyPaletteTo(TQVBaseBitmap* dest) const = 0;

  TQVDataAccess Access() const { return fAccess; }
  void SetAccess(TQVDataAccess a) { fAccess = a; }

 protected:
  TQVDataAccess fAccess = qvdReadWrite;
};

// ---------------------------------------------------------------------------------------
class QUARVEL_EXPORT TQVBitmap : public TQVBaseBitmap {
 public:
  using TVirtualPixelEvent = std::function<void(TQVBitmap& sender, int32_t col, int32_t row, TRGB& pixel)>;

  TQVBitmap();
  TQVBitmap(int32_t width, int32_t height, TQVPixelFormat format);
  explicit TQVBitmap(TQVBitmap& source);
  TQVBitmap(const TQVBitmap&) = delete;
  // Copies the rectangle (both corners included), clipped to the source.
  TQVBitmap(TQVBitmap& source, int32_t left, int32_t top, int32_t right, int32_t bottom);
  // The alpha-channel constructor: an opaque qv8g plane.
  TQVBitmap(int32_t width, int32_t height, TQVLocation location);
  ~TQVBitmap() override;
  TQVBitmap& operator=(const TQVBitmap&) = delete;

  // -- base slots --
  uint8_t* GetScanLine(int32_t row) override { return ScanLine(row); }
  int32_t GetBitCount() const override { return fBitCount; }
  int32_t GetHeight() const override { return fHeight; }
  int32_t GetWidth() const override { return fWidth; }
  void SetWidth(int32_t value) override;
  void SetHeight(int32_t value) override;
  TQVPixelFormat GetPixelFormat() const override { return fPixelFormat; }
  int64_t GetRowLen() const override { return fRowLen; }
  TRGB* GetPaletteBuffer() override { return fRGBPalette.get(); }
  TRGB GetPalette(int32_t index) const override;
  void SetPalette(int32_t index, TRGB value) override;
  int32_t GetPaletteLen() const override { return fRGBPaletteLen; }
  int32_t GetPaletteUsed() const override { return fPaletteUsed; }
  void SetPaletteUsed(int32_t value) override { fPaletteUsed = value; }
  bool Allocate(int32_t width, int32_t height, TQVPixelFormat format) override;
  // Allocate for a caller that writes every pixel byte before reading any (a copy out of the
  // pixel store): a memory block is not cleared first, which saves a pass over the page.
  bool AllocateUncleared(int32_t width, int32_t height, TQVPixelFormat format);
  // Hands the pixel rows to a new owner, who frees `block` with QVAutoFree: returns the first
  // row byte (Memory()) and leaves the bitmap empty. nullptr, with nothing changed, unless the
  // rows are one plain memory block this bitmap allocated itself.
  uint8_t* ReleaseMemoryBlock(void*& block);
  // Takes bottom-up rows that live in a private view of a file (the pixel store's) in place of
  // a block of its own; `keeper` owns the view and goes when the image is freed. Writes stay
  // in the view. HasMappedRows tells such a bitmap; DetachMappedRows copies the rows into a
  // block of its own (false when memory is short), so later writes to the file stay unseen.
  void AdoptMappedRows(std::shared_ptr<uint8_t> keeper, int32_t width, int32_t height, TQVPixelFormat format);
  bool HasMappedRows() const { return fMappedRows != nullptr; }
  bool DetachMappedRows();
  void Assign(TQVBaseBitmap* source) override;
  void AssignImage(TQVBaseBitmap* source) override;
  void CopyPaletteTo(TQVBaseBitmap* dest) const override;

  // -- geometry and storage --
  int32_t Width() const { return fWidth; }
  int32_t Height() const { return fHeight; }
  TQVPixelFormat PixelFormat() const { return fPixelFormat; }
  void SetPixelFormat(TQVPixelFormat format);
  void ConvertToPixelFormat(TQVPixelFormat format) { SetPixelFormat(format); }
  int32_t BitCount() const { return fBitCount; }
  int32_t ChannelCount() const { return fChannelCount; }
  int64_t RowLen() const { return fRowLen; }
  TQVLocation Location() const { return fLocation; }
  void SetLocation(TQVLocation location);
  TQVBitmapOrigin Origin() const { return fOrigin; }
  void SetOrigin(TQVBitmapOrigin origin);
  int32_t BitAlignment() const { return fBitAlignment; }
  void SetBitAlignment(int32_t alignment);
  TQVMemoryAllocator MemoryAllocator() const { return fMemoryAllocator; }
  void SetMemoryAllocator(TQVMemoryAllocator a) { fMemoryAllocator = a; }
  int64_t MinFileSize() const { return fMinFileSize; }
  void SetMinFileSize(int64_t v) { fMinFileSize = v; }
  bool Full() const { return fFull; }
  void SetFull(bool v) { fFull = v; }
  bool IsAlpha() const { return fIsAlpha; }
  uint8_t* Memory() const { return fMemory; }
  bool IsFragmented() const { return fFragmentsCount > 0; }
  int32_t FragmentsCount() const { return fFragmentsCount; }
  TQVFileBuffer& FileBuffer() { return *fmemmap; }
  bool IsVirtual() const { return fOnRenderVirtualPixel != nullptr || fVirtualBitmapProvider != nullptr; }
  TQVVirtualBitmapProvider* VirtualBitmapProvider() const { return fVirtualBitmapProvider.get(); }
  void SetVirtualBitmapProvider(std::unique_ptr<TQVVirtualBitmapProvider> provider);
  void SetOnRenderVirtualPixel(TVirtualPixelEvent e) { fOnRenderVirtualPixel = std::move(e); }
  const std::string& Filename() const { return fFilename; }
  void SetFilename(const std::string& f) { fFilename = f; }
  TQVDitherMethod DefaultDitherMethod() const { return fDefaultDitherMethod; }
  void SetDefaultDitherMethod(TQVDitherMethod m) { fDefaultDitherMethod = m; }
  double BlackValue() const { return fBlackValue; }
  void SetBlackValue(double v) { fBlackValue = v; }
  double WhiteValue() const { return fWhiteValue; }
  void SetWhiteValue(double v) { fWhiteValue = v; }
  int32_t ChannelOffset(int i) const { return fChannelOffset[i & 3]; }
  void SetChannelOffset(int i, int32_t v) { fChannelOffset[i & 3] = v; }
  bool EnableChannelOffset() const { return fEnableChannelOffset; }
  void SetEnableChannelOffset(bool v) { fEnableChannelOffset = v; }
  int32_t Contrast() const { return fContrast; }
  void SetContrast(int32_t v) { fContrast = v; }
  TQVICC& ColorProfile() { return *fColorProfile; }
  const TQVICC& ColorProfile() const { return *fColorProfile; }

  void FreeImage(bool freeAlpha);
  void Clear();
  bool IsEmpty() const { return fWidth == 0 || fHeight == 0 || fRowLen == 0 || fBitCount == 0; }

  // -- rows --
  // Address of row `row` (0 = top). On file storage valid until the next ScanLine call.
  uint8_t* ScanLine(int32_t row) {
    if (fMemory) return fMemory + (fHeight - 1 - StorageRow(row)) * fRowLen;
    return ScanLineSlow(row);
  }
  uint8_t* GetRow(int32_t row);
  void FreeRow(int32_t row);
  uint8_t* GetSegment(int32_t row, int32_t col, int32_t width);
  // Releases the working row and every row held by GetRow (written back as access allows).
  void UnMapAll();

  // -- typed pixel access (no range checks) --
  bool Pixels_qv1g(int32_t x, int32_t y) { return (ScanLine(y)[x >> 3] & qvbitmask1[x & 7]) != 0; }
  void SetPixels_qv1g(int32_t x, int32_t y, bool v);
  uint8_t Pixels_qv8(int32_t x, int32_t y) { return ScanLine(y)[x]; }
  void SetPixels_qv8(int32_t x, int32_t y, uint8_t v);
  uint16_t Pixels_qv16g(int32_t x, int32_t y);
  void SetPixels_qv16g(int32_t x, int32_t y, uint16_t v);
  float Pixels_qv32f(int32_t x, int32_t y);
  void SetPixels_qv32f(int32_t x, int32_t y, float v);
  TCMYK Pixels_qvCMYK(int32_t x, int32_t y);
  void SetPixels_qvCMYK(int32_t x, int32_t y, TCMYK v);
  TCIELab Pixels_qvCIELab(int32_t x, int32_t y);
  void SetPixels_qvCIELab(int32_t x, int32_t y, TCIELab v);
  TRGB Pixels_qv24RGB(int32_t x, int32_t y);
  void SetPixels_qv24RGB(int32_t x, int32_t y, TRGB v);
  TRGBA Pixels_qv32RGB(int32_t x, int32_t y);
  void SetPixels_qv32RGB(int32_t x, int32_t y, TRGBA v);
  TRGB48 Pixels_qv48RGB(int32_t x, int32_t y);
  void SetPixels_qv48RGB(int32_t x, int32_t y, TRGB48 v);
  TRGB* PPixels_qv24RGB(int32_t x, int32_t y) { return reinterpret_cast<TRGB*>(ScanLine(y) + 3 * static_cast<int64_t>(x)); }
  TRGBA* PPixels_qv32RGB(int32_t x, int32_t y) { return reinterpret_cast<TRGBA*>(ScanLine(y) + 4 * static_cast<int64_t>(x)); }
  TRGB48* PPixels_qv48RGB(int32_t x, int32_t y) { return reinterpret_cast<TRGB48*>(ScanLine(y) + 6 * static_cast<int64_t>(x)); }

  // Format-independent access.
  TRGB Pixels(int32_t x, int32_t y);
  void SetPixels(int32_t x, int32_t y, TRGB v);

  // -- alpha --
  uint8_t Alpha(int32_t x, int32_t y);
  void SetAlpha(int32_t x, int32_t y, uint8_t v);
  // Created on first access (opaque); nullptr on an alpha bitmap itself.
  TQVBitmap* AlphaChannel();
  bool HasAlphaChannel() const { return fAlphaChannel != nullptr; }
  void SetAlphaChannel(std::unique_ptr<TQVBitmap> alpha);
  void RemoveAlphaChannel(bool merge = false, TColor backgroundColor = 0);
  void SynchronizeRGBA(bool rgbaToAlpha);
  void SyncFull();

  // -- conversion --
  void CopyAndConvertFormat(TQVBitmap& source);
  bool CheckFormat(TQVPixelFormatSet allowedFormats, bool autoConvert);

  // -- fill --
  void Fill(double value);
  void Fill(TRGBA value);
  void FillRect(int32_t x1, int32_t y1, int32_t x2, int32_t y2, double value);
  void Resize(int32_t newWidth, int32_t newHeight, double backgroundValue, int32_t alphaValue,
              TQVHAlign horizAlign, TQVVAlign vertAlign);

  // -- state moves --
  void SwitchTo(TQVBitmap& target);
  void SaveState();
  void RestoreState();

  // -- memory and masks --
  void EncapsulateMemory(uint8_t* buffer, int32_t width, int32_t height, TQVPixelFormat format, bool freeImage,
                         TQVBitmapOrigin origin);
  void CopyFromMemory(const uint8_t* buffer, int32_t width, int32_t height, TQVPixelFormat format,
                      TQVBitmapOrigin origin, int64_t srcRowLen);
  void CopyFromTQVMask(TQVMask* mask);
  void CopyToTQVMask(TQVMask& mask);
  bool IsGrayScale();
  bool IsAllBlack();

  // -- parameters and I/O --
  bool ParamsEnabled() const { return fIOParams != nullptr; }
  void SetParamsEnabled(bool v);
  TIOParams* Params() const { return fIOParams.get(); }
  bool Read(const std::string& fileName, TIOParams* ioParams = nullptr);
  bool Read(TQVStream& stream, int32_t fileType = 0, TIOParams* ioParams = nullptr);
  bool Read(const uint8_t* buffer, int64_t bufferSize, int32_t fileType = 0, TIOParams* ioParams = nullptr);
  bool Write(const std::string& fileName, TIOParams* ioParams = nullptr);
  bool Write(TQVStream& stream, int32_t fileType, TIOParams* ioParams = nullptr);

 private:
  int32_t StorageRow(int32_t row) const { return fOrigin == qvboBOTTOMLEFT ? row : fHeight - 1 - row; }
  uint8_t* ScanLineSlow(int32_t row);
  uint8_t* MapFileRow(int32_t row);
  bool InternalAllocate();
  bool AllocateMemoryBlock(int64_t size);
  bool AllocateFragments();
  bool AllocateFileStorage(int64_t size);
  void FreeFragments();
  void FreeMemoryBlock();
  void FreePalette();
  void AllocPalette(int32_t entries);
  // Allocates anew after moving the state into `old`; on failure restores it and raises.
  void ReallocateKeeping(TQVBitmap& old, int32_t width, int32_t height, TQVPixelFormat format);
  void CopyRowsFrom(TQVBitmap& source, int32_t rows);
  void AssignParamsFrom(TQVBitmap& source);
  struct ParamsDeleter {
    void operator()(TIOParams* p) const;
  };
  void FillRows(int32_t x1, int32_t y1, int32_t x2, int32_t y2, double value);

  std::unique_ptr<TQVFileBuffer> fmemmap;
  uint8_t* fWorkingMap = nullptr;
  std::unique_ptr<TRGB[]> fRGBPalette;
  int32_t fRGBPaletteLen = 0;
  int32_t fPaletteUsed = 256;
  std::unique_ptr<TQVBitmap> fAlphaChannel;
  uint8_t* fMemory = nullptr;
  void* fRealMemory = nullptr;
  TQVMemoryAllocator fRealMemoryAllocator = qvmaAuto;
  std::vector<uint8_t*> fScanlinesToUnMapPtr;
  std::vector<int32_t> fScanlinesToUnMapRow;
  TQVBitmapOrigin fOrigin = qvboBOTTOMLEFT;
  std::string fFilename;
  int32_t fWidth = 0, fHeight = 0;
  int32_t fBitCount = 0, fChannelCount = 0;
  int64_t fRowLen = 0;
  TQVPixelFormat fPixelFormat = qvnull;
  bool fIsAlpha = false;
  TQVLocation fLocation = qvFile;
  bool fFull = false;
  bool fEncapsulatedFromMemory = false;
  int64_t fMinFileSize = 0;
  TQVDitherMethod fDefaultDitherMethod = qvThreshold;
  std::unique_ptr<TQVICC> fColorProfile;
  double fBlackValue = 0, fWhiteValue = 0;
  int32_t fChannelOffset[4] = {0, 0, 0, 0};
  bool fEnableChannelOffset = false;
  int32_t fContrast = 0;
  int32_t fBitAlignment = 32;
  TQVMemoryAllocator fMemoryAllocator = qvmaAuto;
  bool fFullReallocate = true;
  bool fUnclearedBlock = false;  // set only inside AllocateUncleared
  std::shared_ptr<uint8_t> fMappedRows;  // the file view under fMemory, when adopted
  int32_t fFragmentsCount = 0, fRowsPerFragment = 0;
  std::vector<uint8_t*> fFragments;
  TVirtualPixelEvent fOnRenderVirtualPixel;
  std::unique_ptr<TQVVirtualBitmapProvider> fVirtualBitmapProvider;
  std::unique_ptr<uint8_t[]> fVirtualBitmapRowBuffer;
  std::vector<std::unique_ptr<TQVBitmap>> fSavedBitmaps;
  std::unique_ptr<TIOParams, ParamsDeleter> fIOParams;
};

}  // namespace quarvel
