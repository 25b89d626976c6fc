// Shared between the files of the TIFF codec: checked offset helpers and the page
// decoder's context. Not part of the codec's interface.
#pragma once
#include <cstdarg>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "formats/tiff/tiff_codec.h"
#include "formats/tiff/tiffilt.h"
#include "image/pixel_types.h"
#include "platform/settings.h"

namespace quarvel {

// base + offset as a stream position; false on overflow or a negative result.
bool QVTIFFAddOffset(int64_t base, uint64_t offset, int64_t& result);
// Reads up to `count` bytes at `position`; the rest of the buffer is zero. Returns the bytes read.
int64_t QVTIFFReadAt(TQVStream& stream, int64_t position, void* buffer, int64_t count);
// An unsigned number of 1..8 bytes in the given byte order.
uint64_t QVTIFFLoadUInt(const uint8_t* p, int32_t bytes, bool littleEndian);
// The bits of a byte in reverse order (fill order 2).
uint8_t QVTIFFReverseBits(uint8_t b);

// How the samples of one row become pixels; chosen once per page.
enum class TTIFFConv : uint8_t {
  None,
  RGB8,        // 3 or 4 samples, the fourth skipped
  RGBA8,       // 4 samples, the fourth to the mask
  RGBExtra8,   // 5 or more with extra samples
  RGB16,       // 3 or 4 samples of 16 bits
  RGB555,      // one 16-bit sample, 5-5-5
  Palette1,    // one bit per pixel
  Palette,     // one index of up to 8 bits
  PaletteAlpha,
  Gray8,       // 8, 4, 2 or 7 bits, scaled to 8
  GrayN8,      // gray with extra samples
  Gray16,
  Gray12,
  Gray1,
  CMYK8,
  CMYK16,
  Lab8,
  YCbCr21,
  PlanarRGB8,
  PlanarRGB16,
  PlanarCMYK8,
};

// The rows of one strip, tile or plane: the page's decoder from the codec table, kept from
// strip to strip.
class TTIFFRowSource {
 public:
  TTIFFRowSource();
  TTIFFRowSource(const TTIFFRowSource&) = delete;
  TTIFFRowSource& operator=(const TTIFFRowSource&) = delete;
  ~TTIFFRowSource();

  // `input` holds `inputSize` meaningful bytes and at least rows x rowBytes bytes for
  // uncompressed data.
  void Begin(uint8_t* input, int64_t inputSize, uint16_t compression, const TTIFFStripLayout& layout,
             const TTIFFCodecContext& codecs);
  // The next row (rowBytes bytes, writable), or nullptr when it cannot be decoded.
  uint8_t* Next();
  // The strip's input consumed entirely.
  bool Exhausted() const;
  // Ends the strip: per-strip decoder state goes.
  void Release();
  // Why Next answered nullptr, with the numbers.
  std::string Why() const;

 private:
  std::unique_ptr<TTIFFRowDecoder> fDecoder;
  uint16_t fCompression = 0;
  bool fFailed = false;
};

class TTIFFReaderContext {
 public:
  void ReadStream(TQVBitmap* bitmap, TQVStream& stream, int32_t& numi, TIOParams& ioParams, TProgressRec& progress,
                  std::unique_ptr<TQVMask>& alphaChannel, const TTIFFReadOptions& options);
  // The header, the page's directory and its metadata directories, into the parameters.
  bool ReadDirectories(TQVStream& stream, int32_t& numi, TIOParams& ioParams, const TTIFFReadOptions& options);
  void ReadJpegPage(bool oldJpeg);
  void ReadStripPage(std::unique_ptr<TQVMask>& alphaChannel, const TTIFFReadOptions& options);

  int32_t ImageWidth = 0, ImageHeight = 0;
  int32_t SamplesPerPixel = 1, BitsPerSample = 1;
  int32_t RowsPerStrip = 0;
  int32_t TileWidth = -1, TileLength = -1;
  uint16_t PhotometricInterpretation = 2, PlanarConfiguration = 1, Orientation = 1, Compression = 1;
  int16_t SampleFormat = 1;
  std::vector<uint64_t> StripOffsets, StripByteCounts, TileOffsets, TileByteCounts;
  // Always 2^BitsPerSample entries (zero when the file has no or a short colour map);
  // ColorMap_Num is what the file declared.
  std::vector<TRGB> ColorMap;
  int32_t ColorMap_Num = 0;
  std::vector<uint64_t> TransferFunction;
  uint32_t Predictor = 1;
  std::vector<uint8_t> JPEGTables;
  uint32_t T4Options = 0, T6Options = 0;
  int32_t FillOrder = 1;
  std::string Software;
  int32_t YCbCrSubSampling[2] = {2, 2};
  int32_t JPEGProc = 0, JPEGInterchangeFormat = 0, JPEGInterchangeFormatLength = 0, JPEGRestartInterval = 0;
  uint32_t JPEGLosslessPredictors[7] = {}, JPEGPointTransforms[7] = {}, JPEGQTables[7] = {}, JPEGDCTables[7] = {},
           JPEGACTables[7] = {};
  TTIFFCodecContext Codecs;
  const TTIFFCodecInfo* fCodec = nullptr;  // the page's compression; null when unknown
  bool LittleEndian = true;
  TIOParams* RefParams = nullptr;
  TQVMask* AlphaChannel = nullptr;
  bool IgnoreAlpha = false;
  uint32_t ExtraSamples = 0;
  int32_t ExtraSamplesCount = 0;
  uint32_t ExtraSamplesVal[QVMAXEXTRASAMPLES] = {};
  std::unique_ptr<TQVTIFFIFDReader> MainIFD, ExifIFD, GpsIFD, InteropIFD;

