// The TIFF compression table and the compressions that need no file of their own: none,
// PackBits and Deflate; LZW goes through the engine's LZW hooks.
#include "formats/tiff/tiff_codec.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include "formats/tiff/tiff_ccitt.h"
#include "formats/tiff/tiff_lzw.h"
#include "formats/tiff/tiffilt_internal.h"
#include "io/io_params.h"
#include "platform/progress.h"
#include "platform/stream.h"

namespace quarvel {

namespace {

// Writes `count` bytes; a short write or a stream error becomes `why` and false.
bool WriteAll(TQVStream& out, const void* data, int64_t count, std::string& why) {
  return count <= 0 || QVWriteChecked(out, data, count, why) == count;
}

// ---------------------------------------------------------------------------------------
// None

class TNoneDecoder final : public TTIFFRowDecoder {
 public:
  void Begin(uint8_t* input, int64_t inputSize, const TTIFFStripLayout& layout) override {
    fInput = input;
    fInputSize = inputSize;
    fLayout = layout;
    fRow = 0;
  }
  uint8_t* Next() override {
    if (fRow >= fLayout.Rows) return nullptr;
    uint8_t* row = fInput + static_cast<int64_t>(fRow++) * fLayout.RowBytes;
    // 16-bit samples are whole bytes: fill order concerns only bit-packed and 8-bit data.
    if (fLayout.ReverseBits && fLayout.BitsPerSample <= 8)
      for (int64_t k = 0; k < fLayout.RowBytes; ++k) row[k] = QVTIFFReverseBits(row[k]);
    return row;
  }
  bool Exhausted() const override { return static_cast<int64_t>(fRow) * fLayout.RowBytes >= fInputSize; }
  std::string Why() const override {
    return QVReason(nullptr, "uncompressed data ends at row %d of %d", fRow, fLayout.Rows);
  }

 private:
  uint8_t* fInput = nullptr;
  int64_t fInputSize = 0;
  TTIFFStripLayout fLayout;
  int32_t fRow = 0;
};

class TNoneEncoder final : public TTIFFStripEncoder {
 public:
  bool Begin(const TTIFFStripLayout&) override { return true; }
  bool Put(const uint8_t* row, int64_t bytes, TQVStream& out) override { return WriteAll(out, row, bytes, fWhy); }
  bool Finish(TQVStream&) override { return true; }
  std::string Why() const override { return fWhy; }

 private:
  std::string fWhy;
};

// ---------------------------------------------------------------------------------------
// PackBits

class TPackBitsDecoder final : public TTIFFRowDecoder {
  static constexpr int64_t kMaxLiteral = 128;

 public:
  void Begin(uint8_t* input, int64_t inputSize, const TTIFFStripLayout& layout) override {
    fInput = input;
    fInputSize = inputSize;
    fPos = 0;
    fLayout = layout;
    fRow = 0;
    // Slack past the row lets a literal run be copied as one fixed-size block.
    const size_t size = static_cast<size_t>(layout.RowBytes + kMaxLiteral);
    if (fRowBuffer.size() != size) fRowBuffer.assign(size, 0);
  }
  uint8_t* Next() override {
    if (fRow >= fLayout.Rows) return nullptr;
    ++fRow;
    UnpackRow();
    return fRowBuffer.data();
  }
  bool Exhausted() const override { return fPos >= fInputSize; }
  std::string Why() const override {
    return QVReason(nullptr, "PackBits data of %lld bytes gives %d rows", static_cast<long long>(fInputSize), fRow);
  }

