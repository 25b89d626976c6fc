#include "formats/tiff/tiffilt_exif.h"

namespace quarvel {

// The EXIF directories are not parsed or built yet: no block is produced and none is read.
bool SaveEXIFToStandardBuffer(const TIOParams&, std::vector<uint8_t>& buffer, bool) {
  buffer.clear();
  return false;
}

bool LoadEXIFFromStandardBuffer(const uint8_t*, int64_t, TIOParams&) { return false; }

}  // namespace quarvel
