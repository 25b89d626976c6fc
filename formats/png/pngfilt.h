// PNG: every colour type and bit depth read through libpng (transparency, interlace, the
// background colour, text), and written as gray, palette, RGB or RGB with alpha.
#pragma once

namespace quarvel {

class TQVStream;
class TQVBitmap;
class TQVMask;
class TIOParams;
struct TProgressRec;

// Reads the image at the stream's position; with `preview` only the parameters. Alpha (from
// an alpha sample or tRNS) goes into the bitmap's alpha channel. Failures set the abort flag
// and say why (libpng's message); the bitmap keeps the rows read so far.
void ReadPNGStream(TQVStream& stream, TQVBitmap& bitmap, TIOParams& params, TProgressRec& progress, bool preview);
// Writes `bitmap` by params' SamplesPerPixel and BitsPerSample; transparency comes from
// `alphaChannel` (null or Full: none). A library error raises EQVException after clean-up;
// a short write sets the abort flag.
void WritePNGStream(TQVStream& stream, TQVBitmap& bitmap, TIOParams& params, TProgressRec& progress,
                    TQVMask* alphaChannel);

// The registry's entry points: alpha through the bitmap's alpha channel; the writer never
// raises (a library error becomes the save's failure).
void PNGReadFunction(TQVStream& stream, TQVBitmap& bitmap, TIOParams& params, TProgressRec& progress, bool preview);
void PNGWriteFunction(TQVStream& stream, TQVBitmap& bitmap, TIOParams& params, TProgressRec& progress);

void QVRegisterPNG();

}  // namespace quarvel
