// qvtool's own PAM writer: 8-bit samples, TUPLTYPE RGB, or RGB_ALPHA when the bitmap has an
// alpha channel. Small on purpose: it shows the decoded pixels to outside readers.
#pragma once
#include <string>

namespace quarvel {

class TQVBitmap;

// False when the file cannot be written or the bitmap is empty.
bool QVWritePAM(TQVBitmap& bitmap, const std::string& fileName);

}  // namespace quarvel