 private:
  void UnpackRow() {
    uint8_t* out = fRowBuffer.data();
    const int64_t rowBytes = fLayout.RowBytes;
    const bool reverse = fLayout.ReverseBits;
    int64_t o = 0;
    auto next = [&]() { return reverse ? QVTIFFReverseBits(fInput[fPos++]) : fInput[fPos++]; };
    // Runs reaching past the row are consumed and their excess dropped; the input bounds
    // every read, also for a header that is the strip's last byte.
    while (o < rowBytes && fPos < fInputSize) {
      const int8_t n = static_cast<int8_t>(next());
      // A literal run whose 128-byte window lies in the input and whose bytes fit the row:
      // most of a photo's data, copied without a call per run.
      if (n >= 0 && !reverse && fInputSize - fPos >= kMaxLiteral && n < rowBytes - o) {
        std::memcpy(out + o, fInput + fPos, kMaxLiteral);
        o += n + 1;
        fPos += n + 1;
        continue;
      }
      if (n >= 0) {
        const int64_t count = std::min<int64_t>(n + 1, fInputSize - fPos);
        const int64_t kept = std::min(count, rowBytes - o);
        if (reverse)
          for (int64_t k = 0; k < kept; ++k) out[o + k] = QVTIFFReverseBits(fInput[fPos + k]);
        else std::memcpy(out + o, fInput + fPos, static_cast<size_t>(kept));
        o += kept;
        fPos += count;
      } else if (n != -128) {
        if (fPos >= fInputSize) break;
        const uint8_t b = next();
        const int64_t run = std::min<int64_t>(1 - n, rowBytes - o);
        std::memset(out + o, b, static_cast<size_t>(run));
        o += run;
      }
    }
    std::memset(out + o, 0, static_cast<size_t>(rowBytes - o));  // the input ended first
  }

  uint8_t* fInput = nullptr;
  int64_t fInputSize = 0;
  int64_t fPos = 0;
  TTIFFStripLayout fLayout;
  int32_t fRow = 0;
  std::vector<uint8_t> fRowBuffer;
};

class TPackBitsEncoder final : public TTIFFStripEncoder {
 public:
  bool Begin(const TTIFFStripLayout&) override { return true; }
  bool Put(const uint8_t* row, int64_t bytes, TQVStream& out) override {
    fPacked.clear();
    QVPackBitsEncode(row, bytes, fPacked);
    return WriteAll(out, fPacked.data(), static_cast<int64_t>(fPacked.size()), fWhy);
  }
  bool Finish(TQVStream&) override { return true; }
  std::string Why() const override { return fWhy; }

 private:
  std::vector<uint8_t> fPacked;
  std::string fWhy;
};

// ---------------------------------------------------------------------------------------
// Deflate (both numbers)

// libdeflate for the strips it takes whole; zlib for the rest (see Inflate).
struct TLibDeflateFree {
  void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

class TDeflateDecoder final : public TTIFFRowDecoder {
 public:
  ~TDeflateDecoder() override {
    if (fZStream) inflateEnd(fZStream.get());
  }
  void Begin(uint8_t* input, int64_t inputSize, const TTIFFStripLayout& layout) override {
    fInput = input;
    fInputSize = inputSize;
    fLayout = layout;
    fRow = 0;
    fDone = false;
    fFailed = false;
  }
  uint8_t* Next() override {
    if (fRow >= fLayout.Rows) return nullptr;
    if (!fDone) {
      fDone = true;
      fFailed = !Inflate();
    }
    if (fFailed) return nullptr;
    return fInflated.data() + static_cast<int64_t>(fRow++) * fLayout.RowBytes;
  }
  std::string Why() const override {
    return QVReason(nullptr, "Deflate data of %lld bytes inflates to %lld of the %lld bytes of its %d rows (zlib %d)",
                    static_cast<long long>(fInputSize), fZStream ? static_cast<long long>(fZStream->total_out) : 0LL,
                    static_cast<long long>(fLayout.RowBytes) * fLayout.Rows, fLayout.Rows, fZResult);
  }

