// The contract between the TIFF reader and writer and one compression, and the table that
// names every compression once. A new compression is one file with its decoder and encoder
// plus one row in tiff_codec.cpp; the reader, the writer and qvtool look it up here.
#pragma once
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/settings.h"

namespace quarvel {

class TQVStream;

// The numbers of the Compression tag (259).
enum TTIFFCompression : uint16_t {
  tcNone = 1,
  tcCCITT1D = 2,  // Modified Huffman
  tcGroup3 = 3,
  tcGroup4 = 4,
  tcLZW = 5,
  tcOldJPEG = 6,
  tcJPEG = 7,
  tcAdobeDeflate = 8,
  tcPackBits = 32773,
  tcDeflate = 32946,
};

// What a codec needs to know of the strip or tile it works on.
struct TTIFFStripLayout {
  int32_t Rows = 0;         // rows in this strip, tile or plane strip
  int64_t RowBytes = 0;     // bytes of one decoded row
  int32_t Width = 0;        // pixels a row
  int32_t BitsPerSample = 8;
  bool ReverseBits = false;  // fill order 2: every input byte is bit-reversed first
  uint32_t Options = 0;      // T4Options or T6Options
};

// Decodes one strip after the other into rows. One decoder serves a whole page, so state
// worth keeping between strips (an inflate window, tables) is kept.
class TTIFFRowDecoder {
 public:
  virtual ~TTIFFRowDecoder() = default;
  // A new strip: `input` holds `inputSize` bytes and stays valid (and writable) until the next
  // Begin or the decoder's end; uncompressed input holds at least Rows x RowBytes bytes.
  virtual void Begin(uint8_t* input, int64_t inputSize, const TTIFFStripLayout& layout) = 0;
  // The next row (RowBytes writable bytes, valid until the next call), or nullptr when the
  // strip cannot give it; Why() then says why, with the numbers.
  virtual uint8_t* Next() = 0;
  // All input consumed (used to tell a truncated strip from a complete one).
  virtual bool Exhausted() const { return false; }
  // The strip is done: per-strip state may go (the decoder itself stays for the next strip).
  virtual void End() {}
  virtual std::string Why() const = 0;
};

// Encodes the rows of one strip into the stream. A failed write or codec error answers
// false; Why() says why.
class TTIFFStripEncoder {
 public:
  virtual ~TTIFFStripEncoder() = default;
  virtual bool Begin(const TTIFFStripLayout& layout) = 0;
  virtual bool Put(const uint8_t* row, int64_t bytes, TQVStream& out) = 0;
  virtual bool Finish(TQVStream& out) = 0;
  virtual std::string Why() const = 0;
};

// The hooks and settings of the page the codec is made for.
struct TTIFFCodecContext {
  TIFFLZWDecompFunc LZWDecomp = nullptr;
  TIFFLZWCompFunc LZWComp = nullptr;
  int32_t ZipLevel = 6;
};

struct TTIFFCodecInfo {
  uint16_t Number;
  const char* Name;          // the name users give it (qvtool --compression)
  uint8_t ParamsValue;       // TIFF_Compression in the parameters (ioTIFF_...)
  bool AcceptsPredictor;     // horizontal differencing (predictor 2) may sit on top
  bool BilevelOnly;          // one sample of one bit
  // Null when the engine cannot do that direction (or, for JPEG, does it on its own route).
  std::unique_ptr<TTIFFRowDecoder> (*MakeDecoder)(const TTIFFCodecContext&);
  std::unique_ptr<TTIFFStripEncoder> (*MakeEncoder)(const TTIFFCodecContext&);
};

std::span<const TTIFFCodecInfo> QVTIFFCodecs();
// Every parameter value by the name users type (the table's names, and "ccitt3-2d" for
// Group 3 with two-dimensional rows).
const std::vector<std::pair<const char*, uint8_t>>& QVTIFFCompressionNames();
// PackBits of one row, appended to `out`.
void QVPackBitsEncode(const uint8_t* row, int64_t count, std::vector<uint8_t>& out);
// Null for a number the engine does not know.
const TTIFFCodecInfo* QVTIFFCodecByNumber(uint16_t number);
// The compression a parameter value asks for; null for values without one.
const TTIFFCodecInfo* QVTIFFCodecByParams(uint8_t paramsValue);

}  // namespace quarvel
