// How the PCX codec plugs into the format registry: the PCX reader and writer, and for DCX
// the reader, the page inserter as writer, the page counter and the page functions the
// multi-image controller loads and saves through. Detection of both is detection's own.
#include <exception>
#include <memory>

#include "formats/pcx/pcxfilt.h"
#include "image/bitmap.h"
#include "io/detect.h"
#include "io/file_types.h"
#include "io/io_params.h"
#include "io/registry.h"
#include "platform/progress.h"
#include "platform/stream.h"

namespace quarvel {

namespace {

// A PCX is everything from the position on.
void PCXRead(TQVStream& stream, TQVBitmap& bitmap, TIOParams& params, TProgressRec& progress, bool preview) {
  QVGuarded(progress, "PCX", [&] {
    ReadPcxStream(stream, &bitmap, params, stream.Size() - stream.Position(), progress, preview);
  });
}

void PCXWrite(TQVStream& stream, TQVBitmap& bitmap, TIOParams& params, TProgressRec& progress) {
  QVGuarded(progress, "PCX", [&] { WritePcxStream(stream, bitmap, params, progress); });
}

void DCXRead(TQVStream& stream, TQVBitmap& bitmap, TIOParams& params, TProgressRec& progress, bool preview) {
  QVGuarded(progress, "DCX", [&] { QVDCXReadStream(stream, &bitmap, params, progress, preview); });
}

void DCXWrite(TQVStream& stream, TQVBitmap& bitmap, TIOParams& params, TProgressRec& progress) {
  QVGuarded(progress, "DCX", [&] { QVDCXInsertStream(stream, bitmap, params, progress); });
}

void DCXReadPage(TQVStream& stream, TQVBitmap* bitmap, TIOParams& params, TProgressRec& progress, bool preview, bool,
                 bool, int32_t& pageCount, std::unique_ptr<TQVMask>&) {
  pageCount = QVDCXCountStream(stream);
  QVGuarded(progress, "DCX", [&] { QVDCXReadStream(stream, bitmap, params, progress, preview); });
}

// A new file (insert false) starts from an empty DCX at the position: what followed goes.
// An insert position outside the file appends, as the page functions promise.
int32_t DCXWritePage(TQVStream& stream, bool insert, TQVBitmap* bitmap, TIOParams& params, TProgressRec& progress) {
  int32_t pages = 0;
  QVGuarded(progress, "DCX", [&] {
    if (!bitmap) {
      progress.Fail("DCX", "no image to write");
      return;
    }
    if (!insert && stream.Size() > stream.Position()) stream.SetSize(stream.Position());
    TIOParams placed;
    placed.Assign(params);
    const int32_t count = insert ? QVDCXCountStream(stream) : 0;
    if (placed.DCX_ImageIndex() < 0 || placed.DCX_ImageIndex() > count) placed.SetDCX_ImageIndex(count);
    pages = QVDCXInsertStream(stream, *bitmap, placed, progress);
  });
  return pages;
}

}  // namespace

void QVRegisterPCX() {
  TQVCodecRegistration pcx;
  pcx.Reader = PCXRead;
  pcx.Writer = PCXWrite;
  QVRegisterCodec(ioPCX, pcx);

  TQVCodecRegistration dcx;
  dcx.Reader = DCXRead;
  dcx.Writer = DCXWrite;
  dcx.FrameCounter = QVDCXCountStream;
  dcx.Pages.ReadPage = DCXReadPage;
  dcx.Pages.WritePage = DCXWritePage;
  QVRegisterCodec(ioDCX, dcx);
}

}  // namespace quarvel
