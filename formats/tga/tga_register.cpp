// How the TGA codec plugs into the format registry: its reader and writer (alpha through the
// bitmap's alpha channel). Its content test is detection's own (TryTGA, io/detect.h); a TGA
// file holds one image.
#include "formats/tga/tgafilt.h"
#include "io/file_types.h"
#include "io/registry.h"

namespace quarvel {

void QVRegisterTGA() {
  TQVCodecRegistration codec;
  codec.Reader = TGAReadFunction;
  codec.Writer = TGAWriteFunction;
  QVRegisterCodec(ioTGA, codec);
}

}  // namespace quarvel
