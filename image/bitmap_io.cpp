// TQVBitmap: the owned parameter record and Read/Write through the single-image controller.
#include "image/bitmap.h"
#include "io/io_params.h"
#include "io/quarvel_io.h"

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

namespace {

// A controller on the bitmap with the caller's parameters, else the bitmap's own.
void PrepareController(TQuarvelIO& io, TQVBitmap& bitmap, TIOParams* ioParams) {
  if (ioParams) io.IOParams().Assign(*ioParams);
  else if (bitmap.Params()) io.IOParams().Assign(*bitmap.Params());
}

// A read hands back what the reader found, from the record the codec filled.
bool FinishRead(TQuarvelIO& io, TQVBitmap& bitmap, TIOParams* ioParams) {
  if (ioParams) ioParams->Assign(io.IOParams());
  if (bitmap.Params()) bitmap.Params()->Assign(io.IOParams());
  return !io.Aborting();
}

}  // namespace

bool TQVBitmap::Read(const std::string& fileName, TIOParams* ioParams) {
  TQuarvelIO io(this);
  PrepareController(io, *this, ioParams);
  io.LoadFromFile(fileName, true);
  fFilename = fileName;
  return FinishRead(io, *this, ioParams);
}

bool TQVBitmap::Read(TQVStream& stream, int32_t fileType, TIOParams* ioParams) {
  TQuarvelIO io(this);
  PrepareController(io, *this, ioParams);
  io.LoadFromStream(stream, fileType);
  return FinishRead(io, *this, ioParams);
}

bool TQVBitmap::Read(const uint8_t* buffer, int64_t bufferSize, int32_t fileType, TIOParams* ioParams) {
  TQuarvelIO io(this);
  PrepareController(io, *this, ioParams);
  io.LoadFromBuffer(buffer, bufferSize, fileType);
  return FinishRead(io, *this, ioParams);
}

bool TQVBitmap::Write(const std::string& fileName, TIOParams* ioParams) {
  TQuarvelIO io(this);
  PrepareController(io, *this, ioParams);
  if (!ioParams && !fIOParams) {
    // No record to write with: the sample layout follows the pixel format.
    int32_t bitsPerSample = 0, samplesPerPixel = 0;
    QVPixelFormatToBPSAndSPP(fPixelFormat, bitsPerSample, samplesPerPixel);
    io.IOParams().SetBitsPerSample(bitsPerSample);
    io.IOParams().SetSamplesPerPixel(samplesPerPixel);
    if (fPixelFormat == qv8g) io.IOParams().SetJPEG_ColorSpace(ioJPEG_GRAYLEV);
  }
  io.SaveToFile(fileName, -1);
  fFilename = fileName;
  return !io.Aborting();
}

bool TQVBitmap::Write(TQVStream& stream, int32_t fileType, TIOParams* ioParams) {
  TQuarvelIO io(this);
  PrepareController(io, *this, ioParams);
  io.SaveToStream(stream, fileType);
  return !io.Aborting();
}

}  // namespace quarvel
