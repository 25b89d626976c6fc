// qvtool's own PAM writer: 8-bit samples, TUPLTYPE RGB, or RGB_ALPHA when the bitmap has an
// alpha channel. Small on purpose: it shows the decoded pixels to outside readers.
#pragma once
#include <string>

namespace quarvel {

class TQVBitmap;

// False when the file cannot be written or the bitmap is empty, with the reason in `why`.
// An existing file is replaced only by a whole new one.
bool QVWritePAM(TQVBitmap& bitmap, const std::string& fileName, std::string* why = nullptr);

}  // namespace quarvel
