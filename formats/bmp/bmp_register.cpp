// How the bitmap codec plugs into the format registry: the BMP reader and writer, the icon
// reader and writer, the cursor reader, the icon frame counter, and the icon and cursor page
// functions the multi-image controller loads (and saves icons) through. Detection of icons
// and cursors is detection's own; BMP's too.
#include <exception>
#include <memory>
#include <vector>

#include "formats/bmp/bmpfilt.h"
#include "image/bitmap.h"
#include "io/file_types.h"
#include "io/io_params.h"
#include "io/registry.h"
#include "platform/progress.h"

namespace quarvel {

namespace {

void AttachAlpha(TQVBitmap& bitmap, std::unique_ptr<TQVMask>& alpha) {
  if (alpha && !bitmap.IsEmpty()) bitmap.AlphaChannel()->CopyFromTQVMask(alpha.get());
}

void BMPRead(TQVStream& stream, TQVBitmap& bitmap, TIOParams& params, TProgressRec& progress, bool preview) {
  std::unique_ptr<TQVMask> alpha;
  QVGuarded(progress, "BMP", [&] {
    BMPReadStream(stream, &bitmap, 0, params, progress, preview, false, alpha, !params.BMP_HandleTransparency());
  });
  if (!preview) AttachAlpha(bitmap, alpha);
}

void BMPWrite(TQVStream& stream, TQVBitmap& bitmap, TIOParams& params, TProgressRec& progress) {
  QVGuarded(progress, "BMP", [&] { BMPWriteStream(stream, bitmap, params, progress, params.BMP_HandleTransparency()); });
}

void ICORead(TQVStream& stream, TQVBitmap& bitmap, TIOParams& params, TProgressRec& progress, bool preview) {
  std::unique_ptr<TQVMask> alpha;
  QVGuarded(progress, "ICO", [&] { ICOReadStream(stream, &bitmap, params, preview, progress, alpha, false, false); });
  if (!preview) AttachAlpha(bitmap, alpha);
}

void CURRead(TQVStream& stream, TQVBitmap& bitmap, TIOParams& params, TProgressRec& progress, bool preview) {
  std::unique_ptr<TQVMask> alpha;
  QVGuarded(progress, "CUR", [&] { CURReadStream(stream, &bitmap, params, preview, progress, alpha, false); });
  if (!preview) AttachAlpha(bitmap, alpha);
}

// The single-image save: qv24RGB unless one bit, the sizes up to the first without a width.
void ICOWrite(TQVStream& stream, TQVBitmap& bitmap, TIOParams& params, TProgressRec& progress) {
  QVGuarded(progress, "ICO", [&] {
    std::vector<TQVIconSize> sizes;
    std::vector<int32_t> bitCounts;
    for (int32_t i = 0; i < 16 && params.ICO_Sizes(i).Width >= 1; ++i) {
      sizes.push_back(params.ICO_Sizes(i));
      bitCounts.push_back(params.ICO_BitCount(i));
    }
    if (bitmap.PixelFormat() == qv1g || bitmap.PixelFormat() == qv24RGB) {
      ICOWriteStream(stream, bitmap, params, progress, sizes, bitCounts);
      return;
    }
    TQVBitmap copy(bitmap);
    copy.SetPixelFormat(qv24RGB);
    ICOWriteStream(stream, copy, params, progress, sizes, bitCounts);
  });
}

void ICOReadPage(TQVStream& stream, TQVBitmap* bitmap, TIOParams& params, TProgressRec& progress, bool preview, bool,
                 bool ignoreAlpha, int32_t& pageCount, std::unique_ptr<TQVMask>& alpha) {
  pageCount = _EnumICOImStream(stream);
  QVGuarded(progress, "ICO", [&] { ICOReadStream(stream, bitmap, params, preview, progress, alpha, ignoreAlpha, false); });
}

// A cursor's count comes from its first read.
void CURReadPage(TQVStream& stream, TQVBitmap* bitmap, TIOParams& params, TProgressRec& progress, bool preview, bool,
                 bool ignoreAlpha, int32_t& pageCount, std::unique_ptr<TQVMask>& alpha) {
  params.SetImageCount(0);
  QVGuarded(progress, "CUR", [&] { CURReadStream(stream, bitmap, params, preview, progress, alpha, ignoreAlpha); });
  pageCount = params.ImageCount();
}

int32_t ICOWritePageGuarded(TQVStream& stream, bool insert, TQVBitmap* bitmap, TIOParams& params,
                            TProgressRec& progress) {
  int32_t pages = 0;
  QVGuarded(progress, "ICO", [&] { pages = ICOWritePage(stream, insert, bitmap, params, progress); });
  return pages;
}

}  // namespace

void QVRegisterBMP() {
  TQVCodecRegistration bmp;
  bmp.Reader = BMPRead;
  bmp.Writer = BMPWrite;
  QVRegisterCodec(ioBMP, bmp);

  TQVCodecRegistration ico;
  ico.Reader = ICORead;
  ico.Writer = ICOWrite;
  ico.FrameCounter = _EnumICOImStream;
  ico.Pages.ReadPage = ICOReadPage;
  ico.Pages.WritePage = ICOWritePageGuarded;
  QVRegisterCodec(ioICO, ico);

  TQVCodecRegistration cur;
  cur.Reader = CURRead;
  cur.Pages.ReadPage = CURReadPage;
  QVRegisterCodec(ioCUR, cur);
}

}  // namespace quarvel
