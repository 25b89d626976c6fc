// TQVBitmap: the owned parameter record and Read/Write through the single-image controller.
#include "image/bitmap.h"

#if __has_include("io/io_params.h")
#include "io/io_params.h"
#define QV_HAVE_PARAMS 1
#endif

namespace quarvel {

void TQVBitmap::ParamsDeleter::operator()(TIOParams* p) const {
#ifdef QV_HAVE_PARAMS
  delete p;
#else
  (void)p;
#endif
}

void TQVBitmap::SetParamsEnabled(bool v) {
#ifdef QV_HAVE_PARAMS
  if (v && !fIOParams) fIOParams.reset(new TIOParams(this));
  if (!v) fIOParams.reset();
#else
  (void)v;
#endif
}

void TQVBitmap::AssignParamsFrom(TQVBitmap& source) {
#ifdef QV_HAVE_PARAMS
  if (fIOParams && source.fIOParams) fIOParams->Assign(*source.fIOParams);
#else
  (void)source;
#endif
}

// The single-image controller lands later; until then reading and writing report failure.
bool TQVBitmap::Read(const std::string& fileName, TIOParams*) {
  fFilename = fileName;
  return false;
}
bool TQVBitmap::Read(TQVStream&, int32_t, TIOParams*) { return false; }
bool TQVBitmap::Read(const uint8_t*, int64_t, int32_t, TIOParams*) { return false; }
bool TQVBitmap::Write(const std::string&, TIOParams*) { return false; }
bool TQVBitmap::Write(TQVStream&, int32_t, TIOParams*) { return false; }

}  // namespace quarvel
