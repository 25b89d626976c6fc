// TIFF page decoding: the page's directories and tags, the parameters, the checks that
// decide whether a page can be decoded, and the strip and tile loops.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "formats/tiff/tiffilt.h"
#include "formats/tiff/tiffilt_annot.h"
#include "formats/tiff/tiffilt_internal.h"
#include "formats/tiff/tiffilt_jpeg.h"
#include "formats/tiff/tiffilt_meta.h"
#include "formats/tiff/tiffilt_ojpeg.h"
#include "image/bitmap.h"
#include "io/io_params.h"
#include "platform/progress.h"
#include "platform/settings.h"
#include "platform/size_gate.h"

namespace quarvel {

namespace {

// A file's 32-bit quantity as a non-negative int32; values that do not fit become `invalid`.
int32_t AsInt32(int64_t v, int32_t invalid) {
  // Negative values and values above INT32_MAX map to `invalid`. For example, a width of
  // 0xFFFFFFFF becomes 0 in ReadTags, and the zero-size check in ReadStream then stops the page.
  return (v < 0 || v > std::numeric_limits<int32_t>::max()) ? invalid : static_cast<int32_t>(v);
}

// Rounding and truncation that saturate instead of overflowing on huge rationals.
int32_t SaturateInt32(long double v) {
  // NaN is the only value that compares unequal to itself, so a NaN rational becomes 0. FillParams
  // then replaces a zero resolution with the default DPI.
  if (!(v == v)) return 0;
  // Values at or beyond either int32 bound clamp to that bound, so a rational such as 1e30 yields
  // INT32_MAX rather than undefined behaviour from the cast.
  if (v >= static_cast<long double>(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
  if (v <= static_cast<long double>(std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(v);
}

// Group 3 with bit 0 of T4Options set (two-dimensional coding) is reported as its own parameter
// value. Every other compression takes the ParamsValue of the codec table entry, and numbers
// without an entry become ioTIFF_UNKNOWN.
uint8_t MapCompression(uint16_t c, uint32_t t4Options) {
  if (c == tcGroup3 && (t4Options & 1)) return ioTIFF_G3FAX2D;
  const TTIFFCodecInfo* codec = QVTIFFCodecByNumber(c);
  return codec ? codec->ParamsValue : ioTIFF_UNKNOWN;
}

// Returns false for a negative factor, for a product that overflows int64, and for a product above
// `limit`, so callers can test a size against a bound in one step.
bool MulFits(int64_t a, int64_t b, int64_t limit) {
  int64_t r;
  return a >= 0 && b >= 0 && !__builtin_mul_overflow(a, b, &r) && r <= limit;
}

}  // namespace

// The same global MaxImagePixels also drives the raw-byte bound in CheckLayout and the messages of
// the size gate.
int64_t QVTIFFPixelLimit() { return QVGlobalSettings().MaxImagePixels; }

// ---------------------------------------------------------------------------------------

bool TTIFFReaderContext::Aborting() const { return fProgress->IsAborting(); }
// Reports a failure through the progress record under the "TIFF" source. Callers then return, and
// the loops stop because Aborting() reads the same record.
void TTIFFReaderContext::Fail(const char* format, ...) {
  va_list args;
  va_start(args, format);
  fProgress->FailV("TIFF", format, args);
  va_end(args);
}

// A warning is recorded but does not set the abort flag, so strip and tile loops keep going past a
// damaged block.
void TTIFFReaderContext::Warn(const char* format, ...) {
  va_list args;
  va_start(args, format);
  fProgress->Warn(QVReasonV("TIFF", format, args));
  va_end(args);
}

// Unlike Fail, this clears the bitmap before failing, so a page refused after allocation leaves an
// empty bitmap instead of stale or partial pixels.
void TTIFFReaderContext::Refuse(const char* format, ...) {
  if (fBitmap) fBitmap->Clear();
  va_list args;
  va_start(args, format);
  fProgress->FailV("TIFF", format, args);
  va_end(args);
}

// For example, YCbCr 2x1 at width 5 gives (5+1)/2*4 = 12 bytes. Other layouts give
// ceil(bps*spp*width/8): 1 bit, 1 sample, width 10 gives 2 bytes. The result is -1 when the bit
// count overflows, which CheckLayout treats as too large.
int64_t TTIFFReaderContext::ChunkyRowBytes(int32_t width) const {
  // YCbCr 2x1 rows are groups of two lumas and two chromas, padded to a whole group.
  if (fConv == TTIFFConv::YCbCr21) return (static_cast<int64_t>(width) + 1) / 2 * 4;
  int64_t bits;
  if (__builtin_mul_overflow(static_cast<int64_t>(BitsPerSample) * SamplesPerPixel, static_cast<int64_t>(width), &bits))
    return -1;
  return (bits + 7) / 8;
}

// Bytes of one sample plane's row. For example, 16 bits at width 3 is 48 bits, which is 6 bytes.
int64_t TTIFFReaderContext::PlanarRowBytes(int32_t width) const {
  return (static_cast<int64_t>(BitsPerSample) * width + 7) / 8;
}

// A missing tag means 1 bit. When the array cannot be read, the first item is taken directly. `ok`
// turns false only when the per-sample values differ, and ReadTags then fails the page.
void TTIFFReaderContext::ReadBitsPerSample(bool& ok) {
  ok = true;
  const int32_t i = MainIFD->FindTAG(QVTIFFTAG_BITSPERSAMPLE);
  if (i < 0) {
    BitsPerSample = 1;
    return;
  }
  std::vector<uint64_t> values;
  if (MainIFD->ReadArrayIntegers(values, QVTIFFTAG_BITSPERSAMPLE) <= 0) {
    BitsPerSample = AsInt32(static_cast<int64_t>(MainIFD->GetItem(i, 0)), 0);
    return;
  }
  // Each entry is compared with the first, so 8,8,16 fails while 8,8,8 passes.
  for (uint64_t v : values)
    if (v != values[0]) ok = false;
  BitsPerSample = AsInt32(static_cast<int64_t>(values[0]), 0);
}

// Sizing the table before looking for the tag keeps it at 2^bps entries even when the tag is
// absent or short. Entries the tag does not cover stay black, and ColorMap_Num stays 0 without the
// tag.
void TTIFFReaderContext::ReadColorMap() {
  ColorMap.clear();
  ColorMap_Num = 0;
  // The table always has 2^BitsPerSample entries, so no index can leave it.
  if (BitsPerSample < 1 || BitsPerSample > 16) return;
  const size_t n = size_t{1} << BitsPerSample;
  ColorMap.assign(n, TRGB{0, 0, 0});
  if (MainIFD->FindTAG(QVTIFFTAG_COLORMAP) < 0) return;
  std::vector<uint64_t> v;
  MainIFD->ReadArrayIntegers(v, QVTIFFTAG_COLORMAP);
  ColorMap_Num = static_cast<int32_t>(n);
  // The tag holds three blocks of n values each. At most 3n are used, and a shorter tag leaves the
  // missing values at 0 through `at`.
  const size_t used = std::min(v.size(), 3 * n);
  uint64_t largest = 0;
  for (size_t k = 0; k < used; ++k) largest = std::max(largest, v[k]);
  // The values are normally 16 bits, but when all are below 256 they are taken as 8-bit as
  // written. For example, with a largest value of 65535 the shift is 8, and 65535 becomes 255.
  const int32_t shift = largest < 256 ? 0 : 8;
  auto at = [&](size_t k) { return static_cast<uint8_t>(k < used ? v[k] >> shift : 0); };
  // The third block fills TRGB's first field and the first block its last, so entry e takes its
  // three channels from offsets 2n+e, n+e and e.
  for (size_t e = 0; e < n; ++e) ColorMap[e] = TRGB{at(2 * n + e), at(n + e), at(e)};
}

// The table is dropped for depths outside 1..16 and cut to 3 * 2^bps values. For example, at 8
// bits it keeps at most 768 entries.
void TTIFFReaderContext::ReadTransferFunction() {
  TransferFunction.clear();
  if (BitsPerSample < 1 || BitsPerSample > 16) return;
  MainIFD->ReadArrayIntegers(TransferFunction, QVTIFFTAG_TRANSFERFUNC);
  TransferFunction.resize(std::min(TransferFunction.size(), (size_t{1} << BitsPerSample) * 3));
}

// The count is capped at QVMAXEXTRASAMPLES, so the loop never writes past ExtraSamplesVal whatever
// the tag claims.
void TTIFFReaderContext::TIFFReadExtraSamples() {
  ExtraSamplesCount = 0;
  const int32_t i = MainIFD->FindTAG(QVTIFFTAG_EXTRASAMPLES);
  if (i < 0) return;
  ExtraSamplesCount = static_cast<int32_t>(std::min<uint64_t>(MainIFD->GetDataNum(i), QVMAXEXTRASAMPLES));
  for (int32_t k = 0; k < ExtraSamplesCount; ++k) ExtraSamplesVal[k] = static_cast<uint32_t>(MainIFD->GetItem(i, k));
}

// Fills the parameter blocks from the page directory. Errors from the Wang annotations go into the
// progress record's Failure.
void TTIFFReaderContext::ReadMetadata() {
  QVTIFFReadBlocks(*MainIFD, *RefParams);
  LoadWang(*MainIFD, *RefParams, fProgress->Failure);
}

// Reads every page tag into the context. BitsPerSample comes first because RowsPerStrip defaults
// and later table sizes depend on the earlier values. It returns false only when samples have
// unequal depths.
bool TTIFFReaderContext::ReadTags() {
  TQVTIFFIFDReader& m = *MainIFD;
  const int32_t getTile = RefParams->TIFF_GetTile();
  // -1 stands for an absent tile tag. The clamp keeps larger file values from wrapping negative
  // when narrowed.
  TileWidth = static_cast<int32_t>(std::clamp<int64_t>(m.ReadInteger(QVTIFFTAG_TILEWIDTH, -1), -1, INT32_MAX));
  TileLength = static_cast<int32_t>(std::clamp<int64_t>(m.ReadInteger(QVTIFFTAG_TILELENGTH, -1), -1, INT32_MAX));
  fPageWidth = AsInt32(m.ReadInteger(QVTIFFTAG_IMAGEWIDTH, 0), 0);
  fPageHeight = AsInt32(m.ReadInteger(QVTIFFTAG_IMAGELENGTH, 0), 0);
  // A TIFF_GetTile of -1 asks for the whole page. Any other request on a tiled page makes the
  // image one tile in size, which Tiles2Bitmap then fills with only that tile.
  if (getTile == -1 || TileWidth == -1 || TileLength == -1) {
    ImageWidth = fPageWidth;
    ImageHeight = fPageHeight;
  } else {
    ImageWidth = TileWidth;
    ImageHeight = TileLength;
  }
  // An out-of-range count becomes 0, which CheckCodec rejects before any pixel work.
  SamplesPerPixel = AsInt32(m.ReadInteger(QVTIFFTAG_SAMPLESPERPIXEL, 1), 0);
  bool sameBits;
  ReadBitsPerSample(sameBits);
  if (!sameBits) {
    Fail("page %d: the samples of a pixel have different bit depths (%d samples)", RefParams->TIFF_ImageIndex(),
         SamplesPerPixel);
    return false;
  }
  // Clamped to [1, height] before narrowing: all 32 bits set means one strip.
  const uint64_t rps = static_cast<uint64_t>(m.ReadInteger(QVTIFFTAG_ROWSPERSTRIP, ImageHeight));
  // A value of 0 also means one strip of ImageHeight rows, so every strip loop advances by at
  // least one row when the height is positive.
  RowsPerStrip = (rps == 0 || rps > static_cast<uint64_t>(std::max(ImageHeight, 0))) ? ImageHeight
                                                                                       : static_cast<int32_t>(rps);
  SampleFormat = static_cast<int16_t>(m.ReadInteger(QVTIFFTAG_SAMPLEFORMAT, 1));
  PhotometricInterpretation = static_cast<uint16_t>(m.ReadInteger(QVTIFFTAG_PHOTOMETRIC, 2));
  PlanarConfiguration = static_cast<uint16_t>(m.ReadInteger(QVTIFFTAG_PLANARCONFIG, 1));
  Orientation = static_cast<uint16_t>(m.ReadInteger(QVTIFFTAG_ORIENTATION, 1));
  Compression = static_cast<uint16_t>(m.ReadInteger(QVTIFFTAG_COMPRESSION, 1));
  Predictor = static_cast<uint32_t>(m.ReadInteger(QVTIFFTAG_PREDICTOR, 1));
  T4Options = static_cast<uint32_t>(m.ReadInteger(QVTIFFTAG_T4OPTIONS, 0));
  T6Options = static_cast<uint32_t>(m.ReadInteger(QVTIFFTAG_T6OPTIONS, 0));
  FillOrder = static_cast<int32_t>(m.ReadInteger(QVTIFFTAG_FILLORDER, 1));
  // Any value other than 1 or 2 is treated as the default bit order.
  if (FillOrder != 1 && FillOrder != 2) FillOrder = 1;
  Software = m.ReadString(QVTIFFTAG_SOFTWARE, true);
  JPEGProc = static_cast<int32_t>(m.ReadInteger(QVTIFFTAG_JPEGPROC, 0));
  JPEGInterchangeFormat = static_cast<int32_t>(m.ReadInteger(QVTIFFTAG_JPEGIFOFFSET, 0));
  JPEGInterchangeFormatLength = static_cast<int32_t>(m.ReadInteger(QVTIFFTAG_JPEGIFBYTECOUNT, 0));
  JPEGRestartInterval = static_cast<int32_t>(m.ReadInteger(QVTIFFTAG_JPEGRESTARTINTERVAL, 0));
  // At most seven per-component values are read for each table, and none when SamplesPerPixel is 0
  // or invalid.
  const int32_t jpegValues = std::clamp(SamplesPerPixel, 0, 7);
  uint32_t* jpegArrays[5] = {JPEGLosslessPredictors, JPEGPointTransforms, JPEGQTables, JPEGDCTables, JPEGACTables};
  // The five JPEG table tags are read as consecutive tag numbers starting at
  // JPEGLosslessPredictors (517 through 521), in the order of `jpegArrays`.
  for (int32_t t = 0; t < 5; ++t)
    for (int32_t k = 0; k < jpegValues; ++k)
      jpegArrays[t][k] = static_cast<uint32_t>(m.ReadInteger(static_cast<uint16_t>(QVTIFFTAG_JPEGLOSSLESSPREDICTORS + t), 0, k));
  ExtraSamples = static_cast<uint32_t>(m.ReadInteger(QVTIFFTAG_EXTRASAMPLES, 0));
  TIFFReadExtraSamples();
  for (int32_t k = 0; k < 2; ++k) {
    // A zero factor would mean no subsampling step, so it falls back to the default of 2.
    YCbCrSubSampling[k] = static_cast<int32_t>(m.ReadInteger(QVTIFFTAG_YCBCRSUBSAMPLING, 2, k));
    if (YCbCrSubSampling[k] == 0) YCbCrSubSampling[k] = 2;
  }
  // Absent offset arrays stay empty. CheckLayout tests for that before any strip is read.
  m.ReadArrayIntegers(StripOffsets, QVTIFFTAG_STRIPOFFSETS);
  m.ReadArrayIntegers(StripByteCounts, QVTIFFTAG_STRIPBYTECOUNTS);
  m.ReadArrayIntegers(TileOffsets, QVTIFFTAG_TILEOFFSETS);
  m.ReadArrayIntegers(TileByteCounts, QVTIFFTAG_TILEBYTECOUNTS);
  return true;
}

// Copies the decoded tags into the caller's parameters. It runs after ReadColorMap, because the
// palette it publishes is the first ColorMap_Num entries, which is none without a ColorMap tag.
void TTIFFReaderContext::FillParams() {
  TIOParams& p = *RefParams;
  TQVTIFFIFDReader& m = *MainIFD;
  p.SetBitsPerSample(BitsPerSample);
  p.SetSamplesPerPixel(SamplesPerPixel);
  p.SetWidth(ImageWidth);
  p.SetHeight(ImageHeight);
  p.SetOriginalWidth(ImageWidth);
  p.SetOriginalHeight(ImageHeight);
  p.SetTIFF_BigTIFF(m.IsBigTIFF);
  p.SetTIFF_ByteOrder(LittleEndian ? ioLittleEndian : ioBigEndian);
  p.SetTIFF_Orientation(Orientation);
  p.SetTIFF_Compression(MapCompression(Compression, T4Options));
  // Photometric values 0 to 6 pass through unchanged, 8 (CIELab) maps to ioTIFF_CIELAB, and any
  // other value leaves the parameter as it was.
  if (PhotometricInterpretation <= 6) p.SetTIFF_PhotometInterpret(static_cast<uint8_t>(PhotometricInterpretation));
  else if (PhotometricInterpretation == 8) p.SetTIFF_PhotometInterpret(ioTIFF_CIELAB);
  p.SetTIFF_PlanarConf(PlanarConfiguration);
  p.SetTIFF_DocumentName(m.ReadString(QVTIFFTAG_DOCUMENTNAME, true));
  p.SetTIFF_ImageDescription(m.ReadString(QVTIFFTAG_IMAGEDESCRIPTION, true));
  p.SetTIFF_PageName(m.ReadString(QVTIFFTAG_PAGENAME, true));
  // PageNumber holds two values: index 0 is the page number and index 1 the page count.
  p.SetTIFF_PageNumber(static_cast<int32_t>(m.ReadInteger(QVTIFFTAG_PAGENUMBER, 0, 0)));
  p.SetTIFF_PageCount(static_cast<int32_t>(m.ReadInteger(QVTIFFTAG_PAGENUMBER, 0, 1)));
  p.SetTIFF_FillOrder(FillOrder);
  p.SetTIFF_NewSubfileType(static_cast<int32_t>(m.ReadInteger(QVTIFFTAG_NEWSUBFILETYPE, 0)));
  p.SetColorMap(std::vector<TRGB>(ColorMap.begin(), ColorMap.begin() + ColorMap_Num));

  // Resolution in dots per inch; centimetres convert by 2.54.
  const auto& settings = QVGlobalSettings();
  // ResolutionUnit 3 is centimetres. For example, 118.11 dots per cm times 2.54 gives 300 dpi. The
  // positions below are scaled by the same factor.
  const long double factor = m.ReadInteger(QVTIFFTAG_RESOLUTIONUNIT, 2) == 3 ? 2.54L : 1.0L;
  const long double xr = m.ReadRational(QVTIFFTAG_XRESOLUTION, 0, settings.DefaultDPIX) * factor;
  const long double yr = m.ReadRational(QVTIFFTAG_YRESOLUTION, 0, settings.DefaultDPIY) * factor;
  // Rounded to the nearest integer and saturated, so 299.6 gives 300. A result of 0, for instance
  // from a zero or NaN rational, is replaced by the configured default.
  int32_t dpiX = SaturateInt32(std::nearbyint(xr));
  int32_t dpiY = SaturateInt32(std::nearbyint(yr));
  if (dpiX == 0) dpiX = settings.DefaultDPIX;
  if (dpiY == 0) dpiY = settings.DefaultDPIY;
  // The EXIF resolution and the DPI are one linked group: the DPI, set last, wins.
  p.SetEXIF_XResolution(static_cast<double>(xr));
  p.SetEXIF_YResolution(static_cast<double>(yr));
  p.SetDpiX(dpiX);
  p.SetDpiY(dpiY);
  // XPosition and YPosition are truncated, not rounded, after scaling.
  p.SetTIFF_XPos(SaturateInt32(m.ReadRational(QVTIFFTAG_XPOSITION, 0, 0) * factor));
  p.SetTIFF_YPos(SaturateInt32(m.ReadRational(QVTIFFTAG_YPOSITION, 0, 0) * factor));
}

// ---------------------------------------------------------------------------------------
// What can be decoded.

TQVPixelFormat TTIFFReaderContext::ChoosePixelFormat() const {
  // Picks the bitmap format. Bilevel non-palette pages are always 1-bit gray. When the caller does
  // not ask for native formats, everything else is 24-bit RGB. Native mode keeps palette, 8/16-bit
  // gray, CMYK and 48-bit RGB where the layout matches, and falls back to 24-bit RGB otherwise.
  const int32_t bps = BitsPerSample, spp = SamplesPerPixel;
  const uint16_t pi = PhotometricInterpretation;
  const bool gray = pi == 0 || pi == 1;
  if (bps == 1 && spp == 1 && pi != 3) return qv1g;
  if (!fNative) return qv24RGB;
  if (bps == 8 && spp == 1 && pi == 3) return qv8p;
  if (bps == 8 && spp == 1 && gray) return qv8g;
  // 12-bit gray is stored in a 16-bit gray bitmap.
  if ((bps == 16 || bps == 12) && spp == 1 && gray) return qv16g;
  if (bps == 8 && spp >= 4 && pi == 5) return qvCMYK;
  if (bps == 16 && spp == 4 && pi == 5) return qvCMYK;
  if (bps == 16 && spp == 3 && pi == 2) return qv48RGB;
  return qv24RGB;
}

// Sets fConv to the row converter for this layout and returns false when no converter handles it.
// `alphaKept` only affects four-sample 8-bit RGB, where it chooses RGBA8 over RGB8.
bool TTIFFReaderContext::ChooseConversion(bool alphaKept) {
  const int32_t bps = BitsPerSample, spp = SamplesPerPixel;
  const uint16_t pi = PhotometricInterpretation;
  fConv = TTIFFConv::None;
  // One sample per pixel is laid out the same way in both configurations.
  if (PlanarConfiguration == 2 && spp > 1) {
    // Planar pages with more planes than QVMAXEXTRASAMPLES are refused outright.
    if (spp > QVMAXEXTRASAMPLES) return false;
    // Planar data is supported only for 8- or 16-bit RGB and 8-bit CMYK. StripsPlanar reads just
    // the first three or four planes.
    if (pi == 2 && spp >= 3 && bps == 8) fConv = TTIFFConv::PlanarRGB8;
    else if (pi == 2 && spp >= 3 && bps == 16) fConv = TTIFFConv::PlanarRGB16;
    else if (pi == 5 && spp >= 4 && bps == 8) fConv = TTIFFConv::PlanarCMYK8;
    return fConv != TTIFFConv::None;
  }
  switch (pi) {
    // RGB with one 16-bit sample is treated as packed RGB555, which is also why ReadStripPage does
    // not byte-swap it.
    case 2:
      if (bps == 8 && spp == 4 && alphaKept) fConv = TTIFFConv::RGBA8;
      else if (bps == 8 && (spp == 3 || spp == 4)) fConv = TTIFFConv::RGB8;
      else if (bps == 8 && spp >= 5 && ExtraSamplesCount > 0) fConv = TTIFFConv::RGBExtra8;
      else if (bps == 16 && (spp == 3 || spp == 4)) fConv = TTIFFConv::RGB16;
      else if (bps == 16 && spp == 1) fConv = TTIFFConv::RGB555;
      break;
    case 3:
      // Palette pages up to 8 bits, or 8 bits with a second alpha sample, are accepted. Deeper
      // palettes are refused here even though ReadColorMap built a table for them.
      if (spp == 1 && bps == 1) fConv = TTIFFConv::Palette1;
      else if (spp == 1 && bps <= 8) fConv = TTIFFConv::Palette;
      else if (spp == 2 && bps == 8) fConv = TTIFFConv::PaletteAlpha;
      break;
    case 0:
    case 1:
      // Gray depths of 2, 4, 7 and 8 bits share one converter. 12-bit gray is accepted only for
      // BlackIsZero (1).
      if (spp == 1 && (bps == 8 || bps == 4 || bps == 2 || bps == 7)) fConv = TTIFFConv::Gray8;
      else if (spp >= 2 && bps == 8) fConv = TTIFFConv::GrayN8;
      else if (spp == 1 && bps == 16) fConv = TTIFFConv::Gray16;
      else if (spp == 1 && bps == 12 && pi == 1) fConv = TTIFFConv::Gray12;
      else if (spp == 1 && bps == 1) fConv = TTIFFConv::Gray1;
      break;
    case 5:
      if (bps == 8 && spp >= 4) fConv = TTIFFConv::CMYK8;
      else if (bps == 16 && spp == 4) fConv = TTIFFConv::CMYK16;
      break;
    case 6:
      // YCbCr is accepted only with 2x1 subsampling at 8 bits. ChunkyRowBytes sizes its rows in
      // two-pixel groups.
      if (bps == 8 && spp == 3 && YCbCrSubSampling[0] == 2 && YCbCrSubSampling[1] == 1)
        fConv = TTIFFConv::YCbCr21;
      break;
    case 8:
      if (bps == 8 && spp == 3) fConv = TTIFFConv::Lab8;
      break;
    default:
      break;
  }
  return fConv != TTIFFConv::None;
}

// Runs before conversion and layout checks.
bool TTIFFReaderContext::CheckCodec() {
  // Compressions without a decoder here end the page at once, before any pixel work.
  if (!fCodec || !fCodec->MakeDecoder) return false;
  if (BitsPerSample < 1 || BitsPerSample > 16 || SamplesPerPixel < 1) return false;
  if (fCodec->BilevelOnly && (BitsPerSample != 1 || SamplesPerPixel != 1)) return false;
  // Only predictor 1, or predictor 2 on a codec that accepts it, is allowed. Predictor 2 further
  // requires 8- or 16-bit samples.
  if (Predictor != 1 && (!fCodec->AcceptsPredictor || Predictor != 2)) return false;
  if (Predictor == 2 && BitsPerSample != 8 && BitsPerSample != 16) return false;
  return true;
}

// Bounds the raw row bytes of the page and of one tile, adds the page's raw size to the read
// budget, and requires offsets to exist. ReadStripPage must set fReadBudget to the stream size
// first, because this method adds to it.
bool TTIFFReaderContext::CheckLayout() {
  const bool planar = PlanarConfiguration == 2 && SamplesPerPixel > 1;
  const int64_t limit = QVTIFFPixelLimit();
  // Raw rows may be wider than pixels (many samples): the page's raw bytes are bounded by
  // the pixel limit at 8 bytes a pixel.
  const int64_t byteLimit = limit > std::numeric_limits<int64_t>::max() / 8 ? std::numeric_limits<int64_t>::max()
                                                                            : limit * 8;
  // A planar row is one plane row times the sample count, so the bound covers every plane
  // together.
  const int64_t rowBytes = planar ? PlanarRowBytes(ImageWidth) * SamplesPerPixel : ChunkyRowBytes(ImageWidth);
  const long long maxBytes = static_cast<long long>(byteLimit);
  if (rowBytes <= 0 || !MulFits(rowBytes, ImageHeight, byteLimit)) {
    Fail("%d rows of %lld bytes pass the limit of %lld raw bytes a page", ImageHeight, static_cast<long long>(rowBytes),
         maxBytes);
    return false;
  }
  // The product cannot overflow here, because MulFits has just bounded it by byteLimit.
  fReadBudget += rowBytes * ImageHeight;
  const bool tiled = TileWidth > 0 || TileLength > 0;
  if (tiled) {
    // Tiles are read only as chunky data with both dimensions positive. A single tile tag, or
    // planar tiles, fails the page.
    if (TileWidth <= 0 || TileLength <= 0 || planar) {
      Fail("tiles of %d x %d pixels%s cannot be read", TileWidth, TileLength, planar ? " in separate planes" : "");
      return false;
    }
    if (!QVImageSizeGate("TIFF", TileWidth, TileLength)) {
      Fail("tiles of %d x %d pixels pass the limit of %lld pixels", TileWidth, TileLength, static_cast<long long>(limit));
      return false;
    }
    const int64_t tileRow = ChunkyRowBytes(TileWidth);
    if (tileRow <= 0 || !MulFits(tileRow, TileLength, byteLimit)) {
      Fail("tiles of %d rows of %lld bytes pass the limit of %lld raw bytes", TileLength,
           static_cast<long long>(tileRow), maxBytes);
      return false;
    }
    // Edge tiles are stored whole: the page's tiles may hold more raw bytes than its rows.
    const int64_t across = (static_cast<int64_t>(fPageWidth) + TileWidth - 1) / TileWidth;
    const int64_t down = (static_cast<int64_t>(fPageHeight) + TileLength - 1) / TileLength;
    int64_t tiles, tileBytes;
    // If any step overflows, the budget becomes unbounded rather than wrapping to a small or
    // negative value.
    if (__builtin_mul_overflow(across, down, &tiles) || __builtin_mul_overflow(tiles, tileRow * TileLength, &tileBytes) ||
        __builtin_add_overflow(fReadBudget, tileBytes, &fReadBudget))
      fReadBudget = std::numeric_limits<int64_t>::max();
    // A tiled page may keep its tile offsets under the strip tags. ReadStripPage copies them over
    // before Tiles2Bitmap runs.
    if (TileOffsets.empty() && StripOffsets.empty()) {
      Fail("the tiled page has no tile offsets");
      return false;
    }
  } else if (StripOffsets.empty()) {
    Fail("the page has no strip offsets");
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------

bool TTIFFReaderContext::ReadDirectories(TQVStream& stream, int32_t& numi, TIOParams& ioParams,
                                         const TTIFFReadOptions& options) {
  // With TranslateBase, every offset in the file is relative to the stream's current position, for
  // example for TIFF data embedded in another container.
  fBase = options.TranslateBase ? stream.Position() : 0;
  fStreamSize = stream.Size();
  fNative = ioParams.IsNativePixelFormat();
  MainIFD = std::make_unique<TQVTIFFIFDReader>();
  ExifIFD = std::make_unique<TQVTIFFIFDReader>();
  GpsIFD = std::make_unique<TQVTIFFIFDReader>();
  InteropIFD = std::make_unique<TQVTIFFIFDReader>();
  MainIFD->Stream = &stream;
  MainIFD->StreamBase = fBase;

  bool bigTIFF;
  int32_t dataPosSize;
  uint64_t ifdPosition;
  // Also yields the byte order, BigTIFF flag, offset size and first directory offset used by every
  // directory below.
  if (!TIFFReadHeader(stream, options.ProvidedHeader, LittleEndian, bigTIFF, dataPosSize, ifdPosition, fBase)) {
    Fail("no valid header (byte order, version, first directory offset) at byte %lld of a %lld-byte stream",
         static_cast<long long>(fBase), static_cast<long long>(fStreamSize));
    return false;
  }
  MainIFD->LittleEndian = LittleEndian;
  MainIFD->IsBigTIFF = bigTIFF;
  MainIFD->DataPosSize = dataPosSize;
  // A missing page is not a failure: the caller learns the page count. The page a cut file
  // names but does not hold is one.
  if (!MainIFD->ReadIFD(ioParams.TIFF_ImageIndex(), ifdPosition, numi)) {
    if (MainIFD->CutAt() != 0 && ioParams.TIFF_ImageIndex() == numi - 1)
      Fail("directory %d would start at byte %llu, past the end of the %lld-byte stream: the file is cut short",
           numi - 1, static_cast<unsigned long long>(MainIFD->CutAt()), static_cast<long long>(fStreamSize));
    return false;
  }

  int32_t unused;
  // A sub-image request reads the directory at that SubIFDs entry through MainIFD. An entry of 0
  // leaves the page's own directory in use.
  if (ioParams.TIFF_SubIndex() >= 0) {
    const uint64_t sub = static_cast<uint64_t>(MainIFD->ReadInteger(QVTIFFTAG_SUBIFD, 0, ioParams.TIFF_SubIndex()));
    if (sub != 0) MainIFD->ReadIFD(0, sub, unused, false);
  }
  // The metadata directories share the page's base, byte order and layout.
  ExifIFD->InheritLayout(*MainIFD);
  GpsIFD->InheritLayout(*MainIFD);
  InteropIFD->InheritLayout(*MainIFD);
  if (const uint64_t exif = static_cast<uint64_t>(MainIFD->ReadInteger(QVTIFFTAG_EXIFIFD, 0))) {
    ExifIFD->ReadIFD(0, exif, unused, false);
    ioParams.SetEXIF_HasEXIFData(true);
  } else if (options.IsEXIFData) {
    ExifIFD->Assign(*MainIFD);
  }
  if (const uint64_t gps = static_cast<uint64_t>(MainIFD->ReadInteger(QVTIFFTAG_EXIFGPSIFD, 0)))
    GpsIFD->ReadIFD(0, gps, unused, false);
  // The Interop pointer lives in the EXIF directory, so this must follow the EXIF read or the copy
  // above.
  if (const uint64_t interop = static_cast<uint64_t>(ExifIFD->ReadInteger(QVTIFFTAG_INTEROPIFD, 0)))
    InteropIFD->ReadIFD(0, interop, unused, false);

  if (!ReadTags()) {
    Fail("page %d: its tags cannot be read", ioParams.TIFF_ImageIndex());
    return false;
  }
  // Bilevel pages from uncompressed through Group 4 that claim RGB are read as photometric 0.
  if (SamplesPerPixel == 1 && BitsPerSample == 1 && Compression >= tcNone && Compression <= tcGroup4 &&
      PhotometricInterpretation == 2)
    PhotometricInterpretation = 0;
  // ColorMap and TransferFunction are sized from BitsPerSample, so they must follow ReadTags.
  // FillParams publishes the palette, so it must follow ReadColorMap.
  JPEGTables = MainIFD->ReadRawDataAsArrayOfByte(QVTIFFTAG_JPEGTABLES);
  ReadColorMap();
  ReadTransferFunction();
  ReadMetadata();
  FillParams();
  QVTIFFReadEXIF(*MainIFD, *ExifIFD, *GpsIFD, *InteropIFD, ioParams);
  ioParams.SetImageCount(numi);
  return true;
}

// Reads directories and parameters, then returns early for previews. Otherwise it applies the size
// gates and hands the page to the JPEG route or the strip and tile route.
void TTIFFReaderContext::ReadStream(TQVBitmap* bitmap, TQVStream& stream, int32_t& numi, TIOParams& ioParams,
                                    TProgressRec& progress, std::unique_ptr<TQVMask>& alphaChannel,
                                    const TTIFFReadOptions& options) {
  numi = 0;
  fStream = &stream;
  // A preview has no bitmap to fill, so it stops at the return after the codec check, with only
  // the parameters and page count filled.
  fBitmap = options.Preview ? nullptr : bitmap;
  fProgress = &progress;
  RefParams = &ioParams;
  IgnoreAlpha = options.IgnoreAlpha;
  if (!ReadDirectories(stream, numi, ioParams, options)) return;

  // Only EXIF thumbnails may go past this check with a zero width or height.
  if ((ImageWidth == 0 || ImageHeight == 0) && !options.IsExifThumb) {
    Fail("page %d is %d x %d pixels: a page needs a width and a height", ioParams.TIFF_ImageIndex(), ImageWidth,
         ImageHeight);
    return;
  }
  fCodec = QVTIFFCodecByNumber(Compression);
  // A decoder set in the parameters wins over the global default. LZW pages without either fail
  // here rather than in the decoder.
  Codecs.LZWDecomp = ioParams.TIFF_LZWDecompFunc() ? ioParams.TIFF_LZWDecompFunc()
                                                   : QVGlobalSettings().DefTIFF_LZWDECOMPFUNC;
  if (Compression == tcLZW && !Codecs.LZWDecomp) {
    Fail("page %d is LZW-compressed and no LZW decoder is set", ioParams.TIFF_ImageIndex());
    return;
  }
  if (options.Preview || !fBitmap) return;

  // The photometric 2 to 0 rewrite in ReadDirectories already covered compressions 1 to 4, so this
  // only changes bilevel RGB pages with other compressions, and it updates the reported
  // photometric as well.
  if (BitsPerSample == 1 && SamplesPerPixel == 1 && PhotometricInterpretation == 2) {
    PhotometricInterpretation = 1;
    ioParams.SetTIFF_PhotometInterpret(ioTIFF_BLACKISZERO);
  }
  // The size gate every allocation below relies on.
  if (!QVImageSizeGate("TIFF", ImageWidth, ImageHeight)) {
    Refuse("page %d is %d x %d pixels; the limit is %lld pixels", ioParams.TIFF_ImageIndex(), ImageWidth, ImageHeight,
           static_cast<long long>(QVTIFFPixelLimit()));
    return;
  }
  // The 400-pixel bound applies to each side independently.
  if (options.IsExifThumb && (ImageWidth > 400 || ImageHeight > 400)) {
    Fail("the EXIF thumbnail is %d x %d pixels; a thumbnail is at most 400 x 400", ImageWidth, ImageHeight);
    return;
  }
  // The old-style route: compression 6, or a stray JPEGInterchangeFormat on another page.
  const bool oldJpeg = JPEGProc < 2 && (Compression == tcOldJPEG || (JPEGInterchangeFormat != 0 && Compression != tcLZW &&
                                                                     Compression != tcJPEG));
  if (Compression == tcJPEG || oldJpeg) {
    ReadJpegPage(oldJpeg);
    return;
  }
  ReadStripPage(alphaChannel, options);
}

// JPEG strips and tiles go through the JPEG codec; JPEG samples carry no alpha.
void TTIFFReaderContext::ReadJpegPage(bool oldJpeg) {
  TIOParams& ioParams = *RefParams;
  TQVStream& stream = *fStream;
  TProgressRec& progress = *fProgress;
  // The caller's access mode is saved here and restored after decoding, so the read-write mode set
  // below does not outlive the page.
  const TQVDataAccess jpegAccess = fBitmap->Access();
  // The old-style loader allocates and clears the bitmap itself. Only the new-style route
  // allocates here, in the format ChoosePixelFormat picks.
  if (!oldJpeg && !fBitmap->Allocate(ImageWidth, ImageHeight, ChoosePixelFormat())) {
    Fail("no memory for a %d x %d page", ImageWidth, ImageHeight);
    return;
  }
  fBitmap->SetAccess(qvdReadWrite);
  // `pasted` counts strips, tiles or streams that reached the bitmap, so a page that partly
  // decoded before failing keeps those pixels.
  const int64_t pasted = oldJpeg ? LoadSimpleJpegV6(*this, stream, fBase, *fBitmap, progress)
                                 : QVTIFFReadJpegPage(*this, stream, fBase, fPageWidth, fPageHeight, *fBitmap, ioParams, progress);
  fBitmap->UnMapAll();
  fBitmap->SetAccess(jpegAccess);
  // A page of which nothing decoded leaves nothing, like any undecodable page.
  if (Aborting() && pasted == 0) fBitmap->Clear();
  // Orientation is applied only to a page that did not abort.
  if (ioParams.TIFF_EnableAdjustOrientation() && !Aborting()) {
    QVAdjustEXIFOrientation(*fBitmap, Orientation);
    // The pixels stand upright now: a save must not turn them again.
    ioParams.SetTIFF_Orientation(1);
  }
}

// Strips and tiles through the codec table's decoders, row by row into the bitmap.
void TTIFFReaderContext::ReadStripPage(std::unique_ptr<TQVMask>& alphaChannel, const TTIFFReadOptions& options) {
  // Checks run in order: codec, alpha decision and conversion, then layout. Each refusal clears
  // the bitmap, and all of them happen before the bitmap or mask is allocated.
  TIOParams& ioParams = *RefParams;
  if (!CheckCodec()) {
    Refuse("page %d: compression %d with %d bits x %d samples and predictor %d cannot be decoded",
           ioParams.TIFF_ImageIndex(), Compression, BitsPerSample, SamplesPerPixel, Predictor);
    return;
  }
  // The budget starts at the stream size, and CheckLayout adds the raw rows (and tiles) to it.
  // ReadBlock then subtracts every read from it.
  fReadBudget = fStreamSize;

  // Alpha: a mask is made when the page has alpha and none was given; a given mask is
  // filled either way. The decision is taken before any allocation, with the conversion.
  bool createMask = false;
  if (!IgnoreAlpha) {
    const int32_t spp = SamplesPerPixel;
    // For example, a two-sample 8-bit page (gray plus alpha) or four-sample RGB counts as having
    // alpha, and so does any page whose first extra sample is 1.
    const bool hasAlpha = (spp == 4 && ExtraSamples == 2) || (spp > 3 && ExtraSamplesCount > 0) ||
                          (spp == 2 && BitsPerSample == 8) ||
                          (spp > 1 && ExtraSamplesCount > 0 && ExtraSamplesVal[0] == 1) ||
                          (spp == 4 && PhotometricInterpretation == 2);
    createMask = hasAlpha && !alphaChannel;
    // Without alpha in the page and without a mask from the caller, alpha is dropped, so
    // four-sample data converts without it.
    if (!alphaChannel && !hasAlpha) IgnoreAlpha = true;
  }
  if (!ChooseConversion(!IgnoreAlpha)) {
    Refuse("page %d: photometric %d with %d bits x %d samples (planar configuration %d) is not a supported layout",
           ioParams.TIFF_ImageIndex(), PhotometricInterpretation, BitsPerSample, SamplesPerPixel, PlanarConfiguration);
    return;
  }
  if (!CheckLayout()) {
    Refuse("page %d: the strip and tile layout cannot be read", ioParams.TIFF_ImageIndex());
    return;
  }
  // The mask is created only after all checks passed, so a refused page leaves the caller's
  // `alphaChannel` as it was.
  if (createMask) alphaChannel = std::make_unique<TQVMask>();
  if (!IgnoreAlpha) {
    // Filled opaque, so rows that no strip reaches stay fully visible in the mask.
    alphaChannel->AllocateBits(ImageWidth, ImageHeight, 8);
    alphaChannel->Fill(255);
  }
  AlphaChannel = alphaChannel.get();
  fMask = IgnoreAlpha ? nullptr : AlphaChannel;
  // Big-endian 16-bit samples need swapping. RGB555 is excluded from the swap.
  fSwap16 = !LittleEndian && BitsPerSample == 16 && fConv != TTIFFConv::RGB555;
  // True when the Software tag starts with these 15 characters.
  fLookAtMolli = Software.compare(0, 15, "Look@Molli v1.1") == 0;
  fConverter = QVGlobalSettings().ConvertColorFunction;

  const TQVPixelFormat format = ChoosePixelFormat();
  if (!fBitmap->Allocate(ImageWidth, ImageHeight, format)) {
    Fail("no memory for a %d x %d page", ImageWidth, ImageHeight);
    return;
  }
  // At most 256 palette entries are copied, and fewer when the colour map is shorter.
  if (format == qv8p)
    for (int32_t k = 0; k < 256 && k < static_cast<int32_t>(ColorMap.size()); ++k) fBitmap->SetPalette(k, ColorMap[k]);
  // Thumbnails start black, so any area left undecoded is black.
  if (options.IsExifThumb) fBitmap->Fill(0);

  const bool tiled = TileWidth > 0 || TileLength > 0;
  // Strips write whole rows, so file storage need not read them first; tiles write parts.
  const TQVDataAccess access = fBitmap->Access();
  fBitmap->SetAccess(tiled ? qvdReadWrite : qvdWrite);
  if (tiled) {
    // The strip tags stand in for the tile tags here, which CheckLayout already allowed.
    if (TileOffsets.empty()) {
      TileOffsets = StripOffsets;
      TileByteCounts = StripByteCounts;
    }
    Tiles2Bitmap();
  } else if (PlanarConfiguration == 2 && SamplesPerPixel > 1) {
    StripsPlanar();
  } else {
    Strips2Bitmap();
  }
  fBitmap->UnMapAll();
  fBitmap->SetAccess(access);
  if (ioParams.TIFF_EnableAdjustOrientation() && !Aborting()) {
    QVAdjustEXIFOrientation(*fBitmap, Orientation);
    if (AlphaChannel) QVAdjustEXIFOrientation(*AlphaChannel, Orientation);
    ioParams.SetTIFF_Orientation(1);
  }
}

// ---------------------------------------------------------------------------------------
// Strips and tiles.

bool TTIFFReaderContext::ReadBlock(int64_t index, uint64_t offset, uint64_t count, int32_t rows, int64_t rowBytes,
                                   int64_t minCount, std::vector<uint8_t>& buffer, int64_t& inputSize) {
  // Reads strip or tile `index` into `buffer` and sets `inputSize` to the bytes actually read. It
  // returns false when nothing can be used, and the caller then leaves those rows black. A block
  // only partly inside the stream is still decoded, with zeros beyond the data.
  inputSize = 0;
  const char* what = TileWidth > 0 || TileLength > 0 ? "tile" : "strip";
  // Offset 0 is the header: with no byte count either, this is a strip its writer never wrote.
  if (offset == 0 && count == 0) {
    Warn("%s %lld was never written (offset 0, no byte count); its rows are left black", what,
         static_cast<long long>(index));
    return false;
  }
  int64_t at;
  // A block starting past the end only warns here. Its available size is then zero or less, so
  // nothing is read.
  const bool inside = QVTIFFAddOffset(fBase, offset, at) && at < fStreamSize;
  if (!inside)
    Warn("%s %lld starts at byte %llu, past the end of the %lld-byte stream; its rows are left black", what,
         static_cast<long long>(index), static_cast<unsigned long long>(offset), static_cast<long long>(fStreamSize));
  // An offset whose sum with the base overflows has no position at all.
  if (!QVTIFFAddOffset(fBase, offset, at)) return false;
  const int64_t avail = fStreamSize - at;
  // A missing byte count means everything to the end of the stream. For example, at byte 900 of a
  // 1000-byte stream it is 100 bytes.
  if (count == 0) {
    if (avail <= 0) return false;
    count = static_cast<uint64_t>(avail);
  }
  // Uncompressed rows never need more than their raw size: a strip without a byte count, or
  // claiming more, must not read the rest of a large file into memory.
  if (minCount > 0 && count > static_cast<uint64_t>(minCount)) count = static_cast<uint64_t>(minCount);
  // The block is shortened to the stream but still decoded, with a warning.
  if (avail > 0 && count > static_cast<uint64_t>(avail)) {
    Warn("%s %lld ends at byte %llu of a %lld-byte stream; the rest of it is left black", what,
         static_cast<long long>(index), static_cast<unsigned long long>(static_cast<uint64_t>(at) + count),
         static_cast<long long>(fStreamSize));
  }
  // A short byte count on uncompressed rows is raised to their raw size. For example, with
  // minCount 1000, count 600 and 5000 bytes available, 1000 bytes are read.
  if (minCount > 0 && count < static_cast<uint64_t>(minCount)) count = static_cast<uint64_t>(minCount);
  // The read never goes past the end of the stream, and it is 0 when the block starts at or past
  // the end.
  const int64_t readLen = avail <= 0 ? 0 : static_cast<int64_t>(std::min<uint64_t>(count, static_cast<uint64_t>(avail)));
  // Strips and tiles that all claim the same large block would make a small file cost
  // time without end: a page reads at most its stream plus its raw rows.
  fReadBudget -= readLen;
  if (fReadBudget < 0) {
    Fail("%lld bytes of strip or tile data at byte %lld go past what a page may read: the %lld-byte stream "
         "plus the page's raw rows",
         static_cast<long long>(readLen), static_cast<long long>(at), static_cast<long long>(fStreamSize));
    return false;
  }
  // Uncompressed rows are read in place: the buffer always holds every row, zero past the
  // data. The buffer is reused from strip to strip, so only that tail is cleared.
  const int64_t rowsBytes = minCount > 0 ? static_cast<int64_t>(rows) * rowBytes : 0;
  const int64_t size = std::max(readLen, rowsBytes);
  buffer.resize(static_cast<size_t>(size));
  if (readLen > 0) {
    fStream->Seek(at, soBeginning);
    inputSize = std::max<int64_t>(fStream->Read(buffer.data(), readLen), 0);
  }
  // Clears only the part that the read did not fill, which removes leftovers from the previous
  // strip.
  if (size > inputSize) std::memset(buffer.data() + inputSize, 0, static_cast<size_t>(size - inputSize));
  return true;
}

// Collects what the row decoders need for one strip or tile: its rows, row bytes, pixel width,
// depth and bit-order flag.
TTIFFStripLayout TTIFFReaderContext::Layout(int32_t rows, int64_t rowBytes, int32_t width, bool reverseBits) const {
  TTIFFStripLayout layout;
  layout.Rows = rows;
  layout.RowBytes = rowBytes;
  layout.Width = width;
  layout.BitsPerSample = BitsPerSample;
  layout.ReverseBits = reverseBits;
  // Group 4 too takes its fill-bits-before-EOL flag from T4Options; T6Options says nothing
  // the decoder needs.
  layout.Options = T4Options;
  return layout;
}

// Clamps to the bitmap's rows, so ranges that start negative or run past the height are safe to
// pass.
void TTIFFReaderContext::ZeroRows(int32_t from, int32_t to) {
  for (int32_t y = std::max(from, 0); y < to && y < ImageHeight; ++y)
    std::memset(fBitmap->ScanLine(y), 0, static_cast<size_t>(fBitmap->RowLen()));
}

// Decodes chunky strips top to bottom. A missing or unreadable strip becomes black rows, and rows
// past the last strip are zeroed unless the page aborted.
void TTIFFReaderContext::Strips2Bitmap() {
  const int64_t rowBytes = ChunkyRowBytes(ImageWidth);
  const int64_t stripCount = static_cast<int64_t>(StripOffsets.size());
  // per1 is the progress per row and per2 the progress per strip.
  fProgress->per1 = 100.0 / ImageHeight;
  fProgress->per2 = 100.0 / static_cast<double>(stripCount);
  fProgress->val = 0;
  const bool uncompressed = Compression == tcNone;
  TTIFFRowSource source;
  std::vector<uint8_t> buffer;
  int32_t row = 0;
  // A page in one uncompressed 8-bit strip is read a row at a time: one row of memory.
  if (uncompressed && BitsPerSample == 8 && stripCount == 1 && RowsPerStrip >= ImageHeight) {
    int64_t at;
    if (!QVTIFFAddOffset(fBase, StripOffsets[0], at) || at >= fStreamSize) {
      Warn("strip 0 starts at byte %llu, past the end of the %lld-byte stream; its rows are left black",
           static_cast<unsigned long long>(StripOffsets[0]), static_cast<long long>(fStreamSize));
      ZeroRows(0, ImageHeight);
      return;
    }
    buffer.assign(static_cast<size_t>(rowBytes), 0);
    fStream->Seek(at, soBeginning);
    for (; row < ImageHeight && !Aborting(); ++row) {
      const int64_t got = fStream->Read(buffer.data(), rowBytes);
      // A short read zero-fills the rest of the row, so rows past the end of the stream decode as
      // black.
      if (got < rowBytes) std::memset(buffer.data() + std::max<int64_t>(got, 0), 0, static_cast<size_t>(rowBytes - std::max<int64_t>(got, 0)));
      source.Begin(buffer.data(), rowBytes, tcNone, Layout(1, rowBytes, ImageWidth, FillOrder == 2), Codecs);
      Decompress1(source, row, 1, 0, ImageWidth, ImageWidth, rowBytes);
    }
    return;
  }
  for (int64_t i = 0; i < stripCount && row < ImageHeight && !Aborting(); ++i) {
    const int32_t rows = std::min(RowsPerStrip, ImageHeight - row);
    // Missing byte counts are passed as 0, which ReadBlock treats as reading to the end of the
    // stream.
    const uint64_t count = static_cast<size_t>(i) < StripByteCounts.size() ? StripByteCounts[i] : 0;
    int64_t inputSize;
    // The minimum uses the full RowsPerStrip even for a shorter last strip, so its read may be
    // longer than the rows it fills.
    const int64_t minCount = uncompressed ? rowBytes * RowsPerStrip : 0;
    if (!ReadBlock(i, StripOffsets[i], count, rows, rowBytes, minCount, buffer, inputSize)) {
      ZeroRows(row, row + rows);  // nothing of this strip lies in the stream
    } else {
      source.Begin(buffer.data(), inputSize, Compression, Layout(rows, rowBytes, ImageWidth, FillOrder == 2), Codecs);
      Decompress1(source, row, rows, 0, ImageWidth, ImageWidth, rowBytes);
      source.Release();
    }
    // Advancing by RowsPerStrip rather than by `rows` pushes `row` past ImageHeight after the last
    // strip, which ends the loop.
    row += RowsPerStrip;
  }
  if (!Aborting()) ZeroRows(row, ImageHeight);
}

// Plane j's strip k sits at index k + j * stripsPerPlane. For example, with 3 planes and 30
// strips, green strip 2 is at index 12. Each group of strips is decoded together by Decompress2.
void TTIFFReaderContext::StripsPlanar() {
  const int32_t spp = SamplesPerPixel;
  const int64_t planeRowBytes = PlanarRowBytes(ImageWidth);
  const int64_t stripsPerPlane = static_cast<int64_t>(StripOffsets.size()) / spp;
  fProgress->per1 = 100.0 / ImageHeight;
  // The per-strip step counts strips of one plane. The max avoids dividing by zero when there are
  // fewer offsets than planes.
  fProgress->per2 = 100.0 / static_cast<double>(std::max<int64_t>(stripsPerPlane, 1));
  fProgress->val = 0;
  const bool uncompressed = Compression == tcNone;
  // Only the planes the conversion uses are read: R, G, B or C, M, Y, K.
  const int32_t used = fConv == TTIFFConv::PlanarCMYK8 ? 4 : 3;
  std::vector<std::vector<uint8_t>> buffers(static_cast<size_t>(used));
  std::vector<std::unique_ptr<TTIFFRowSource>> planes;
  for (int32_t j = 0; j < used; ++j) planes.push_back(std::make_unique<TTIFFRowSource>());
  int32_t row = 0;
  for (int64_t k = 0; k < stripsPerPlane && row < ImageHeight && !Aborting(); ++k) {
    const int32_t rows = std::min(RowsPerStrip, ImageHeight - row);
    for (int32_t j = 0; j < used; ++j) {
      const size_t idx = static_cast<size_t>(k + j * stripsPerPlane);
      const uint64_t count = idx < StripByteCounts.size() ? StripByteCounts[idx] : 0;
      int64_t inputSize = 0;
      const int64_t minCount = uncompressed ? planeRowBytes * RowsPerStrip : 0;
      if (!ReadBlock(static_cast<int64_t>(idx), StripOffsets[idx], count, rows, planeRowBytes, minCount, buffers[j], inputSize))
        buffers[j].assign(static_cast<size_t>(uncompressed ? rows * planeRowBytes : 0), 0);
      // Planar strips take their fill order here, once, for every compression.
      if (FillOrder == 2)
        for (int64_t b = 0; b < inputSize; ++b) buffers[j][b] = QVTIFFReverseBits(buffers[j][b]);
      planes[j]->Begin(buffers[j].data(), inputSize, Compression, Layout(rows, planeRowBytes, ImageWidth, false),
                       Codecs);
    }
    Decompress2(planes, row, rows);
    for (auto& p : planes) p->Release();
    row += RowsPerStrip;
  }
  if (!Aborting()) ZeroRows(row, ImageHeight);
}

void TTIFFReaderContext::Tiles2Bitmap() {
  // Tiles are placed only into these formats. Others, such as CMYK or 48-bit RGB, are refused
  // before any tile is read.
  switch (fBitmap->PixelFormat()) {
    case qv24RGB:
    case qv1g:
    case qv8g:
    case qv8p:
    case qv16g:
      break;
    default:
      Refuse("page %d: tiles cannot be read into pixel format %d", RefParams->TIFF_ImageIndex(),
             static_cast<int>(fBitmap->PixelFormat()));
      return;
  }
  const int64_t tileRowBytes = ChunkyRowBytes(TileWidth);
  const int64_t across = (static_cast<int64_t>(fPageWidth) + TileWidth - 1) / TileWidth;
  const int64_t down = (static_cast<int64_t>(fPageHeight) + TileLength - 1) / TileLength;
  // The tile count is the smaller of the page's grid and the offsets given, so a short offset
  // array leaves its missing tiles black.
  const int64_t tileCount = std::min<int64_t>(across * down, static_cast<int64_t>(TileOffsets.size()));
  const int32_t getTile = RefParams->TIFF_GetTile();
  fProgress->per1 = 100.0 / ImageHeight;
  fProgress->per2 = 100.0 / static_cast<double>(std::max<int64_t>(tileCount, 1));
  fProgress->val = 0;
  // A single requested tile must exist. The bitmap, one tile in size, is then filled from that
  // tile alone.
  if (getTile >= 0 && getTile >= tileCount) {
    Refuse("tile %d was asked for; page %d has %lld tiles", getTile, RefParams->TIFF_ImageIndex(),
           static_cast<long long>(tileCount));
    return;
  }
  // Tiles missing from the file leave black, never old pixels.
  fBitmap->Fill(0);
  const bool uncompressed = Compression == tcNone;
  TTIFFRowSource source;
  std::vector<uint8_t> buffer;
  int32_t x = 0, y = 0;
  // Tiles run left to right and top to bottom. `x` and `y` give the tile's top-left corner in the
  // bitmap, and a single requested tile is placed at 0,0.
  for (int64_t i = std::max(getTile, 0); i < tileCount && y < ImageHeight && !Aborting(); ++i) {
    const uint64_t count = static_cast<size_t>(i) < TileByteCounts.size() ? TileByteCounts[i] : 0;
    int64_t inputSize;
    const int64_t minCount = uncompressed ? tileRowBytes * TileLength : 0;
    if (ReadBlock(i, TileOffsets[i], count, TileLength, tileRowBytes, minCount, buffer, inputSize)) {
      // Edge tiles are clipped at the page.
      const int32_t rows = std::min(TileLength, ImageHeight - y);
      const int32_t cols = std::min(TileWidth, ImageWidth - x);
      source.Begin(buffer.data(), inputSize, Compression, Layout(TileLength, tileRowBytes, TileWidth, FillOrder == 2),
                   Codecs);
      Decompress1(source, y, rows, x, TileWidth, cols, tileRowBytes);
      source.Release();
    }
    if (getTile >= 0) break;
    x += TileWidth;
    // A new row of tiles starts once the next x would begin at or beyond the image width.
    if (x >= ImageWidth) {
      x = 0;
      y += TileLength;
    }
  }
}

// ---------------------------------------------------------------------------------------

void TIFFReadPageWith(TQVBitmap* bitmap, TQVStream& stream, int32_t& numi, TIOParams& ioParams,
                      TProgressRec& progress, std::unique_ptr<TQVMask>& alphaChannel, const TTIFFReadOptions& options) {
  // A fresh context per call, so no tags, tables or budget carry over between pages.
  TTIFFReaderContext context;
  try {
    context.ReadStream(bitmap, stream, numi, ioParams, progress, alphaChannel, options);
  } catch (const std::bad_alloc&) {
    progress.Fail("TIFF", "out of memory reading page %d", ioParams.TIFF_ImageIndex());
  } catch (const std::exception& e) {
    // Stream and file errors while reading end the page like corrupt data does.
    progress.Fail("TIFF", "page %d: %s", ioParams.TIFF_ImageIndex(), e.what());
  }
  // The page's colour profile goes with its pixels.
  if (!options.Preview && bitmap) {
    // The profile is read through a const reference. It is attached only when present and valid,
    // and this happens even when the page failed.
    const TIOParams& constParams = ioParams;
    const TQVICC* icc = constParams.InputICCProfile();
    if (icc && icc->IsValid()) bitmap->ColorProfile().Assign(icc);
  }
}

// Packs the flags into TTIFFReadOptions in field order: preview, translateBase, ignoreAlpha,
// isExifThumb, isEXIFData, providedHeader.
void TIFFReadStream(TQVBitmap* bitmap, TQVStream& stream, int32_t& numi, TIOParams& ioParams, TProgressRec& progress,
                    bool preview, std::unique_ptr<TQVMask>& alphaChannel, bool translateBase, bool ignoreAlpha,
                    bool isExifThumb, bool isEXIFData, const TTIFFHeader* providedHeader) {
  TIFFReadPageWith(bitmap, stream, numi, ioParams, progress, alphaChannel,
                   {preview, translateBase, ignoreAlpha, isExifThumb, isEXIFData, providedHeader});
}

// Reads the requested page into `bitmap`. The old alpha channel is removed first, so an earlier
// image's alpha never remains.
void TIFFReadFunction(TQVStream& stream, TQVBitmap& bitmap, TIOParams& params, TProgressRec& progress, bool preview) {
  std::unique_ptr<TQVMask> alpha;
  int32_t numi = 0;
  bitmap.RemoveAlphaChannel();
  TTIFFReadOptions options;
  options.Preview = preview;
  TIFFReadPageWith(&bitmap, stream, numi, params, progress, alpha, options);
  // The decoded mask is copied only for a full read that did not abort and left pixels.
  if (alpha && !preview && !progress.IsAborting() && !bitmap.IsEmpty()) bitmap.AlphaChannel()->CopyFromTQVMask(alpha.get());
}

}  // namespace quarvel
