// Pixel formats, pixel records and the small enumerations shared by the image model.
#pragma once
#include <cstdint>
#include <initializer_list>

#include "platform/export.h"

namespace quarvel {

// Each value indexes PIXELFORMAT2BITCOUNT and PIXELFORMAT2CHANNELCOUNT, so both tables must follow
// this order.
enum TQVPixelFormat : uint8_t {
  qvnull = 0,
  qv1g = 1,
  qv8p = 2,
  qv8g = 3,
  qv16g = 4,
  qv24RGB = 5,
  qv32f = 6,
  qvCMYK = 7,
  qv48RGB = 8,
  qvCIELab = 9,
  qv32RGB = 10,
};
constexpr int kQVPixelFormatCount = 11;

// Bits and channels per pixel for each format. For example, qv48RGB takes 48 bits over 3 channels
// (16 bits each), and qvCIELab takes 24 bits over 3 channels.
constexpr int32_t PIXELFORMAT2BITCOUNT[kQVPixelFormatCount] = {0, 1, 8, 8, 16, 24, 32, 32, 48, 24, 32};
constexpr int32_t PIXELFORMAT2CHANNELCOUNT[kQVPixelFormatCount] = {0, 1, 1, 1, 1, 3, 1, 4, 3, 3, 4};

QUARVEL_EXPORT const char* QVPixelFormatName(TQVPixelFormat f);

// One bit per format in a 16-bit mask, where bit f stands for format f.
class QUARVEL_EXPORT TQVPixelFormatSet {
 public:
  constexpr TQVPixelFormatSet() = default;
  constexpr TQVPixelFormatSet(std::initializer_list<TQVPixelFormat> formats) {
    for (auto f : formats) fBits |= static_cast<uint16_t>(1u << f);
  }
  // Values at or past kQVPixelFormatCount count as absent, so the shift never runs past the mask.
  constexpr bool Contains(TQVPixelFormat f) const { return f < kQVPixelFormatCount && (fBits >> f) & 1u; }
  constexpr bool IsEmpty() const { return fBits == 0; }
  constexpr void Include(TQVPixelFormat f) { fBits |= static_cast<uint16_t>(1u << f); }

 private:
  uint16_t fBits = 0;
};

#pragma pack(push, 1)
// Blue comes first in memory. Packing to one byte keeps each record the size of its pixel in a
// scan line, which the static_assert below checks.
struct TRGB {
  uint8_t b, g, r;
  friend bool operator==(const TRGB&, const TRGB&) = default;
};
struct TRGBA {
  uint8_t b, g, r, a;
  friend bool operator==(const TRGBA&, const TRGBA&) = default;
};
// Unlike TRGB, red comes first here, with 16 bits per channel.
struct TRGB48 {
  uint16_t r, g, b;
  friend bool operator==(const TRGB48&, const TRGB48&) = default;
};
// Stored inverted: 255 means no ink.
struct TCMYK {
  uint8_t c, m, y, k;
  friend bool operator==(const TCMYK&, const TCMYK&) = default;
};
struct TCIELab {
  uint8_t l;  // L* x 2.55
  int8_t a, b;
  friend bool operator==(const TCIELab&, const TCIELab&) = default;
};
#pragma pack(pop)
static_assert(sizeof(TRGB) == 3 && sizeof(TRGBA) == 4 && sizeof(TRGB48) == 6 && sizeof(TCMYK) == 4 &&
              sizeof(TCIELab) == 3);

// Platform colour value 0x00BBGGRR.
using TColor = uint32_t;
// Takes the channels from the bytes of 0x00BBGGRR. For example, 0x00FF8000 gives b=0xFF, g=0x80
// and r=0x00.
constexpr TRGB TColor2TRGB(TColor c) {
  return TRGB{static_cast<uint8_t>(c >> 16), static_cast<uint8_t>(c >> 8), static_cast<uint8_t>(c)};
}
// Inverse of TColor2TRGB: r goes to the low byte and b to bits 16 to 23.
constexpr TColor TRGB2TColor(TRGB c) { return static_cast<TColor>(c.r) | (c.g << 8) | (c.b << 16); }

enum TQVLocation : uint8_t { qvMemory = 0, qvFile = 1, qvTBitmap = 2 };
enum TQVBitmapOrigin : uint8_t { qvboBOTTOMLEFT = 0, qvboTOPLEFT = 1 };
enum TQVMemoryAllocator : uint8_t { qvmaVCL = 0, qvmaSystem = 1, qvmaAuto = 2 };
enum TQVDitherMethod : uint8_t { qvOrdered = 0, qvThreshold = 1 };
enum TQVHAlign : uint8_t { qvhLeft = 0, qvhCenter = 1, qvhRight = 2 };
enum TQVVAlign : uint8_t { qvvTop = 0, qvvCenter = 1, qvvBottom = 2 };

// A set of qvdRead (bit 0) and qvdWrite (bit 1).
using TQVDataAccess = uint8_t;
// Flags are combined with |, and qvdReadWrite has both bits set.
constexpr TQVDataAccess qvdRead = 1;
constexpr TQVDataAccess qvdWrite = 2;
constexpr TQVDataAccess qvdReadWrite = qvdRead | qvdWrite;

// Bit of pixel x within its byte, most significant first.
constexpr uint8_t qvbitmask1[8] = {0x80, 0x40, 0x20, 0x10, 0x08, 0x04, 0x02, 0x01};

}  // namespace quarvel