 private:
  bool Inflate() {
    // Exactly the strip's rows: a stream that would give more is cut there (no zlib bomb
    // can grow the buffer), one that gives less or is corrupt fails the strip.
    const int64_t expected = static_cast<int64_t>(fLayout.Rows) * fLayout.RowBytes;
    if (static_cast<int64_t>(fInflated.size()) < expected) fInflated.resize(static_cast<size_t>(expected));
    // The fast path takes only a well-formed stream of exactly the strip's size; streams that
    // run longer, end early or lack their checksum go to zlib, which decides as it always has.
    if (!fFast) fFast.reset(libdeflate_alloc_decompressor());
    size_t fastOut = 0;
    if (fFast && libdeflate_zlib_decompress(fFast.get(), fInput, static_cast<size_t>(fInputSize), fInflated.data(),
                                            static_cast<size_t>(expected), &fastOut) == LIBDEFLATE_SUCCESS &&
        static_cast<int64_t>(fastOut) == expected)
      return true;
    // One inflate state serves every strip of the page: pages of one-row strips would
    // otherwise set up and tear down zlib's window thousands of times.
    if (!fZStream) {
      fZStream = std::make_unique<z_stream>();
      *fZStream = z_stream{};
      if (inflateInit(fZStream.get()) != Z_OK) {
        fZStream.reset();
        return false;
      }
    } else if (inflateReset(fZStream.get()) != Z_OK) {
      return false;
    }
    z_stream& zs = *fZStream;
    constexpr int64_t kChunk = std::numeric_limits<uInt>::max();
    int64_t inLeft = fInputSize, outLeft = expected;
    zs.next_in = fInput;
    zs.next_out = fInflated.data();
    int ret = Z_OK;
    while (outLeft > 0 || zs.avail_out > 0) {
      if (zs.avail_in == 0 && inLeft > 0) {
        zs.avail_in = static_cast<uInt>(std::min(inLeft, kChunk));
        inLeft -= zs.avail_in;
      }
      if (zs.avail_out == 0) {
        if (outLeft == 0) break;
        zs.avail_out = static_cast<uInt>(std::min(outLeft, kChunk));
        outLeft -= zs.avail_out;
      }
      ret = inflate(&zs, Z_NO_FLUSH);
      if (ret != Z_OK) break;
    }
    const bool complete = static_cast<int64_t>(zs.total_out) == expected;
    fZResult = ret;
    return complete && (ret == Z_OK || ret == Z_STREAM_END || ret == Z_BUF_ERROR);
  }

