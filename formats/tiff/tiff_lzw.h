// TIFF LZW (compression 5): the engine's decoder and encoder behind the two LZW hooks of the
// settings. Codes of 9 to 12 bits, most significant bit first, clear 256, end 257, the width
// growing one code early.
#pragma once
#include <cstdint>
#include <string>

#include "platform/settings.h"
#include "platform/stream.h"

namespace quarvel {

// Returns the next row of the strip held by `input` (`inputSize` bytes), creating the state on
// the strip's first call; a call with `input` null releases the state. The row belongs to the
// state and stays valid until the next call. nullptr means the code stream is broken in this
// row (TIFFLZWDecoderWhy says how). The end code or the end of the input end the strip: the
// rest of that row and every later row are zeros. `fillOrder` 2 reverses every input byte.
uint8_t* TIFFLZWDecompress(const uint8_t* input, int64_t inputSize, int32_t rowLength, TTIFLZWDec*& state,
                           int32_t fillOrder);

// Appends `count` bytes of `row` to the strip's code stream, starting it (clear code) when
// `state` is null; `row` null ends the strip (pending code, end code, flush) and frees the
// state. A short write stops the strip's output; pass a TTIFFCheckedOutput to learn of it.
void TIFFLZWCompress(const uint8_t* row, int32_t count, TQVStream* stream, TLZWCompRecord*& state);

// Why the decoder gave no row, with the code, the byte and the strip's size; empty when it
// did not fail.
std::string TIFFLZWDecoderWhy(const TTIFLZWDec* state);

// Frees a decoder state (the same as the call with no input).
void TIFFLZWFreeDecoder(TTIFLZWDec*& state);

// A stream in front of the writer's output for one call of an LZW hook: a short write or a
// stream error is recorded (Failed, Why) rather than lost inside the hook, whoever the hook
// is; after it nothing more is written.
class TTIFFCheckedOutput : public TQVStream {
 public:
  explicit TTIFFCheckedOutput(TQVStream& base) : fBase(base) {}
  int64_t Read(void*, int64_t) override { return 0; }
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, int32_t origin) override { return fBase.Seek(offset, origin); }
  int64_t Position() override { return fBase.Position(); }
  int LastErrno() const override { return fBase.LastErrno(); }
  bool Failed() const { return !fWhy.empty(); }
  // "the output took 10 of 254 bytes at byte 4096: No space left on device"
  const std::string& Why() const { return fWhy; }

 private:
  TQVStream& fBase;
  std::string fWhy;
};

}  // namespace quarvel
