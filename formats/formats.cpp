// The engine's start-up in one place, the composition root: the colour converter and the LZW
// hooks, then the format registry with one registration call per codec folder, then the
// controllers' hooks.
#include "formats/formats.h"

#include "formats/bmp/bmpfilt.h"
#include "formats/gif/giffilter.h"
#include "formats/jpeg/jpegfilt.h"
#include "formats/pcx/pcxfilt.h"
#include "formats/png/pngfilt.h"
#include "formats/pnm/pnmfilt.h"
#include "formats/tga/tgafilt.h"
#include "formats/tiff/tiff_lzw.h"
#include "formats/tiff/tiffilt.h"
#include "image/conversions.h"
#include "io/quarvel_io.h"
#include "io/quarvel_mio.h"
#include "io/registry.h"
#include "platform/settings.h"

namespace quarvel {

void QVRegisterFormats() {
  QVInitFileFormats();
  QVRegisterJPEG();
  QVRegisterTIFF();
  QVRegisterBMP();
  QVRegisterPNM();
  QVRegisterTGA();
  QVRegisterGIF();
  QVRegisterPCX();
  QVRegisterPNG();
  QVUpdateGIFStatus();
}

void QVRunEngineInitSteps() {
  QVGlobalSettings().ConvertColorFunction = QVDefaultConvertColorFunction;
  QVGlobalSettings().DefGIF_LZWDECOMPFUNC = GIFLZWDecompress;
  QVGlobalSettings().DefGIF_LZWCOMPFUNC = GIFLZWCompress;
  QVGlobalSettings().DefTIFF_LZWDECOMPFUNC = TIFFLZWDecompress;
  QVGlobalSettings().DefTIFF_LZWCOMPFUNC = TIFFLZWCompress;
  // The registry comes after the LZW hooks: the GIF entry's status follows them.
  QVRegisterFormats();
  QVSetIOParamsReader(QVReadParamsThroughController);
  QVRegisterMultiImageIO();
}

}  // namespace quarvel
