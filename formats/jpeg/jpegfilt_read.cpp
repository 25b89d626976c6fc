// Decoding a JPEG stream into a bitmap (ReadJpegStream), with the EXIF-thumbnail mode.
#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstring>
#include <memory>
#include <new>

#include "formats/jpeg/jpegfilt.h"
#include "formats/jpeg/jpegfilt_internal.h"
#include "image/bitmap.h"
#include "image/conversions.h"
#include "image/icc.h"
#include "io/detect.h"
#include "io/io_params.h"
#include "platform/progress.h"
#include "platform/settings.h"
#include "platform/size_gate.h"

namespace quarvel {

namespace {

// EXIFInteroperabilityIndexUsage.
constexpr int32_t qviiApplyOnly = 1, qviiApplyAndReset = 2;
constexpr uint8_t kMarkerAPP2 = 0xE2;

// What the library writes into each row.
enum class TRowKind : uint8_t { Gray, RGB, YCbCr, CMYK };

// Whole-image coefficient buffers (progressive and multi-scan files) take up to 8 bytes a
// pixel: four components of 64 two-byte coefficients per 64 pixels. Their budget follows the
// engine's pixel limit; a small floor keeps tiny images working under very low limits.
long LibraryMemoryLimit() {
  const int64_t pixels = std::max<int64_t>(QVGlobalSettings().MaxImagePixels, 0);
  const int64_t bytes = pixels > INT64_MAX / 8 ? INT64_MAX : pixels * 8;
  return static_cast<long>(std::min<int64_t>(std::max<int64_t>(bytes, int64_t{4} << 20), LONG_MAX));
}

int32_t ScaleDenominator(const TIOParams& params, JDIMENSION imageWidth, JDIMENSION imageHeight) {
  switch (params.JPEG_Scale()) {
    case ioJPEG_AUTOCALC:
      if (params.Width() > 0 && params.Height() > 0) {
        // The smallest reduction that still covers the requested size.
        for (int32_t k = 3; k >= 0; --k)
          if (static_cast<int64_t>(imageWidth >> k) >= params.Width() &&
              static_cast<int64_t>(imageHeight >> k) >= params.Height())
            return 1 << k;
      }
      return 1;
    case ioJPEG_HALF: return 2;
    case ioJPEG_QUARTER: return 4;
    case ioJPEG_EIGHTH: return 8;
    default: return 1;
  }
}

void InvertBytes(uint8_t* p, int64_t count) {
  for (int64_t i = 0; i < count; ++i) p[i] = static_cast<uint8_t>(255 - p[i]);
}

using TReadArgs = TQVJpegReadOptions;

class TJpegReader {
 public:
  TJpegReader(TQVStream& stream, TQVStream* tableStream, TQVBitmap& bitmap, TIOParams& params,
              TProgressRec& progress, const TReadArgs& args)
      : fStream(stream), fTableStream(tableStream), fBitmap(bitmap), fParams(params), fProgress(progress),
        preview(args.Preview), raw(args.Raw), readMetaTags(args.ReadMetaTags), invertCMYK(args.InvertCMYK),
        freeICC(args.FreeICC), loadICC(args.LoadICC), maxRows(args.MaxRows), nativeFormat(args.NativeFormat) {}

  int32_t Run();

 private:
  bool Aborting() const { return fProgress.IsAborting(); }
  // Stops the decode and says why ("JPEG: " and the printf text); a library error raised
  // before has given its own reason already.
  [[gnu::format(printf, 2, 3)]] void Fail(const char* format, ...) {
    va_list args;
    va_start(args, format);
    fProgress.FailV("JPEG", format, args);
    va_end(args);
  }
  // Each returns false where the decode goes to clean-up.
  bool ReadHeaders(TQVJpegDecompressor& dec);
  void ApplyHeader(j_decompress_ptr cinfo);
  bool ChooseColorSpace(j_decompress_ptr cinfo);
  bool Start(TQVJpegDecompressor& dec);
  void ReadRows(TQVJpegDecompressor& dec);
  void DeliverRow(uint8_t* row, int32_t width);
  void ReportProgress();
  void CleanUp(TQVJpegDecompressor& dec);

  TQVStream& fStream;
  TQVStream* fTableStream;
  TQVBitmap& fBitmap;
  TIOParams& fParams;
  TProgressRec& fProgress;
  const bool preview, raw, readMetaTags, invertCMYK, freeICC, loadICC;
  int32_t maxRows;
  const bool nativeFormat;

