// TGA: uncompressed and run-length encoded, colour-mapped, true colour and gray,
// with the TGA 2.0 extension area and footer.
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

namespace quarvel {

class TQVStream;
class TQVBitmap;
class TQVMask;
class TIOParams;
struct TProgressRec;

// Reads the image at the stream's position; with `preview` only the parameters. A decoded
// alpha mask (32-bit pixels or map entries, unless `ignoreAlpha`) comes back in `alpha`, or
// nothing when every alpha is 0. Failures set the abort flag and say why.
void ReadTGAStream(TQVStream& stream, TQVBitmap& bitmap, TIOParams& params, TProgressRec& progress, bool preview,
                   std::unique_ptr<TQVMask>& alpha, bool ignoreAlpha);
// Writes `bitmap` (any pixel format) at 1 (as 8-bit gray), 4 (as 8-bit mapped), 8, 24 or
// 32 bits by BitsPerSample and SamplesPerPixel; 32 bits take alpha from `alpha`. Never raises.
void WriteTGAStream(TQVStream& stream, TQVBitmap& bitmap, TIOParams& params, TProgressRec& progress,
                    TQVMask* alpha);

// One row's run-length packets: `pixels` pixels of `bytesPerPixel` (1 or 3) bytes. Runs hold
// up to 128 pixels, raw packets up to 127.
std::vector<uint8_t> TGACompress(const uint8_t* row, int32_t pixels, int32_t bytesPerPixel);

// The registry's entry points (alpha through the bitmap's alpha channel).
void TGAReadFunction(TQVStream& stream, TQVBitmap& bitmap, TIOParams& params, TProgressRec& progress, bool preview);
void TGAWriteFunction(TQVStream& stream, TQVBitmap& bitmap, TIOParams& params, TProgressRec& progress);

void QVRegisterTGA();

}  // namespace quarvel
