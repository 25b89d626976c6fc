// TIFF LZW (compression 5): the engine's decoder and encoder behind the two LZW hooks of the
// settings. Codes of 9 to 12 bits, most significant bit first, clear 256, end 257, the width
// growing one code early.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>

#include "platform/settings.h"
#include "platform/stream.h"

namespace quarvel {

class TQVFailure;

// Returns the next row of the strip held by `input` (`inputSize` bytes), creating the state on
// the strip's first call; a call with `input` null releases the state. The row belongs to the
// state and stays valid until the next call. nullptr means the code stream is broken in this
// row (TIFFLZWDecoderWhy says how). The end code or the end of the input end the strip: the
// rest of that row and every later row are zeros. `fillOrder` 2 reverses every input byte.
uint8_t* TIFFLZWDecompress(const uint8_t* input, int64_t inputSize, int32_t rowLength, TTIFLZWDec*& state,
                           int32_t fillOrder);

// Appends `count` bytes of `row` to the strip's code stream, starting it (clear code) when
// `state` is null; `row` null ends the strip (pending code, end code, flush) and frees the
// state. A short write stops the strip's output; the stream the caller passes tells it
// (see TTIFFCheckedOutput).
void TIFFLZWCompress(const uint8_t* row, int32_t count, TQVStream* stream, TLZWCompRecord*& state);

// Why the decoder gave no row, with the code, the byte and the strip's size; empty when it
// did not fail.
std::string TIFFLZWDecoderWhy(const TTIFLZWDec* state);

// Frees a decoder state (the same as the call with no input).
void TIFFLZWFreeDecoder(TTIFLZWDec*& state);

// A stream in front of the writer's output that sends every write through SafeStreamWrite:
// a short write (a full disk) sets the page's abort flag and says why, whatever hook wrote.
class TTIFFCheckedOutput : public TQVStream {
 public:
  TTIFFCheckedOutput(TQVStream& base, std::atomic<bool>& aborting, TQVFailure* failure)
      : fBase(base), fAborting(aborting), fFailure(failure) {}
  int64_t Read(void*, int64_t) override { return 0; }
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, int32_t origin) override { return fBase.Seek(offset, origin); }
  int64_t Position() override { return fBase.Position(); }
  int LastErrno() const override { return fBase.LastErrno(); }

 private:
  TQVStream& fBase;
  std::atomic<bool>& fAborting;
  TQVFailure* fFailure;
};

}  // namespace quarvel
