// The portable anymap formats (P1 to P6: bitmap, graymap and pixmap, plain and raw) and the
// wireless bitmap (WBMP type 0).
#pragma once
#include <cstdint>

namespace quarvel {

class TQVStream;
class TQVBitmap;
class TIOParams;
struct TProgressRec;

// The content test: a PNM header with positive width and height within the first 64 KiB.
// Never raises; the position is restored.
bool TryPXM(TQVStream& stream, int32_t tryingFormat);

// Reads one PNM image; with `preview` only the parameters. Failures set the abort flag and
// say why through the progress record.
void PXMReadStream(TQVStream& stream, TQVBitmap& bitmap, TIOParams& params, TProgressRec& progress, bool preview);
// Writes a P4, P5 or P6 image (by BitsPerSample, SamplesPerPixel and the pixel format).
// Never raises.
void PXMWriteStream(TQVStream& stream, TQVBitmap& bitmap, TIOParams& params, TProgressRec& progress);

void WBMPReadStream(TQVStream& stream, TQVBitmap& bitmap, TIOParams& params, TProgressRec& progress, bool preview);
// One bit per pixel, shrunk to fit 255 x 255 when larger. Never raises.
void WBMPWriteStream(TQVStream& stream, TQVBitmap& bitmap, TIOParams& params, TProgressRec& progress);

// Start-up: the PNM and WBMP registry entries get these functions.
void QVRegisterPNM();

}  // namespace quarvel