 private:
  // Reading steps.
  bool ReadTags();
  void ReadBitsPerSample(bool& ok);
  void ReadColorMap();
  void TIFFReadExtraSamples();
  void ReadTransferFunction();
  void ReadMetadata();
  void FillParams();
  bool CheckCodec();
  bool CheckLayout();
  bool ChooseConversion(bool alphaKept);
  TQVPixelFormat ChoosePixelFormat() const;

  // Pixel steps.
  void Strips2Bitmap();
  void StripsPlanar();
  void Tiles2Bitmap();
  // Reads strip or tile `index` into `buffer`; false when its data lies outside the stream.
  bool ReadBlock(int64_t index, uint64_t offset, uint64_t count, int32_t rows, int64_t rowBytes, int64_t minCount,
                 std::vector<uint8_t>& buffer, int64_t& inputSize);
  // Decodes `rows` rows of `width` pixels from `source` into page rows y.. at column x0,
  // writing `writeWidth` pixels.
  TTIFFStripLayout Layout(int32_t rows, int64_t rowBytes, int32_t width, bool reverseBits) const;
  void Decompress1(TTIFFRowSource& source, int32_t y, int32_t rows, int32_t x0, int32_t width,
                   int32_t writeWidth, int64_t rowBytes);
  void Decompress2(std::vector<std::unique_ptr<TTIFFRowSource>>& planes, int32_t y, int32_t rows);
  // Byte order, predictor and sub-byte expansion of one raw row; returns the samples.
  const uint8_t* PrepareRow(uint8_t* raw, int32_t width, int32_t samples, int64_t rowBytes);
  void ConvertRow(const uint8_t* s, int32_t y, int32_t x0, int32_t n);
  // Where one converted row goes (the bitmap row, its mask row, the RGB view at x0) and the
  // page's facts every converter reads.
  struct TRowTarget {
    uint8_t* row;
    TQVPixelFormat format;
    uint8_t* mask;
    TRGB* rgb;
    uint8_t* scratch;
    int32_t x0, n;
    int32_t spp;
    bool white0;
    const TRGB* map;
  };
  // `count` pixels of `bytes` bytes each, `stride` bytes apart in s, packed into scratch.
  static void Gather(const uint8_t* s, uint8_t* scratch, int32_t count, int32_t stride, int32_t bytes);
  void ConvertRGB(const uint8_t* s, const TRowTarget& t);
  void ConvertIndexed(const uint8_t* s, const TRowTarget& t);
  void ConvertGray(const uint8_t* s, const TRowTarget& t);
  void ConvertInk(const uint8_t* s, const TRowTarget& t);
  void ConvertPlanarRow(const uint8_t* const* planes, int32_t y, int32_t n);
  void Convert(const void* input, int32_t inputSpace, void* output, int32_t n);
  void RowDone();
  void ZeroRows(int32_t from, int32_t to);

  int64_t ChunkyRowBytes(int32_t width) const;
  int64_t PlanarRowBytes(int32_t width) const;
  bool Aborting() const;
  // Stops the page and says why ("TIFF: " and the printf text).
  [[gnu::format(printf, 2, 3)]] void Fail(const char* format, ...);
  [[gnu::format(printf, 2, 3)]] void Warn(const char* format, ...);
  // Undecodable page: nothing of it stays in the bitmap.
  [[gnu::format(printf, 2, 3)]] void Refuse(const char* format, ...);

  TQVStream* fStream = nullptr;
  int64_t fStreamSize = 0;
  int64_t fBase = 0;
  int64_t fReadBudget = 0;
  TQVBitmap* fBitmap = nullptr;
  TProgressRec* fProgress = nullptr;
  TQVMask* fMask = nullptr;  // the alpha mask being filled, when alpha is kept
  TTIFFConv fConv = TTIFFConv::None;
  bool fNative = false;
  bool fSwap16 = false;
  bool fReverseBits = false;
  bool fLookAtMolli = false;
  int32_t fPageWidth = 0, fPageHeight = 0;  // from tags 256/257, also when one tile is read
  int32_t fLastPercent = -1;
  std::vector<uint8_t> fExpanded;
  std::vector<uint8_t> fScratch;
  TQVConvertColorFunction fConverter = nullptr;
};

}  // namespace quarvel
