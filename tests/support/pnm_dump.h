// Test-only writer of P5/P6 files, so outside readers can check our pixels.
#pragma once
#include <string>

namespace quarvel {
class TQVBitmap;
}

namespace quarvel::test {

// qv8g -> P5; every other format -> P6 through Pixels (top row first, R G B order).
bool DumpPNM(quarvel::TQVBitmap& bitmap, const std::string& fileName);

}  // namespace quarvel::test