  TRowKind fKind = TRowKind::RGB;
  bool fRGBStream = false;  // components stored as red, green, blue
  bool fCMS = false;
  bool fStarted = false;
  bool fAdjustOrientation = false;
  int32_t fRows = 0;
  int32_t fLastPercent = -1;
  std::unique_ptr<uint8_t[]> fScratch;
  std::string fTableError;
};

int32_t TJpegReader::Run() {
  fParams.SetJPEG_WarningTot(0);
  fParams.SetJPEG_WarningCode(0);
  const int64_t start = fStream.Position();
  const int64_t p = JpegTryStream(fStream, true);
  if (p < 0) {
    Fail("no start-of-image marker (FF D8) at byte %lld of the %lld-byte stream", static_cast<long long>(start),
         static_cast<long long>(fStream.Size()));
    return 0;
  }
  fStream.Seek(p, soBeginning);
  if (loadICC) QVJpegLoadICC(fStream, fParams);

  TQVJpegDecompressor dec(fProgress.Aborting, fProgress.Failure);
  if (dec.CreateDecompress()) {
    dec.SetMaxMemory(LibraryMemoryLimit());
    if (ReadHeaders(dec) && Start(dec)) ReadRows(dec);
  } else {
    Fail("the decoder could not be set up: %s", dec.LastMessage().c_str());
  }
  CleanUp(dec);
  if (!fTableError.empty()) throw EQVJpegException(fTableError);
  return fRows;
}

bool TJpegReader::ReadHeaders(TQVJpegDecompressor& dec) {
  if (Aborting()) return false;
  int32_t result = 0;
  if (fTableStream && fTableStream != &fStream && !preview) {
    // A tables-only datastream: the library keeps its tables for the image that follows.
    dec.SetupReadStream(*fTableStream, fProgress.Aborting);
    if (!dec.ReadHeader(false, result)) {
      fTableError = QVJpegMessageText(dec.Err().pub.msg_code);
      return false;
    }
  }
  dec.SetupReadStream(fStream, fProgress.Aborting);
  if (Aborting()) return false;
  bool ok = dec.SaveMarkers(JPEG_COM, 0xFFFF);
  for (int32_t m = 0; m < 16 && ok; ++m) ok = dec.SaveMarkers(JPEG_APP0 + m, 0xFFFF);
  if (!ok || !dec.ReadHeader(true, result)) {
    Fail("the header cannot be read: %s", dec.LastMessage().c_str());
    return false;
  }
  ApplyHeader(dec.Info());
  if (Aborting() || !ChooseColorSpace(dec.Info())) return false;

  j_decompress_ptr cinfo = dec.Info();
  if (fParams.JPEG_DCTMethod() <= ioJPEG_FLOAT) cinfo->dct_method = static_cast<J_DCT_METHOD>(fParams.JPEG_DCTMethod());
  fParams.SetColorMap({});
  fParams.SetJPEG_Progressive(cinfo->progressive_mode != FALSE);
  fParams.SetOriginalWidth(static_cast<int32_t>(cinfo->image_width));
  fParams.SetOriginalHeight(static_cast<int32_t>(cinfo->image_height));
  const int32_t scale = ScaleDenominator(fParams, cinfo->image_width, cinfo->image_height);
  cinfo->scale_num = 1;
  cinfo->scale_denom = static_cast<unsigned int>(scale);
  fParams.SetJPEG_Scale_Used(scale);
  if (preview) {
    fParams.SetWidth(static_cast<int32_t>(cinfo->image_width));
    fParams.SetHeight(static_cast<int32_t>(cinfo->image_height));
    return false;
  }
  return true;
}

// Resolution, marker segments, metadata and profile choice from the header.
void TJpegReader::ApplyHeader(j_decompress_ptr cinfo) {
  // Without a JFIF segment the library reports unit 0 and densities 1 x 1.
  switch (cinfo->density_unit) {
    case 0:
    case 1:
      fParams.SetDpiX(cinfo->X_density);
      fParams.SetDpiY(cinfo->Y_density);
      break;
    case 2:
      fParams.SetDpiX(static_cast<int32_t>(cinfo->X_density * 2.54));
      fParams.SetDpiY(static_cast<int32_t>(cinfo->Y_density * 2.54));
      break;
    default: break;
  }
  QVJpegCollectMarkers(cinfo, fParams);
  if (readMetaTags) fAdjustOrientation = QVJpegLoadMetaTags(fParams) && fParams.JPEG_EnableAdjustOrientation();

  const TIOParams& existing = fParams;
  const int32_t usage = QVGlobalSettings().EXIFInteroperabilityIndexUsage;
  if (existing.EXIF_InteropIndex() == "R03" && !existing.InputICCProfile() &&
      (usage == qviiApplyOnly || usage == qviiApplyAndReset))
    fParams.InputICCProfile()->Assign_AdobeRGB1998();
  fCMS = existing.InputICCProfile() != nullptr && QVGlobalSettings().EnableCMS;
}

bool TJpegReader::ChooseColorSpace(j_decompress_ptr cinfo) {
  fParams.SetImageCount(1);
  fParams.SetBitsPerSample(8);
  cinfo->out_color_space = cinfo->jpeg_color_space;
  switch (cinfo->jpeg_color_space) {
    case JCS_GRAYSCALE:
      fParams.SetJPEG_ColorSpace(ioJPEG_GRAYLEV);
      fParams.SetSamplesPerPixel(1);
      fKind = TRowKind::Gray;
      break;
    case JCS_RGB:
      // Components as stored (red, green, blue); the row loop swaps them unless raw.
      fParams.SetJPEG_ColorSpace(ioJPEG_RGB);
      fParams.SetSamplesPerPixel(3);
      fKind = TRowKind::RGB;
      fRGBStream = true;
      break;
    case JCS_YCbCr:
      fParams.SetJPEG_ColorSpace(ioJPEG_YCbCr);
      fParams.SetSamplesPerPixel(3);
      fKind = raw ? TRowKind::YCbCr : TRowKind::RGB;
      cinfo->out_color_space = raw ? JCS_YCbCr : JCS_EXT_BGR;
      break;
    case JCS_CMYK:
    case JCS_YCCK:
      fParams.SetJPEG_ColorSpace(cinfo->jpeg_color_space == JCS_CMYK ? ioJPEG_CMYK : ioJPEG_YCbCrK);
      fParams.SetSamplesPerPixel(4);
      cinfo->out_color_space = JCS_CMYK;
      fKind = TRowKind::CMYK;
      break;
    default:
      // Component counts other than 1, 3 and 4: no row could be delivered.
      Fail("%d components (colour space %d) cannot be delivered as rows; 1, 3 or 4 can", cinfo->num_components,
           static_cast<int>(cinfo->jpeg_color_space));
      return false;
  }
  return true;
}

bool TJpegReader::Start(TQVJpegDecompressor& dec) {
  j_decompress_ptr cinfo = dec.Info();
  // The size gate: a few header bytes may claim gigapixels, so nothing is allocated or
  // started before the output size is known to be within the engine's limit.
  if (!dec.CalcOutputDimensions()) {
    Fail("the output size cannot be computed: %s", dec.LastMessage().c_str());
    return false;
  }
  if (!QVImageSizeGate("JPEG", cinfo->output_width, cinfo->output_height)) {
    Fail("the image is %u x %u pixels; the limit is %lld pixels", static_cast<unsigned>(cinfo->output_width),
         static_cast<unsigned>(cinfo->output_height), static_cast<long long>(QVGlobalSettings().MaxImagePixels));
    return false;
  }
  if (!dec.StartDecompress()) {
    Fail("decoding cannot start: %s", dec.LastMessage().c_str());
    return false;
  }
  fStarted = true;
  if (Aborting()) return false;
  const int32_t width = static_cast<int32_t>(cinfo->output_width);
  const int32_t height = static_cast<int32_t>(cinfo->output_height);
  fParams.SetWidth(width);
  fParams.SetHeight(height);
  fScratch.reset(new (std::nothrow) uint8_t[4 * static_cast<size_t>(width)]);
  TQVPixelFormat format = qv24RGB;
  if (nativeFormat) format = fKind == TRowKind::Gray ? qv8g : fKind == TRowKind::CMYK ? qvCMYK : qv24RGB;
  if (!fScratch || !fBitmap.Allocate(width, height, format)) {
    Fail("no memory for a %d x %d image", width, height);
    return false;
  }
  return true;
}

void TJpegReader::ReadRows(TQVJpegDecompressor& dec) {
  j_decompress_ptr cinfo = dec.Info();
  const int32_t width = static_cast<int32_t>(cinfo->output_width);
  if (maxRows < 0) maxRows = fBitmap.Height();
  fProgress.per1 = 100.0 / cinfo->output_height;
  fProgress.val = 0;
  fLastPercent = -1;
  const bool grayDirect = fKind == TRowKind::Gray && fBitmap.PixelFormat() == qv8g;
  const bool rgbDirect = fKind == TRowKind::RGB && !fCMS;
  const bool direct = grayDirect || rgbDirect || fKind == TRowKind::YCbCr ||
                      (fKind == TRowKind::CMYK && fBitmap.PixelFormat() == qvCMYK);
  // One row per library call: a file-backed bitmap's row is valid only until the next ScanLine.
  while (cinfo->output_scanline < cinfo->output_height && fRows < maxRows && !Aborting()) {
    uint8_t* row = fBitmap.ScanLine(fRows);
    if (!row) break;
    JDIMENSION got = 0;
    if (!dec.ReadScanlines(direct ? row : fScratch.get(), got)) {
      Fail("row %d of %d: %s", fRows, static_cast<int>(cinfo->output_height), dec.LastMessage().c_str());
      break;
    }
    if (got == 0) break;  // cannot happen with a source that never suspends; never spin
    DeliverRow(row, width);
    fRows += static_cast<int32_t>(got);
    fProgress.val += static_cast<int32_t>(got);
    ReportProgress();
  }
  // A cancel has stopped the rows already and needs no reason.
  if (fRows < maxRows && !Aborting()) Fail("%d of the %d rows asked for were decoded", fRows, maxRows);
}

// Finishes a row the library wrote into `row` (direct kinds) or into the scratch row.
void TJpegReader::DeliverRow(uint8_t* row, int32_t width) {
  const TQVConvertColorFunction convert = QVConvertColorFunction();
  uint8_t* scratch = fScratch.get();
  switch (fKind) {
    case TRowKind::Gray:
      if (fBitmap.PixelFormat() != qv8g)
        for (int32_t x = 0; x < width; ++x) std::memset(row + 3 * x, scratch[x], 3);
      break;
    case TRowKind::RGB:
      if (fCMS) {
        convert(scratch, fRGBStream ? qvcmsRGB : qvcmsBGR, row, qvcmsBGR, width, &fParams);
      } else if (fRGBStream && !raw) {
        for (int32_t x = 0; x < width; ++x) std::swap(row[3 * x], row[3 * x + 2]);
      }
      break;
    case TRowKind::YCbCr: break;
    case TRowKind::CMYK:
      if (fBitmap.PixelFormat() == qvCMYK) {
        // Inverted on this path too, so a page decodes the same whatever the target format.
        if (invertCMYK) InvertBytes(row, 4 * static_cast<int64_t>(width));
      } else {
        if (invertCMYK) InvertBytes(scratch, 4 * static_cast<int64_t>(width));
        convert(scratch, qvcmsCMYK, row, qvcmsBGR, width, &fParams);
      }
      break;
  }
}

void TJpegReader::ReportProgress() {
  if (!fProgress.fOnProgress) return;
  const int32_t percent = static_cast<int32_t>(fProgress.val * fProgress.per1);
  if (percent == fLastPercent) return;
  fLastPercent = percent;
  fProgress.Report(percent);
}

void TJpegReader::CleanUp(TQVJpegDecompressor& dec) {
  const TIOParams& existing = fParams;
  const TQVICC* input = existing.InputICCProfile();
  if (freeICC && fCMS && input && input->IsTransforming()) {
    fParams.InputICCProfile()->FreeTransform();
    fParams.JPEG_MarkerList().DeleteMarkerInstances(kMarkerAPP2);
    if (QVGlobalSettings().EXIFInteroperabilityIndexUsage == qviiApplyAndReset) {
      fParams.SetEXIF_InteropIndex("");
      fParams.SetEXIF_InteropVersion("");
    }
  } else if (input) {
    fBitmap.ColorProfile().Assign(input);
  }
  if (!Aborting() && !preview && fStarted) {
    // Rows left unread because of maxRows are no failure of the load.
    dec.DisableAbortings();
    j_decompress_ptr cinfo = dec.Info();
    if (cinfo->output_scanline < cinfo->output_height)
      dec.AbortDecompress();
    else if (!dec.FinishDecompress())
      Fail("the end of the image cannot be read: %s", dec.LastMessage().c_str());
  }
  fScratch.reset();
  const jpeg_error_mgr& err = dec.Err().pub;
  if (err.num_warnings > 0) {
    fParams.SetJPEG_WarningTot(err.num_warnings);
    fParams.SetJPEG_WarningCode(err.msg_code);
  }
  if (fAdjustOrientation) QVJpegAdjustOrientation(fBitmap, fParams);
}

// The EXIF-thumbnail mode: the thumbnail if the file has one, else a reduced decode of the
// image. The passes go back to where the call started, which need not be position 0.
int32_t ReadExifThumbnail(TQVStream& stream, TQVStream* tableStream, TQVBitmap& bitmap, TIOParams& params,
                          TProgressRec& progress, const TReadArgs& args) {
  const int64_t start = stream.Position();
  params.SetEXIF_Bitmap(nullptr);
  // Cleared before the passes below, so they never come back here.
  params.SetJPEG_GetExifThumbnail(false);
  const int32_t width = params.Width(), height = params.Height();
  TQVJpegReadOptions pass = args;
  pass.Preview = true;
  pass.ReadMetaTags = true;
  pass.LoadICC = false;
  pass.MaxRows = -1;
  pass.NativeFormat = params.IsNativePixelFormat();
  ReadJpegStreamWith(stream, tableStream, bitmap, params, progress, pass);
  stream.Seek(start, soBeginning);
  params.SetJPEG_GetExifThumbnail(true);
  if (const TQVBitmap* thumbnail = params.EXIF_Bitmap(); thumbnail && !thumbnail->IsEmpty()) {
    // Assign only reads its source; it takes a mutable pointer for its access bookkeeping.
    bitmap.Assign(const_cast<TQVBitmap*>(thumbnail));
    return 0;
  }
  if (params.JPEG_Scale() == ioJPEG_FULLSIZE) {
    params.SetWidth(300);
    params.SetHeight(300);
    params.SetJPEG_Scale(ioJPEG_AUTOCALC);
    params.SetJPEG_GetExifThumbnail(false);
    pass.Preview = false;
    pass.NativeFormat = args.NativeFormat;
    ReadJpegStreamWith(stream, tableStream, bitmap, params, progress, pass);
    params.SetJPEG_Scale(ioJPEG_FULLSIZE);
    params.SetWidth(width);
    params.SetHeight(height);
    params.SetJPEG_GetExifThumbnail(true);
    return 0;
  }
  params.SetWidth(width);
  params.SetHeight(height);
  return TJpegReader(stream, tableStream, bitmap, params, progress, args).Run();
}

}  // namespace

int32_t ReadJpegStreamWith(TQVStream& stream, TQVStream* tableStream, TQVBitmap& bitmap, TIOParams& ioParams,
                           TProgressRec& progress, const TQVJpegReadOptions& options) {
  if (ioParams.JPEG_GetExifThumbnail()) return ReadExifThumbnail(stream, tableStream, bitmap, ioParams, progress, options);
  return TJpegReader(stream, tableStream, bitmap, ioParams, progress, options).Run();
}

int32_t ReadJpegStream(TQVStream& stream, TQVStream* tableStream, TQVBitmap& bitmap, TIOParams& ioParams,
                       TProgressRec& progress, bool preview, bool raw, bool readMetaTags, bool invertCMYK,
                       bool freeICC, bool loadICC, int32_t maxRows, bool nativeFormat) {
  return ReadJpegStreamWith(stream, tableStream, bitmap, ioParams, progress,
                            {preview, raw, readMetaTags, invertCMYK, freeICC, loadICC, maxRows, nativeFormat});
}

void QVJpegReadFunction(TQVStream& stream, TQVBitmap& bitmap, TIOParams& ioParams, TProgressRec& progress,
                        bool preview) {
  TQVJpegReadOptions options;
  options.Preview = preview;
  options.NativeFormat = ioParams.IsNativePixelFormat();
  ReadJpegStreamWith(stream, nullptr, bitmap, ioParams, progress, options);
}

}  // namespace quarvel
