// Pieces the GIF codec's source files share; not for other units.
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "image/pixel_types.h"

namespace quarvel {

class TQVStream;
class TQVBitmap;
class TQVMask;
class TIOParams;
struct TProgressRec;

namespace gif {

constexpr const char* kModule = "GIF";

// Lets a loop over the frames of one stream read each frame once: the block scan resumes
// after the previous frame's data and stops after the wanted one when the count is known.
struct TScan {
  int64_t ResumeAt = -1;  // absolute offset of the first block after frame ResumeIndex - 1
  int32_t ResumeIndex = 0;
  int32_t KnownCount = -1;
  int64_t EndOfWanted = -1;  // out: where the wanted frame's data ended
  bool EmptyFrame = false;   // out: the wanted frame has no pixels (the scan ended there)
};

void ReadFrame(TQVStream& fs, TQVBitmap* bitmap, int32_t& numi, TIOParams& params, TProgressRec& progress,
               bool preview, std::unique_ptr<TQVMask>& alpha, bool ignoreAlpha, TScan* scan);

// A frame ready for the file: its colour table (2^Bits entries, in memory order) and one
// index a pixel in display order.
struct TFrameData {
  int32_t Bits = 8;
  int32_t Width = 0, Height = 0;
  std::vector<TRGB> Table;
  std::vector<uint8_t> Indices;
  bool Alpha = false;
  bool FlagTransp = false;
  int32_t TranspIndex = 0;
  int32_t BackgroundIndex = 0;
};
// Checks sizes and position, chooses the bits per pixel and maps the pixels; false with the
// reason given through `progress`. `forInsert`: an image of more than two colours asked for
// at 1 bit is written at 8 bits instead of being reduced.
bool PrepareFrame(TQVBitmap& bitmap, TIOParams& params, bool forInsert, TFrameData& out, TProgressRec& progress);
// Graphic control extension, image descriptor (with a local table when `localTable`) and the
// LZW data with its terminator.
bool AppendFrame(std::vector<uint8_t>& out, const TFrameData& frame, TIOParams& params, bool localTable,
                 TProgressRec& progress);
void AppendTable(std::vector<uint8_t>& out, const std::vector<TRGB>& table);
inline void AppendLE16(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v & 0xFF));
  out.push_back(static_cast<uint8_t>((v >> 8) & 0xFF));
}

}  // namespace gif
}  // namespace quarvel
