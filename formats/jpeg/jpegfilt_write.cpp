// Encoding a bitmap as a JPEG stream (WriteJpegStream).
#include <algorithm>
#include <memory>
#include <new>
#include <string>

#include "formats/jpeg/jpegfilt.h"
#include "formats/jpeg/jpegfilt_internal.h"
#include "image/bitmap.h"
#include "image/conversions.h"
#include "io/io_params.h"
#include "platform/progress.h"
#include "platform/settings.h"

namespace quarvel {

namespace {

// Adobe APP14 marker code; WriteMarkers skips list entries of this type.
constexpr uint8_t kMarkerAPP14 = 0xEE;
constexpr TColor kWhite = 0xFFFFFF;

// Puts the bitmap's saved state (with its alpha channel) back on every way out.
class TAlphaStateGuard {
 public:
  // Nothing is saved yet: only Save arms the restore, so a bitmap without alpha is left untouched.
  explicit TAlphaStateGuard(TQVBitmap& bitmap) : fBitmap(bitmap) {}
  // Runs on every return and on the exceptions thrown from WriteJpegStreamWith, so the caller's
  // bitmap gets its alpha back even when encoding fails.
  ~TAlphaStateGuard() {
    if (!fSaved) return;
    try {
      fBitmap.RestoreState();
    } catch (...) {
      // A state move does not fail; a destructor could not report it anyway.
    }
  }
  void Save() {
    fBitmap.SaveState();
    fSaved = true;
  }

 private:
  TQVBitmap& fBitmap;
  bool fSaved = false;
};

// A JFIF density field holds 1..65535; larger values are clamped rather than wrapped.
UINT16 Density(int32_t dpi, int32_t fallback) {
  // A zero dpi takes the fallback, then the result is held to 1..65535; for example 0 with
  // fallback 96 gives 96, 70000 gives 65535 and -5 gives 1.
  return static_cast<UINT16>(std::clamp(dpi == 0 ? fallback : dpi, 1, 65535));
}

class TJpegWriter {
 public:
  TJpegWriter(TQVStream& stream, TIOParams& params, TProgressRec& progress, const TQVJpegWriteOptions& options)
      : fStream(stream), fParams(params), fProgress(progress), fOptions(options) {}

  // Encodes `work` (qv24RGB). Returns the text of a library error, or "" when there was none.
  std::string Encode(TQVBitmap& work);

 private:
  bool Aborting() const { return fProgress.IsAborting(); }
  bool Configure(TQVJpegCompressor& comp, int32_t width, int32_t height);
  bool WriteMarkers(TQVJpegCompressor& comp);
  bool WriteRows(TQVJpegCompressor& comp, TQVBitmap& work);

