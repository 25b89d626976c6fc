// How the TIFF codec plugs into the format registry: its reader and writer, the content tests
// at TIFF's place in the detection order (HD Photo, then TIFF), the page counter, and the
// page functions the controllers' page loop and page editing use.
#include <memory>

#include "formats/tiff/tiffilt.h"
#include "io/detect.h"
#include "io/file_types.h"
#include "io/registry.h"

namespace quarvel {

namespace {

// DNG files are TIFF-structured; they are left to the camera-raw test.
bool TIFFTry(TQVStream& stream, int32_t) { return IsTIFFStream(stream) && !IsDNGStream(stream); }
bool HDPTry(TQVStream& stream, int32_t) { return IsHDPStream(stream); }

void TIFFReadPage(TQVStream& stream, TQVBitmap* bitmap, TIOParams& params, TProgressRec& progress, bool preview,
                  bool translateBase, bool ignoreAlpha, int32_t& pageCount, std::unique_ptr<TQVMask>& alpha) {
  TTIFFReadOptions options;
  options.Preview = preview;
  options.TranslateBase = translateBase;
  options.IgnoreAlpha = ignoreAlpha;
  TIFFReadPageWith(bitmap, stream, pageCount, params, progress, alpha, options);
}

// Every page read walks the IFD chain to count the pages: one walk serves the whole loop.
std::shared_ptr<void> TIFFBeginPages(TQVStream& stream) { return std::make_shared<TQVTIFFChainCache>(stream); }

}  // namespace

void QVRegisterTIFF() {
  TQVCodecRegistration codec;
  codec.Reader = TIFFReadFunction;
  codec.Writer = TIFFWriteFunction;
  codec.ContentTest = TIFFTry;
  codec.FrameCounter = TIFFEnumImages;
  codec.Pages = TQVPageFunctions{TIFFReadPage, TIFFWriteStream, TIFFDeleteImStream, TIFFBeginPages, true};
  QVRegisterCodec(ioTIFF, codec);
  // HD Photo has no entry (nothing here decodes it), only its place in the detection order.
  QVSetContentTest(ioHDP, HDPTry);
}

}  // namespace quarvel
