// How the JPEG codec plugs into the format registry: its reader and writer. Its content test
// is detection's own (JpegTryStream, io/detect.h), tried last; a JPEG file holds one image,
// so it needs no frame counter or page functions.
#include "formats/jpeg/jpegfilt.h"
#include "io/file_types.h"
#include "io/registry.h"

namespace quarvel {

void QVRegisterJPEG() {
  TQVCodecRegistration codec;
  codec.Reader = QVJpegReadFunction;
  codec.Writer = WriteJpegStream;
  QVRegisterCodec(ioJPEG, codec);
}

}  // namespace quarvel