  TQVStream& fStream;
  TIOParams& fParams;
  TProgressRec& fProgress;
  const TQVJpegWriteOptions& fOptions;
  // Set by Configure and read by WriteRows, so Configure must run first; Encode's && chain keeps
  // that order.
  bool fCMYK = false;
};

std::string TJpegWriter::Encode(TQVBitmap& work) {
  // The compressor is given the progress record's abort and failure hooks.
  TQVJpegCompressor comp(fProgress.Aborting, fProgress.Failure);
  bool ok = comp.CreateCompress();
  if (ok) {
    comp.SetupWriteStream(fStream, fProgress.Aborting);
    // The && chain stops at the first step that fails.
    if (!Aborting()) ok = Configure(comp, work.Width(), work.Height()) && WriteMarkers(comp) && WriteRows(comp, work);
  }
  // The pending buffer and EOI are written only for a complete image.
  if (ok && !Aborting()) ok = comp.FinishCompress();
  // A failed step leaves its library message code in the error manager, and that code is turned
  // into text here.
  return ok ? std::string() : QVJpegMessageText(comp.Err().pub.msg_code);
}

bool TJpegWriter::Configure(TQVJpegCompressor& comp, int32_t width, int32_t height) {
  j_compress_ptr cinfo = comp.Info();
  cinfo->image_width = static_cast<JDIMENSION>(width);
  cinfo->image_height = static_cast<JDIMENSION>(height);
  // The library reads our rows in blue-green-red order itself (JCS_EXT_BGR), so gray, YCbCr
  // and RGB streams take the bitmap's rows as they are.
  J_COLOR_SPACE jpegColorSpace = JCS_RGB;
  switch (fParams.JPEG_ColorSpace()) {
    case ioJPEG_GRAYLEV: jpegColorSpace = JCS_GRAYSCALE; break;
    case ioJPEG_YCbCr: jpegColorSpace = JCS_YCbCr; break;
    case ioJPEG_CMYK: jpegColorSpace = JCS_CMYK; break;
    case ioJPEG_YCbCrK: jpegColorSpace = JCS_YCCK; break;
    default: break;
  }
  // Only these two stream spaces take 4-component input: WriteRows turns each BGR row into CMYK
  // for them.
  fCMYK = jpegColorSpace == JCS_CMYK || jpegColorSpace == JCS_YCCK;
  cinfo->input_components = fCMYK ? 4 : 3;
  cinfo->in_color_space = fCMYK ? JCS_CMYK : JCS_EXT_BGR;
  // SetDefaults reads in_color_space, so the input fields above must be set before it.
  if (!comp.SetDefaults() || !comp.SetColorSpace(jpegColorSpace)) return false;

  const TQVQuarvelGlobalSettings& settings = QVGlobalSettings();
  // Set after SetDefaults, which resets the density fields; unit 1 means dots per inch in JFIF.
  cinfo->density_unit = 1;
  cinfo->X_density = Density(fParams.DpiX(), settings.DefaultDPIX);
  cinfo->Y_density = Density(fParams.DpiY(), settings.DefaultDPIY);
  // Larger values leave the method that SetDefaults chose.
  if (fParams.JPEG_DCTMethod() <= ioJPEG_FLOAT) cinfo->dct_method = static_cast<J_DCT_METHOD>(fParams.JPEG_DCTMethod());
  cinfo->optimize_coding = fParams.JPEG_OptimalHuffman() ? TRUE : FALSE;
  cinfo->smoothing_factor = fParams.JPEG_Smooth();
  if (!comp.SetQuality(fParams.JPEG_Quality(), true)) return false;
  // After the colour space, which resets the sampling factors.
  if (jpegColorSpace == JCS_YCbCr) {
    // For example ioJPEG_MEDIUM gives 2x1 (luma halves chroma horizontally only), ioJPEG_NONE
    // gives 1x1 (full chroma), anything else 2x2.
    int32_t h = 2, v = 2;  // the library's default
    switch (fParams.JPEG_CromaSubsampling()) {
      case ioJPEG_MEDIUM: v = 1; break;
      case ioJPEG_NONE: h = v = 1; break;
      default: break;
    }
    cinfo->comp_info[0].h_samp_factor = h;
    cinfo->comp_info[0].v_samp_factor = v;
    // Cb and Cr stay at 1x1, so the luma factors alone set the ratio.
    for (int32_t c = 1; c < 3; ++c) cinfo->comp_info[c].h_samp_factor = cinfo->comp_info[c].v_samp_factor = 1;
  }
  // A JFIF header is forced on for plain CMYK.
  if (jpegColorSpace == JCS_CMYK) cinfo->write_JFIF_header = TRUE;
  // The scan script is set last, after every setting it depends on, and before StartCompress.
  if (fParams.JPEG_Progressive() && !comp.SimpleProgression()) return false;
  return comp.StartCompress(true);
}

// Runs after StartCompress and before the first scanline, the only window in which markers can be
// written.
bool TJpegWriter::WriteMarkers(TQVJpegCompressor& comp) {
  const TQVMarkerList& list = fParams.JPEG_MarkerList();
  for (int32_t i = 0; i < list.Count(); ++i) {
    // The library writes the Adobe segment itself when the colour space needs one.
    if (list.MarkerType(i) == kMarkerAPP14) continue;
    if (!comp.WriteMarker(list.MarkerType(i), list.MarkerData(i), static_cast<uint32_t>(list.MarkerSize(i))))
      return false;
  }
  return true;
}

bool TJpegWriter::WriteRows(TQVJpegCompressor& comp, TQVBitmap& work) {
  j_compress_ptr cinfo = comp.Info();
  const int32_t width = work.Width();
  std::unique_ptr<uint8_t[]> scratch;
  if (fCMYK) {
    // Four bytes per pixel; nothrow so a huge width is reported rather than thrown.
    scratch.reset(new (std::nothrow) uint8_t[4 * static_cast<size_t>(width)]);
    if (!scratch) {
      fProgress.Fail("JPEG", "no memory for a CMYK row of %d pixels", width);
      // Returning true keeps ok set, so Encode returns no library text; the failure is carried by
      // the progress record.
      return true;
    }
  }
  const TQVConvertColorFunction convert = QVConvertColorFunction();
  // Percent per row; for example a 400-row image gives 0.25, so 200 written rows report 50.
  fProgress.per1 = 100.0 / cinfo->image_height;
  fProgress.val = 0;
  int32_t lastPercent = -1;
  int32_t written = 0;
  while (cinfo->next_scanline < cinfo->image_height) {
    // Rows are fetched by the count the encoder accepted, not by next_scanline.
    uint8_t* row = work.ScanLine(written);
    if (!row) {
      fProgress.Fail("JPEG", "row %d of the %d-row image could not be mapped", written, work.Height());
      break;
    }
    if (fCMYK) {
      convert(row, qvcmsBGR, scratch.get(), qvcmsCMYK, width, nullptr);
      if (fOptions.CMYKZeroIsNoInk)
        for (int64_t i = 0; i < 4 * static_cast<int64_t>(width); ++i) scratch[i] = static_cast<uint8_t>(255 - scratch[i]);
      row = scratch.get();
    }
    JDIMENSION accepted = 0;
    if (!comp.WriteScanlines(row, accepted)) return false;
    if (accepted == 0) {  // cannot happen with a destination that never suspends; never spin
      fProgress.Fail("JPEG", "the encoder took no row at row %d of %d", written, work.Height());
      break;
    }
    written += static_cast<int32_t>(accepted);
    fProgress.val += static_cast<int32_t>(accepted);
    if (fProgress.fOnProgress) {
      const int32_t percent = static_cast<int32_t>(fProgress.val * fProgress.per1);
      // A report goes out only when the whole percent changes, at most about 101 times.
      if (percent != lastPercent) {
        lastPercent = percent;
        fProgress.Report(percent);
      }
    }
    // On abort the loop ends with true; Encode then skips FinishCompress.
    if (Aborting()) break;
  }
  return true;
}

}  // namespace

void WriteJpegStreamWith(TQVStream& stream, TQVBitmap& bitmap, TIOParams& ioParams, TProgressRec& progress,
                         const TQVJpegWriteOptions& options) {
  // Refused before the bitmap is touched, so no state is saved or changed.
  if (bitmap.Width() == 0 || bitmap.Height() == 0) {
    progress.Fail("JPEG", "an image of %d x %d pixels cannot be written", bitmap.Width(), bitmap.Height());
    return;
  }
  // Built before any change, so every later return or throw restores the state.
  TAlphaStateGuard alphaState(bitmap);
  if (bitmap.HasAlphaChannel()) {
    alphaState.Save();
    // The alpha is removed, with white passed as the colour, on the caller's bitmap itself; the
    // guard brings the saved state back.
    bitmap.RemoveAlphaChannel(true, kWhite);
  }
  std::unique_ptr<TQVBitmap> copy;
  TQVBitmap* work = &bitmap;
  // Other formats are converted in a copy, leaving the caller's pixel format as it was.
  if (bitmap.PixelFormat() != qv24RGB) {
    copy = std::make_unique<TQVBitmap>();
    copy->Assign(&bitmap);
    copy->SetPixelFormat(qv24RGB);
    // Both an empty result and a format that did not change count as a failed conversion.
    if (copy->IsEmpty() || copy->PixelFormat() != qv24RGB) {
      progress.Fail("JPEG", "the %d x %d image (pixel format %d) could not be converted to 24-bit RGB for writing",
                    bitmap.Width(), bitmap.Height(), static_cast<int>(bitmap.PixelFormat()));
      return;
    }
    work = copy.get();
  }
  if (progress.IsAborting()) return;
  // Before the compressor starts, so a list that cannot be written leaves nothing behind.
  if (const std::string why = QVJpegPrepareMarkersForWrite(ioParams); !why.empty()) {
    progress.Fail("JPEG", "%s", why.c_str());
    // The failure is both recorded in progress and thrown.
    throw EQVJpegException(why);
  }
  // A temporary writer: its references to the arguments live only for this call.
  const std::string error = TJpegWriter(stream, ioParams, progress, options).Encode(*work);
  if (!error.empty()) {
    progress.Fail("JPEG", "%s", error.c_str());
    throw EQVJpegException(error);
  }
}

void WriteJpegStream(TQVStream& stream, TQVBitmap& bitmap, TIOParams& ioParams, TProgressRec& progress) {
  // Default options, so CMYKZeroIsNoInk takes its default value.
  WriteJpegStreamWith(stream, bitmap, ioParams, progress, TQVJpegWriteOptions{});
}

}  // namespace quarvel