  uint8_t* fInput = nullptr;
  int64_t fInputSize = 0;
  TTIFFStripLayout fLayout;
  int32_t fRow = 0;
  bool fDone = false, fFailed = false;
  int fZResult = 0;  // zlib's last answer, for Why
  std::vector<uint8_t> fInflated;
  std::unique_ptr<z_stream> fZStream;
  std::unique_ptr<libdeflate_decompressor, TLibDeflateFree> fFast;
};

constexpr int64_t kDeflateOutput = 256 * 1024;
// Strips up to this size are gathered and compressed in one call by libdeflate; larger ones
// stream through zlib so that the encoder never holds more than this.
constexpr int64_t kDeflateWholeStrip = 64 * 1024 * 1024;

// One zlib stream per strip.
class TDeflateEncoder final : public TTIFFStripEncoder {
 public:
  explicit TDeflateEncoder(int32_t level) : fLevel(level) {}
  ~TDeflateEncoder() override { End(); }
  bool Begin(const TTIFFStripLayout& layout) override {
    End();
    int64_t strip = 0;
    fWhole = !__builtin_mul_overflow(static_cast<int64_t>(layout.Rows), layout.RowBytes, &strip) &&
             strip <= kDeflateWholeStrip && WholeCompressor();
    if (fWhole) {
      fIn.clear();
      fIn.reserve(static_cast<size_t>(strip));
      return true;
    }
    std::memset(&fZ, 0, sizeof fZ);
    if (deflateInit2(&fZ, fLevel, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      fWhy = QVReason(nullptr, "zlib could not start at level %d", fLevel);
      return false;
    }
    fOpen = true;
    fOut.resize(static_cast<size_t>(kDeflateOutput));
    fZ.next_out = fOut.data();
    fZ.avail_out = static_cast<uInt>(fOut.size());
    return true;
  }
  bool Put(const uint8_t* data, int64_t count, TQVStream& out) override {
    if (fWhole) {
      if (count > 0) fIn.insert(fIn.end(), data, data + count);
      return true;
    }
    if (!fOpen) return false;
    const int64_t rowBytes = count;
    while (count > 0) {
      const uInt n = static_cast<uInt>(std::min<int64_t>(count, 1 << 30));
      fZ.next_in = const_cast<Bytef*>(data);
      fZ.avail_in = n;
      while (fZ.avail_in > 0) {
        if (deflate(&fZ, Z_NO_FLUSH) != Z_OK) {
          fWhy = QVReason(nullptr, "zlib failed on a row of %lld bytes", static_cast<long long>(rowBytes));
          return false;
        }
        if (fZ.avail_out == 0 && !Drain(out)) return false;
      }
      data += n;
      count -= n;
    }
    return true;
  }
  bool Finish(TQVStream& out) override {
    if (fWhole) return FinishWhole(out);
    if (!fOpen) return false;
    fZ.next_in = nullptr;
    fZ.avail_in = 0;
    for (;;) {
      const int r = deflate(&fZ, Z_FINISH);
      if (r != Z_OK && r != Z_STREAM_END) {
        fWhy = QVReason(nullptr, "zlib could not finish a strip at byte %lld (zlib %d)",
                        static_cast<long long>(out.Position()), r);
        End();
        return false;
      }
      if ((r == Z_STREAM_END || fZ.avail_out == 0) && !Drain(out)) {
        End();
        return false;
      }
      if (r == Z_STREAM_END) break;
    }
    End();
    return true;
  }
  std::string Why() const override { return fWhy; }

 private:
  // libdeflate takes zlib's levels 1..9 alike; zlib's default (-1) is its 6.
  bool WholeCompressor() {
    if (!fFast) fFast.reset(libdeflate_alloc_compressor(fLevel < 0 ? 6 : std::clamp(fLevel, 0, 9)));
    return fFast != nullptr;
  }
  bool FinishWhole(TQVStream& out) {
    fWhole = false;
    fOut.resize(libdeflate_zlib_compress_bound(fFast.get(), fIn.size()));
    const size_t n = libdeflate_zlib_compress(fFast.get(), fIn.data(), fIn.size(), fOut.data(), fOut.size());
    if (n == 0) {
      fWhy = QVReason(nullptr, "libdeflate could not compress a strip of %lld bytes into its bound of %lld",
                      static_cast<long long>(fIn.size()), static_cast<long long>(fOut.size()));
      return false;
    }
    return WriteAll(out, fOut.data(), static_cast<int64_t>(n), fWhy);
  }
  // A short write (a full disk) fails the strip rather than leaving a hole in it.
  bool Drain(TQVStream& out) {
    const int64_t n = static_cast<int64_t>(fOut.size()) - fZ.avail_out;
    if (!WriteAll(out, fOut.data(), n, fWhy)) return false;
    fZ.next_out = fOut.data();
    fZ.avail_out = static_cast<uInt>(fOut.size());
    return true;
  }
  void End() {
    if (fOpen) deflateEnd(&fZ);
    fOpen = false;
  }
  int32_t fLevel;
  z_stream fZ{};
  bool fOpen = false;
  bool fWhole = false;  // this strip is gathered for libdeflate
  std::vector<uint8_t> fIn;
  std::vector<uint8_t> fOut;
  std::unique_ptr<libdeflate_compressor, TLibDeflateFree> fFast;
  std::string fWhy;
};

// ---------------------------------------------------------------------------------------
// LZW through the engine's hooks: the hook owns its row; ours may be changed by the predictor.

class TLZWDecoder final : public TTIFFRowDecoder {
 public:
  explicit TLZWDecoder(TIFFLZWDecompFunc hook) : fHook(hook) {}
  ~TLZWDecoder() override { End(); }
  void Begin(uint8_t* input, int64_t inputSize, const TTIFFStripLayout& layout) override {
    End();
    fInput = input;
    fInputSize = inputSize;
    fLayout = layout;
    fRow = 0;
    if (static_cast<int64_t>(fRowBuffer.size()) != layout.RowBytes) fRowBuffer.assign(static_cast<size_t>(layout.RowBytes), 0);
  }
  uint8_t* Next() override {
    if (fRow >= fLayout.Rows || !fHook || fLayout.RowBytes > std::numeric_limits<int32_t>::max()) return nullptr;
    const uint8_t* decoded = fHook(fInput, fInputSize, static_cast<int32_t>(fLayout.RowBytes), fState,
                                   fLayout.ReverseBits ? 2 : 1);
    if (!decoded) return nullptr;
    std::memcpy(fRowBuffer.data(), decoded, static_cast<size_t>(fLayout.RowBytes));
    ++fRow;
    return fRowBuffer.data();
  }
  void End() override {
    if (fState && fHook) fHook(nullptr, 0, 0, fState, 1);
    fState = nullptr;
  }
  std::string Why() const override {
    if (!fHook) return "no LZW decoder is set";
    // The engine's own decoder says which code broke the stream, and where.
    if (fHook == TIFFLZWDecompress && fState) {
      std::string why = TIFFLZWDecoderWhy(fState);
      if (!why.empty()) return why;
    }
    if (fLayout.RowBytes > std::numeric_limits<int32_t>::max())
      return QVReason(nullptr, "rows of %lld bytes are too long for the LZW decoder", static_cast<long long>(fLayout.RowBytes));
    return QVReason(nullptr, "LZW data of %lld bytes breaks off at row %d of %d (%lld bytes a row)",
                    static_cast<long long>(fInputSize), fRow, fLayout.Rows, static_cast<long long>(fLayout.RowBytes));
  }

