// The engine's start-up order in one place: colour converter and LZW hooks, then the
// format registry. Units add their call here when they land.
#include "formats/jpeg/jpegfilt.h"
#include "formats/tiff/tiffilt.h"
#include "io/quarvel_io.h"
#include "io/quarvel_mio.h"
#include "io/registry.h"
#include "image/conversions.h"
#include "platform/settings.h"

namespace quarvel {

void QVRunEngineInitSteps() {
  QVGlobalSettings().ConvertColorFunction = QVDefaultConvertColorFunction;
  // The registry comes after the LZW hooks: the GIF entry's status follows them.
  QVInitFileFormats();
  QVRegisterJPEG();
  QVRegisterTIFF();
  QVUpdateGIFStatus();
  QVSetIOParamsReader(QVReadParamsThroughController);
  QVRegisterMultiImageIO();
}

}  // namespace quarvel
