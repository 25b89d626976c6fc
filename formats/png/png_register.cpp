// How the PNG codec plugs into the format registry: its reader and writer. Its content test
// is detection's own (IsPNGStream, io/detect.h); a PNG file holds one image.
#include "formats/png/pngfilt.h"
#include "io/file_types.h"
#include "io/registry.h"

namespace quarvel {

void QVRegisterPNG() {
  TQVCodecRegistration codec;
  codec.Reader = PNGReadFunction;
  codec.Writer = PNGWriteFunction;
  QVRegisterCodec(ioPNG, codec);
}

}  // namespace quarvel
