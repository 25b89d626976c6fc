// TQVBitmap: the owned parameter record and Read/Write through the single-image controller.
#include "image/bitmap.h"
#include "io/io_params.h"

namespace quarvel {

// Out of line so that users of the bitmap header need not see the whole parameter record.
void TQVBitmap::ParamsDeleter::operator()(TIOParams* p) const { delete p; }

void TQVBitmap::SetParamsEnabled(bool v) {
  if (v && !fIOParams) fIOParams.reset(new TIOParams(this));
  if (!v) fIOParams.reset();
}

void TQVBitmap::AssignParamsFrom(TQVBitmap& source) {
  if (fIOParams && source.fIOParams) fIOParams->Assign(*source.fIOParams);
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