 private:
  TIFFLZWDecompFunc fHook;
  TTIFLZWDec* fState = nullptr;
  uint8_t* fInput = nullptr;
  int64_t fInputSize = 0;
  TTIFFStripLayout fLayout;
  int32_t fRow = 0;
  std::vector<uint8_t> fRowBuffer;
};

// The hook writes through a checked stream: a short write (a full disk), which the hook
// cannot report, fails the strip with the numbers.
class TLZWEncoder final : public TTIFFStripEncoder {
 public:
  explicit TLZWEncoder(TIFFLZWCompFunc hook) : fHook(hook) {}
  ~TLZWEncoder() override {
    // An abandoned strip still frees the hook's state; its bytes no longer matter.
    if (fState && fHook && fOut) {
      try {
        fHook(nullptr, 0, fOut, fState);
      } catch (...) {
      }
    }
  }
  bool Begin(const TTIFFStripLayout&) override { return fHook != nullptr; }
  bool Put(const uint8_t* row, int64_t bytes, TQVStream& out) override {
    if (!fHook) return false;
    if (bytes > std::numeric_limits<int32_t>::max()) {
      fWhy = QVReason(nullptr, "a row of %lld bytes is too long for the LZW encoder (at most %d)",
                      static_cast<long long>(bytes), std::numeric_limits<int32_t>::max());
      return false;
    }
    fOut = &out;
    return Call(row, static_cast<int32_t>(bytes), out);
  }
  bool Finish(TQVStream& out) override {
    if (!fHook) return false;
    fOut = &out;
    const bool ok = Call(nullptr, 0, out);
    fState = nullptr;
    return ok;
  }
  std::string Why() const override { return fHook ? fWhy : "no LZW encoder is set"; }

