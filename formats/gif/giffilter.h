// The GIF codec: one frame read into a bitmap, a bitmap written as a one-frame GIF, frames
// inserted into and deleted from existing GIFs, the looping extension, the composition of an
// animation's frames on its logical screen, and the default LZW routines behind the engine's
// GIF hooks.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quarvel {

class TQVStream;
class TQVBitmap;
class TQVMask;
class TIOParams;
struct TProgressRec;

// ---- LZW (the defaults of QVGlobalSettings().DefGIF_LZWDECOMPFUNC / DefGIF_LZWCOMPFUNC) ----

// Decodes the minimum-code-size byte and the data sub-blocks at the stream position into
// `pixels` (width x height bytes, display order). On corrupt data the position goes back to
// where it was and the answer is false; data that ends early decodes as far as it goes.
bool GIFLZWDecompress(TQVStream* stream, int32_t height, int32_t width, bool interlaced, uint8_t* pixels);
// Writes the minimum code size and the data sub-blocks (without the terminating 0).
void GIFLZWCompress(TQVStream* stream, int32_t height, int32_t width, bool interlaced, const uint8_t* pixels,
                    int32_t bitsPerPixel);
// Why the default decoder last refused data on this thread; cleared by each call.
const std::string& GIFLZWLastError();

// ---- frames ----

// Reads frame params.GIF_ImageIndex() of the GIF at the stream position into `bitmap` (null,
// or `preview`: the parameters only) and counts every frame into `numi`. A transparent colour
// that occurs comes back as an 8-bit mask in `alpha` (255 opaque), unless `ignoreAlpha`.
void ReadGIFStream(TQVStream& fs, TQVBitmap* bitmap, int32_t& numi, TIOParams& params, TProgressRec& progress,
                   bool preview, std::unique_ptr<TQVMask>& alpha, bool ignoreAlpha);
// Writes `bitmap` as a complete one-frame GIF at the stream position.
void WriteGIFStream(TQVStream& fs, TQVBitmap& bitmap, TIOParams& params, TProgressRec& progress);

// The registry's reader: a preview reads the parameters; GIF_RAWLoad reads the wanted frame
// alone; otherwise frames 0 .. GIF_ImageIndex are composed on the logical screen.
void GIFReadFunction(TQVStream& fs, TQVBitmap& bitmap, TIOParams& params, TProgressRec& progress, bool preview);
// Frames of the GIF at the stream position (position restored); 0 when it is not a GIF.
int32_t GIFFrameCount(TQVStream& stream);

// ---- editing: bytes in, bytes out; nothing is written when an edit fails ----

// `gif` with `bitmap` inserted as frame params.GIF_ImageIndex() (0 .. frame count) into
// `out`; the new frame count, 0 on failure (not a GIF, a sub-block past the end, an index
// out of range, an encoder failure, the caller's abort).
int32_t GIFInsertFrameBytes(const std::vector<uint8_t>& gif, TQVBitmap& bitmap, TIOParams& params,
                            TProgressRec& progress, std::vector<uint8_t>& out);
// `gif` without frame `idx` (and the graphic control extension before it) into `out`; the
// frames kept, 0 when `gif` is not a GIF or its blocks run past its end. idx -1 counts.
int32_t GIFDeleteFrameBytes(const std::vector<uint8_t>& gif, int32_t idx, std::vector<uint8_t>& out);
// `gif` as version 89a with a logical screen of at least windx x windy and one looping
// extension (loop count `iters`, 0 for ever) after the global colour table; false when it is
// not a GIF or its header and tables run past its end.
bool GIFMakeAnimateBytes(const std::vector<uint8_t>& gif, int32_t iters, int32_t windx, int32_t windy,
                         std::vector<uint8_t>& out);
// Whether a looping extension stands right after the global colour table.
bool GIFHasLoopExtension(const std::vector<uint8_t>& gif);

// The same on the GIF from the stream position to its end, written back there (the stream's
// size follows) only when the edit worked.
int32_t _InsertGIFImStream(TQVStream& fs, TQVBitmap& bitmap, TIOParams& params, TProgressRec& progress);
// On named files, through the safe-replace path: the file is replaced only by a complete edit.
int32_t _InsertGIFIm(const std::string& fileName, TQVBitmap& bitmap, TIOParams& params, TProgressRec& progress);
int32_t _DeleteGIFIm(const std::string& fileName, int32_t idx, bool wr);
int32_t DeleteGIFIm(const std::string& fileName, int32_t idx);
bool _GIFMakeAnimate(const std::string& fileName, int32_t iters, int32_t windx, int32_t windy);

// ---- composition ----

// The running canvas of one load: each frame (with its mask in its alpha channel) is drawn
// at its position after the previous frame's disposal; the picture to store is taken from it.
class TQVGIFComposer {
 public:
  TQVGIFComposer();
  ~TQVGIFComposer();
  TQVGIFComposer(const TQVGIFComposer&) = delete;
  TQVGIFComposer& operator=(const TQVGIFComposer&) = delete;

  // Draws `frame` as read into `params` (frame `index`); sets GIF_Action 2 and the position
  // to 0 in `params` afterwards. False (abort set, reason given) when the canvas cannot be
  // allocated within the pixel limit.
  bool Add(TQVBitmap& frame, TIOParams& params, int32_t index, TProgressRec& progress);
  // The canvas converted to `format` (qv1g only when the canvas is black and white; else
  // qv24RGB with params' BitsPerSample set to 8) into `out`.
  bool Picture(TQVBitmap& out, int32_t format, TIOParams& params, TProgressRec& progress);

 private:
  struct TState;
  std::unique_ptr<TState> f;
};

void QVRegisterGIF();

}  // namespace quarvel
