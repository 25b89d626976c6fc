// How the JPEG codec plugs into the format registry: its reader, writer and metadata
// injector. Its content test is detection's own (JpegTryStream, io/detect.h), tried last; a
// JPEG file holds one image, so it needs no frame counter or page functions.
#include "formats/jpeg/jpegfilt.h"
#include "io/file_types.h"
#include "io/io_params.h"
#include "io/registry.h"

namespace quarvel {

namespace {
bool InjectJpeg(TQVStream& input, TQVStream& output, const TIOParams& params, TQVMetaBlock block,
                TProgressRec& progress, std::string* why) {
  return block == qvmbIPTC ? QVJpegInjectIPTC(input, output, params.IPTC_Info(), progress, why)
                           : QVJpegInjectEXIF(input, output, params, progress, why);
}
}  // namespace

void QVRegisterJPEG() {
  TQVCodecRegistration codec;
  codec.Reader = QVJpegReadFunction;
  codec.Writer = WriteJpegStream;
  codec.Inject = InjectJpeg;
  QVRegisterCodec(ioJPEG, codec);
}

}  // namespace quarvel