 private:
  bool Call(const uint8_t* row, int32_t count, TQVStream& base) {
    TTIFFCheckedOutput out(base);
    try {
      fHook(row, count, &out, fState);
    } catch (const std::exception& e) {
      fWhy = QVReason(nullptr, "LZW output failed at byte %lld: %s", static_cast<long long>(out.Position()), e.what());
      return false;
    }
    if (out.Failed()) {
      fWhy = QVReason(nullptr, "LZW: %s", out.Why().c_str());
      return false;
    }
    if (out.LastErrno() != 0) {
      fWhy = QVReason(nullptr, "LZW output failed at byte %lld%s", static_cast<long long>(out.Position()),
                      out.LastErrorSuffix().c_str());
      return false;
    }
    return true;
  }
  TIFFLZWCompFunc fHook;
  TLZWCompRecord* fState = nullptr;
  TQVStream* fOut = nullptr;
  std::string fWhy;
};

// ---------------------------------------------------------------------------------------
// The factories the table points at.

std::unique_ptr<TTIFFRowDecoder> MakeNoneDecoder(const TTIFFCodecContext&) { return std::make_unique<TNoneDecoder>(); }
std::unique_ptr<TTIFFStripEncoder> MakeNoneEncoder(const TTIFFCodecContext&) { return std::make_unique<TNoneEncoder>(); }
std::unique_ptr<TTIFFRowDecoder> MakePackBitsDecoder(const TTIFFCodecContext&) {
  return std::make_unique<TPackBitsDecoder>();
}
std::unique_ptr<TTIFFStripEncoder> MakePackBitsEncoder(const TTIFFCodecContext&) {
  return std::make_unique<TPackBitsEncoder>();
}
std::unique_ptr<TTIFFRowDecoder> MakeDeflateDecoder(const TTIFFCodecContext&) {
  return std::make_unique<TDeflateDecoder>();
}
std::unique_ptr<TTIFFStripEncoder> MakeDeflateEncoder(const TTIFFCodecContext& c) {
  return std::make_unique<TDeflateEncoder>(c.ZipLevel);
}
std::unique_ptr<TTIFFRowDecoder> MakeLZWDecoder(const TTIFFCodecContext& c) {
  return c.LZWDecomp ? std::make_unique<TLZWDecoder>(c.LZWDecomp) : nullptr;
}
std::unique_ptr<TTIFFStripEncoder> MakeLZWEncoder(const TTIFFCodecContext& c) {
  return c.LZWComp ? std::make_unique<TLZWEncoder>(c.LZWComp) : nullptr;
}

// Parameter values map back to these rows; ZIP and Deflate name both Deflate numbers, the
// two Group 3 values one number with different options.
constexpr TTIFFCodecInfo kCodecs[] = {
    {tcNone, "none", ioTIFF_UNCOMPRESSED, false, false, MakeNoneDecoder, MakeNoneEncoder},
    {tcCCITT1D, "ccittrle", ioTIFF_CCITT1D, false, true, QVMakeCCITT1DDecoder, QVMakeCCITT1DEncoder},
    {tcGroup3, "ccitt3", ioTIFF_G3FAX1D, false, true, QVMakeGroup3Decoder, QVMakeGroup3Encoder},
    {tcGroup4, "ccitt4", ioTIFF_G4FAX, false, true, QVMakeGroup4Decoder, QVMakeGroup4Encoder},
    {tcLZW, "lzw", ioTIFF_LZW, true, false, MakeLZWDecoder, MakeLZWEncoder},
    {tcOldJPEG, "ojpeg", ioTIFF_OLDJPEG, false, false, nullptr, nullptr},
    {tcJPEG, "jpeg", ioTIFF_JPEG, false, false, nullptr, nullptr},
    {tcAdobeDeflate, "deflate", ioTIFF_DEFLATE, true, false, MakeDeflateDecoder, MakeDeflateEncoder},
    {tcPackBits, "packbits", ioTIFF_PACKBITS, false, false, MakePackBitsDecoder, MakePackBitsEncoder},
    {tcDeflate, "zip", ioTIFF_ZIP, true, false, MakeDeflateDecoder, MakeDeflateEncoder},
};

}  // namespace

void QVPackBitsEncode(const uint8_t* row, int64_t count, std::vector<uint8_t>& out) {
  // Runs of 4 to 128 equal bytes become run records, everything else literal records of at
  // most 128 bytes.
  int64_t literal = 0;  // start of the pending literal
  const auto flushLiteral = [&](int64_t end) {
    while (literal < end) {
      const int64_t n = std::min<int64_t>(128, end - literal);
      out.push_back(static_cast<uint8_t>(n - 1));
      out.insert(out.end(), row + literal, row + literal + n);
      literal += n;
    }
  };
  int64_t i = 0;
  while (i < count) {
    int64_t run = 1;
    while (run < 128 && i + run < count && row[i + run] == row[i]) ++run;
    if (run >= 4) {
      flushLiteral(i);
      out.push_back(static_cast<uint8_t>(1 - run));
      out.push_back(row[i]);
      i += run;
      literal = i;
    } else {
      i += run;
    }
  }
  flushLiteral(count);
}

std::span<const TTIFFCodecInfo> QVTIFFCodecs() { return kCodecs; }

const std::vector<std::pair<const char*, uint8_t>>& QVTIFFCompressionNames() {
  static const std::vector<std::pair<const char*, uint8_t>> names = [] {
    std::vector<std::pair<const char*, uint8_t>> n;
    for (const TTIFFCodecInfo& c : kCodecs) {
      n.emplace_back(c.Name, c.ParamsValue);
      if (c.Number == tcGroup3) n.emplace_back("ccitt3-2d", ioTIFF_G3FAX2D);
    }
    return n;
  }();
  return names;
}

const TTIFFCodecInfo* QVTIFFCodecByNumber(uint16_t number) {
  for (const TTIFFCodecInfo& c : kCodecs)
    if (c.Number == number) return &c;
  return nullptr;
}

const TTIFFCodecInfo* QVTIFFCodecByParams(uint8_t paramsValue) {
  // Writing picks the registered Deflate number for both names and Group 3 for both options.
  if (paramsValue == ioTIFF_DEFLATE) paramsValue = ioTIFF_ZIP;
  if (paramsValue == ioTIFF_G3FAX2D) paramsValue = ioTIFF_G3FAX1D;
  for (const TTIFFCodecInfo& c : kCodecs)
    if (c.ParamsValue == paramsValue) return &c;
  return nullptr;
}

}  // namespace quarvel
