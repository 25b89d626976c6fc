// Page encoding. TIFFWriteStream reconciles the bitmap with its parameters (pixel format,
// photometric, bits, samples, compression), writes the strips row by row (none, PackBits,
// Deflate, or LZW through the hook) and the tags, and emits one classic little-endian IFD,
// either as a new file or linked into an existing chain. The caller's bitmap is only read:
// changed rows are formed in a buffer and every format change works on a copy.
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdarg>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "formats/tiff/tiff_codec.h"
#include "formats/tiff/tiffilt.h"
#include "formats/tiff/tiffilt_internal.h"
#include "formats/tiff/tiffilt_jpeg.h"
#include "formats/tiff/tiffilt_ojpeg.h"
#include "image/bitmap.h"
#include "image/conversions.h"
#include "image/quantizer.h"
#include "io/io_params.h"
#include "io/streams.h"
#include "platform/progress.h"
#include "platform/settings.h"

namespace quarvel {

static_assert(std::endian::native == std::endian::little, "IFD entries and 16-bit rows are stored in host order");

namespace {

// The automatic strip size: an uncompressed strip stays near this many bytes.
constexpr int64_t MAXSTRIPDIM = 524288;
// The caller's stream receives blocks of this size.
constexpr int64_t kOutputChunk = 256 * 1024;
constexpr int64_t kMaxOffset = std::numeric_limits<uint32_t>::max();


bool IsCCITT(int32_t c) {
  const TTIFFCodecInfo* codec = QVTIFFCodecByNumber(static_cast<uint16_t>(c));
  return codec && codec->BilevelOnly;
}
bool IsDeflate(int32_t c) { return c == tcDeflate || c == tcAdobeDeflate; }
bool IsGray(uint8_t photometric) { return photometric == ioTIFF_WHITEISZERO || photometric == ioTIFF_BLACKISZERO; }

// ---------------------------------------------------------------------------------------
// Write-behind over the caller's stream. Position is the logical one (strip offsets come
// from it); a short write found when a block goes out sets the abort flag, and nothing more
// is sent once the flag is set.
class TTIFFOutput final : public TQVStream {
 public:
  TTIFFOutput(TQVStream& out, std::atomic<bool>& aborting, TQVFailure* failure)
      : fOut(out), fAborting(aborting), fFailure(failure), fPos(out.Position()) {
    fBuffer.reserve(static_cast<size_t>(kOutputChunk));
  }
  ~TTIFFOutput() override { Flush(); }
  TTIFFOutput(const TTIFFOutput&) = delete;
  TTIFFOutput& operator=(const TTIFFOutput&) = delete;

  int64_t Read(void* buffer, int64_t count) override {
    Flush();
    const int64_t got = fOut.Read(buffer, count);
    fPos = fOut.Position();
    return got;
  }
  int64_t Write(const void* buffer, int64_t count) override {
    if (count <= 0) return 0;
    if (static_cast<int64_t>(fBuffer.size()) + count > kOutputChunk) {
      Flush();
      if (count >= kOutputChunk) {
        Send(buffer, count);
        return count;
      }
    }
    const auto* p = static_cast<const uint8_t*>(buffer);
    fBuffer.insert(fBuffer.end(), p, p + count);
    return count;
  }
  int64_t Seek(int64_t offset, int32_t origin) override {
    if (origin == soCurrent && offset == 0) return Position();
    Flush();
    fPos = fOut.Seek(offset, origin);
    return fPos;
  }
  int64_t Position() override { return fPos + static_cast<int64_t>(fBuffer.size()); }
  int64_t Size() override {
    Flush();
    return fOut.Size();
  }
  void SetSize(int64_t newSize) override {
    Flush();
    fOut.SetSize(newSize);
    fPos = fOut.Position();
  }

  void Flush() {
    if (fBuffer.empty()) return;
    Send(fBuffer.data(), static_cast<int64_t>(fBuffer.size()));
    fBuffer.clear();
  }

 private:
  void Send(const void* p, int64_t n) {
    if (!fAborting.load(std::memory_order_relaxed)) SafeStreamWrite(fOut, fAborting, p, n, fFailure);
    fPos += n;
  }

  TQVStream& fOut;
  std::atomic<bool>& fAborting;
  TQVFailure* fFailure;
  int64_t fPos;
  std::vector<uint8_t> fBuffer;
};

// TCMYK pixels (255 = no ink) as the file's ink values (0 = no ink), each followed by its
// alpha when `alpha` is given. Returns the bytes formed.
int64_t InkRow(const uint8_t* cmyk, const uint8_t* alpha, uint8_t* d, int64_t pixels) {
  const int32_t step = alpha ? 5 : 4;
  for (int64_t x = 0; x < pixels; ++x, cmyk += 4, d += step) {
    for (int32_t k = 0; k < 4; ++k) d[k] = static_cast<uint8_t>(255 - cmyk[k]);
    if (alpha) d[4] = alpha[x];
  }
  return step * pixels;
}

// Packs one value of `bits` (1..7) bits per pixel, most significant bit first.
class TBitPacker {
 public:
  explicit TBitPacker(uint8_t* out, int32_t bits) : fOut(out), fBits(bits), fMask((1u << bits) - 1) {}
  void Put(uint32_t v) {
    fAcc = (fAcc << fBits) | (v & fMask);
    fCount += fBits;
    if (fCount >= 8) {
      fCount -= 8;
      *fOut++ = static_cast<uint8_t>(fAcc >> fCount);
    }
  }
  void End() {
    if (fCount > 0) *fOut++ = static_cast<uint8_t>(fAcc << (8 - fCount));
  }

 private:
  uint8_t* fOut;
  int32_t fBits;
  uint32_t fMask;
  uint32_t fAcc = 0;
  int32_t fCount = 0;
};

// The pixel formats that have a row form of their own.
bool HasRowForm(TQVPixelFormat f) {
  return f == qv1g || f == qv8p || f == qv8g || f == qv16g || f == qv24RGB || f == qvCMYK || f == qv48RGB;
}
// Sources the direct conversions into any format accept without converting them in place.
bool ConvertsDirectly(TQVPixelFormat f) {
  return f == qv1g || f == qv8p || f == qv8g || f == qv16g || f == qv24RGB || f == qv32f;
}

// ---------------------------------------------------------------------------------------
// Where a page is linked into an existing file.
struct TInsertPoint {
  int64_t slot = 0;   // position of the 32-bit offset the new IFD is stored in
  uint32_t next = 0;  // what the slot held: the next offset of the new IFD
  int32_t pages = 0;  // IFDs of the chain
  std::string why;    // when no point was found
};

// Walks the chain of the classic little-endian file at `start` (offsets absolute). False
// for another byte order or version, a cycle, a chain over the cap, or an IFD that does not
// lie in the stream after the header.
bool FindInsertPoint(TQVStream& stream, int64_t start, int32_t index, TInsertPoint& point) {
  const int64_t size = stream.Size();
  const auto refuse = [&point](std::string why) {
    point.why = std::move(why);
    return false;
  };
  uint8_t header[8];
  if (QVTIFFReadAt(stream, start, header, 8) != 8)
    return refuse(QVReason(nullptr, "no 8-byte header at byte %lld of the %lld-byte stream",
                           static_cast<long long>(start), static_cast<long long>(size)));
  if (header[0] != 'I' || header[1] != 'I' || QVTIFFLoadUInt(header + 2, 2, true) != 42)
    return refuse("pages are inserted only into classic little-endian files (II, version 42)");
  TQVTIFFChainWalker walker;
  int64_t slot = start + 4;
  uint32_t value = static_cast<uint32_t>(QVTIFFLoadUInt(header + 4, 4, true));
  bool chosen = false;
  // The bytes that decide the chain (each IFD's entry count and next offset): the new link
  // must not overwrite any of them but its own slot, or the chain changes under the writer.
  std::vector<std::pair<int64_t, int64_t>> fields;
  for (int32_t k = 0;; ++k) {
    if (!chosen && k == index) {
      point.slot = slot;
      point.next = value;
      chosen = true;
    }
    if (value == 0) break;
    const int64_t at = value;
    if (at < start + 8 || at + 2 > size || !walker.Visit(value))
      return refuse(QVReason(nullptr, "directory %d at byte %lld lies outside the %lld-byte stream or repeats", k,
                             static_cast<long long>(at), static_cast<long long>(size)));
    uint8_t buf[4];
    QVTIFFReadAt(stream, at, buf, 2);
    const int64_t entries = static_cast<int64_t>(QVTIFFLoadUInt(buf, 2, true));
    const int64_t link = at + 2 + 12 * entries;
    if (entries == 0 || link + 4 > size)
      return refuse(QVReason(nullptr, "directory %d at byte %lld has %lld entries, ending past the %lld-byte stream", k,
                             static_cast<long long>(at), static_cast<long long>(entries), static_cast<long long>(size)));
    QVTIFFReadAt(stream, link, buf, 4);
    fields.emplace_back(at, at + 2);
    fields.emplace_back(link, link + 4);
    slot = link;
    value = static_cast<uint32_t>(QVTIFFLoadUInt(buf, 4, true));
    ++point.pages;
  }
  if (!chosen) {
    point.slot = slot;
    point.next = 0;
  }
  for (const auto& [from, to] : fields)
    if (!(from == point.slot && to == point.slot + 4) && from < point.slot + 4 && point.slot < to)
      return refuse(QVReason(nullptr, "the link at byte %lld overlaps the directory fields at bytes %lld to %lld",
                             static_cast<long long>(point.slot), static_cast<long long>(from), static_cast<long long>(to)));
  return true;
}

// ---------------------------------------------------------------------------------------
class TTIFFWriterContext {
 public:
  TTIFFWriterContext(TIOParams& params, TProgressRec& progress, std::atomic<bool>& aborting)
      : RefParams(&params), fProgress(progress), fAborting(aborting) {}

  int32_t Run(TQVStream& stream, bool ins, TQVBitmap* bitmap);

  TIFFLZWCompFunc LZWCompFunc = nullptr;
  int32_t Compression = tcNone;
  int32_t T4Options = 0;
  uint32_t FillOrder = 1;
  uint8_t Photomet = ioTIFF_RGB;
  int32_t Predictor = 1;
  std::unique_ptr<TQVQuantizer> qt;
  int32_t BitsPerSample = 8;
  int32_t jpegquality = 80;
  uint8_t jpegcolorspace = ioJPEG_YCbCr;
  TIOParams* RefParams;
  bool hasalpha = false;

 private:
  bool Aborting() const { return fAborting.load(std::memory_order_relaxed); }
  // Stops the write and says why ("TIFF: " and the printf text). The flag may be the
  // writer's own when the caller gave none.
  [[gnu::format(printf, 2, 3)]] void Fail(const char* format, ...) {
    if (fProgress.Failure) {
      va_list args;
      va_start(args, format);
      fProgress.Failure->SetReason(QVReasonV("TIFF", format, args));
      va_end(args);
    }
    fAborting.store(true);
  }

  // Parameters against the bitmap (written back into the parameters); false when a work
  // copy could not be made.
  bool Reconcile(TQVBitmap& bitmap);
  // Photometric, compression and predictor; false when the page needs an encoder this
  // build does not have.
  bool ChooseCompression();
  void ChoosePhotometric();
  void ChooseCodec();
  bool SettleCompression(uint8_t pagePhotomet);
  void ChooseRowForm();
  void Quantize(int32_t bits);
  bool UseCopy(TQVPixelFormat format);
  bool MakeBilevel();
  std::unique_ptr<TQVBitmap> ConvertedCopy(TQVBitmap& source, TQVPixelFormat format);
  bool AlphaIsTransparent();

  void WriteLeadingTags(TQVStream& s, TQVTIFFIFDWriter& ifd);
  void WritePageTags(TQVStream& s, TQVTIFFIFDWriter& ifd);
  void WriteTrailingTags(TQVStream& s, TQVTIFFIFDWriter& ifd);
  void WriteStrip(TQVStream& s, TQVTIFFIFDWriter& ifd);
  std::vector<uint16_t> BitsPerSampleValues() const;
  uint16_t SamplesPerPixelValue() const;

  // Row y in the written layout; nullptr when the bitmap gives no row.
  const uint8_t* FormRow(int32_t y, int64_t& bytes);
  void BeginCompressor(int64_t rows, int64_t rowBytes);
  void CompressRow(TQVStream& s, const uint8_t* row, int64_t bytes);
  void FinalizeCompressors(TQVStream& s);

  TProgressRec& fProgress;
  std::atomic<bool>& fAborting;
  TQVBitmap* fWork = nullptr;
  std::unique_ptr<TQVBitmap> fOwnedWork;
  TQVBitmap* fAlpha = nullptr;  // the work bitmap's alpha plane, when written
  std::vector<TRGB> fColorMap = std::vector<TRGB>(256);
  std::vector<uint8_t> fRow, fScratch;
  std::unique_ptr<TTIFFStripEncoder> fEncoder;  // the page's, from the codec table
  int32_t fZipLevel = Z_DEFAULT_COMPRESSION;
};

std::unique_ptr<TQVBitmap> TTIFFWriterContext::ConvertedCopy(TQVBitmap& source, TQVPixelFormat format) {
  std::unique_ptr<TQVBitmap> via;
  TQVBitmap* from = &source;
  if (format != qv24RGB && !ConvertsDirectly(source.PixelFormat())) {
    via = ConvertedCopy(source, qv24RGB);
    if (!via) return nullptr;
    from = via.get();
  }
  auto copy = std::make_unique<TQVBitmap>();
  copy->SetDefaultDitherMethod(source.DefaultDitherMethod());
  if (!copy->Allocate(source.Width(), source.Height(), format)) return nullptr;
  const TQVDataAccess access = from->Access();
  from->SetAccess(qvdRead);
  copy->CopyAndConvertFormat(*from);
  from->UnMapAll();
  from->SetAccess(access);
  return copy;
}

bool TTIFFWriterContext::UseCopy(TQVPixelFormat format) {
  auto copy = ConvertedCopy(*fWork, format);
  if (!copy) return false;
  fOwnedWork = std::move(copy);
  fWork = fOwnedWork.get();
  return true;
}

// Step 4's two-colour rule: with exactly two colours the darker becomes 0, the other 1;
// otherwise the plain conversion to one bit.
bool TTIFFWriterContext::MakeBilevel() {
  TQVBitmap& src = *fWork;
  const TQVPixelFormat f = src.PixelFormat();
  const int32_t w = src.Width(), h = src.Height();
  TRGB colours[2];
  int32_t found = 0;
  const TQVDataAccess access = src.Access();
  src.SetAccess(qvdRead);
  for (int32_t y = 0; y < h && found <= 2; ++y) {
    const uint8_t* row = src.ScanLine(y);
    if (!row) continue;
    for (int32_t x = 0; x < w; ++x) {
      const TRGB c = QVReadPixelRGB(f, row, x, src.GetPaletteBuffer(), src.GetPaletteLen());
      if ((found > 0 && c == colours[0]) || (found > 1 && c == colours[1])) continue;
      if (found == 2) {
        found = 3;
        break;
      }
      colours[found++] = c;
    }
  }
  std::unique_ptr<TQVBitmap> out;
  if (found == 2) {
    const TRGB dark = QVGray8(colours[1]) < QVGray8(colours[0]) ? colours[1] : colours[0];
    out = std::make_unique<TQVBitmap>();
    if (out->Allocate(w, h, qv1g)) {
      for (int32_t y = 0; y < h; ++y) {
        const uint8_t* row = src.ScanLine(y);
        uint8_t* d = out->ScanLine(y);
        if (!row || !d) continue;
        std::memset(d, 0, static_cast<size_t>((w + 7) / 8));
        for (int32_t x = 0; x < w; ++x)
          if (!(QVReadPixelRGB(f, row, x, src.GetPaletteBuffer(), src.GetPaletteLen()) == dark))
            d[x >> 3] |= qvbitmask1[x & 7];
      }
    } else {
      out.reset();
    }
  }
  src.UnMapAll();
  src.SetAccess(access);
  if (found != 2) return UseCopy(qv1g);
  if (!out) return false;
  fOwnedWork = std::move(out);
  fWork = fOwnedWork.get();
  return true;
}

void TTIFFWriterContext::Quantize(int32_t bits) {
  qt = std::make_unique<TQVQuantizer>(*fWork, std::span<TRGB>(fColorMap), std::min(1 << bits, 256));
}

bool TTIFFWriterContext::Reconcile(TQVBitmap& bitmap) {
  TIOParams& p = *RefParams;
  int32_t bits = p.BitsPerSample(), samples = p.SamplesPerPixel();
  // Values that came from files: keep 2^bits and the sample arithmetic defined.
  if (bits < 1 || bits > 16) bits = 8;
  if (samples < 1) samples = 1;
  // One sample of 9 to 15 bits (12-bit gray) has no row form: it is written at 16 bits.
  if (samples == 1 && bits > 8 && bits < 16) bits = 16;
  uint8_t pi = p.TIFF_PhotometInterpret();
  uint8_t comp = p.TIFF_Compression();

  fWork = &bitmap;
  TQVPixelFormat pf = fWork->PixelFormat();
  // Formats without a row form of their own, and gray or palette bytes asked for as more
  // than one sample, are written from an RGB copy.
  if (!HasRowForm(pf) || ((pf == qv8p || pf == qv8g || pf == qv16g) && samples != 1)) {
    if (!UseCopy(qv24RGB)) return false;
    pf = qv24RGB;
  }
  const bool alpha = fWork->HasAlphaChannel();

  // One bit a pixel is always black-is-zero.
  if ((pf == qv1g || pf == qv24RGB) && samples == 1 && bits == 1) pi = ioTIFF_BLACKISZERO;
  // RGB asked for as one or two 8-bit samples: a palette, or RGBA when there is alpha.
  if (pf == qv24RGB && samples <= 2 && bits == 8) {
    if (!alpha) {
      pi = ioTIFF_RGBPALETTE;
      samples = 1;
    } else {
      pi = ioTIFF_RGB;
      samples = 4;
      comp = ioTIFF_UNCOMPRESSED;
    }
  }
  // JPEG streams have no 1-bit form: bilevel pages are written from an RGB copy.
  const bool jpeg = comp == ioTIFF_JPEG || comp == ioTIFF_OLDJPEG;
  if (bits == 1 && samples == 1 && IsGray(pi) && !jpeg) {
    if (pf != qv1g && !MakeBilevel()) return false;
  } else if (pf == qv1g) {
    if (!UseCopy(qv24RGB)) return false;
  }
  pf = fWork->PixelFormat();
  // Palette and gray bytes are written at their own depth, so rows and tags agree.
  if (pf == qv8p || pf == qv8g) bits = 8;
  if (pf == qv16g) bits = 16;
  if (samples == 1 && (bits <= 8 || bits == 16) && (bits > 1 || pi == ioTIFF_RGBPALETTE) &&
      (pf == qv24RGB || pf == qv8p || pf == qv8g || pf == qv16g)) {
    // One sample of up to 8 or 16 bits: the quantizer decides between gray and a palette.
    Quantize(bits);
    if (qt->GrayScale()) {
      pi = ioTIFF_BLACKISZERO;
    } else {
      if (comp != ioTIFF_LZW && comp != ioTIFF_PACKBITS && comp != ioTIFF_ZIP) comp = ioTIFF_UNCOMPRESSED;
      pi = ioTIFF_RGBPALETTE;
      if (bits == 16) bits = 8;
    }
  }
  // A palette has one sample; 48-bit pixels are written as three 16-bit samples.
  if (pi == ioTIFF_RGBPALETTE && samples > 1) pi = ioTIFF_RGB;
  if (pf == qv48RGB) {
    samples = 3;
    bits = 16;
    pi = ioTIFF_RGB;
  }
  // Deep samples other than 48-bit RGB and one-sample gray come down to 8-bit RGB.
  if (bits > 8 && samples != 1) {
    samples = 3;
    bits = 8;
    pi = ioTIFF_RGB;
  }
  // The photometric follows the samples: three are RGB, one bit is gray, YCbCr only in
  // JPEG, and RGB without alpha has three samples.
  if (IsGray(pi) && bits == 8 && samples == 3) pi = ioTIFF_RGB;
  if (pi == ioTIFF_RGB && samples == 1 && bits == 1) pi = ioTIFF_BLACKISZERO;
  if (pi == ioTIFF_YCBCR && comp != ioTIFF_JPEG) pi = ioTIFF_RGB;
  if (pi == ioTIFF_RGB && samples > 3) samples = 3;
  // 48-bit pixels again, after the deep-sample rule above took their bits to 8.
  if (pf == qv48RGB) {
    samples = 3;
    bits = 16;
    pi = ioTIFF_RGB;
  }
  if (pf == qvCMYK) {
    samples = 4;
    bits = 8;
    pi = ioTIFF_CMYK;
  }

  p.SetBitsPerSample(bits);
  p.SetSamplesPerPixel(samples);
  p.SetTIFF_PhotometInterpret(pi);
  p.SetTIFF_Compression(comp);
  p.SetTIFF_ZIPCompression(std::clamp(p.TIFF_ZIPCompression(), 0, 2));
  BitsPerSample = bits;
  return true;
}

bool TTIFFWriterContext::ChooseCompression() {
  ChoosePhotometric();
  const uint8_t pagePhotomet = Photomet;
  ChooseCodec();
  if (!SettleCompression(pagePhotomet)) return false;
  if (Compression == tcJPEG || Compression == tcOldJPEG) {
    // The codec always writes 8-bit samples, whatever depth the source had.
    BitsPerSample = 8;
    RefParams->SetBitsPerSample(8);
    RefParams->SetSamplesPerPixel(SamplesPerPixelValue());
    hasalpha = false;
    return true;
  }
  ChooseRowForm();
  return true;
}

// The photometric the parameters ask for, before the compression has its say.
void TTIFFWriterContext::ChoosePhotometric() {
  TIOParams& p = *RefParams;
  switch (p.TIFF_PhotometInterpret()) {
    case ioTIFF_WHITEISZERO:
    case ioTIFF_BLACKISZERO: Photomet = ioTIFF_BLACKISZERO; break;
    case ioTIFF_RGBPALETTE: Photomet = ioTIFF_RGBPALETTE; break;
    case ioTIFF_CMYK:
      Photomet = ioTIFF_CMYK;
      p.SetSamplesPerPixel(4);
      break;
    case ioTIFF_CIELAB: Photomet = ioTIFF_CIELAB; break;
    default: Photomet = ioTIFF_RGB; break;
  }
}

// The Compression tag, the T4 options and the photometric a compression imposes (fax pages
// are white-is-zero, JPEG follows its colour space).
void TTIFFWriterContext::ChooseCodec() {
  TIOParams& p = *RefParams;
  T4Options = 0;
  switch (p.TIFF_Compression()) {
    case ioTIFF_UNCOMPRESSED: Compression = tcNone; break;
    case ioTIFF_CCITT1D:
      Compression = tcCCITT1D;
      Photomet = ioTIFF_WHITEISZERO;
      break;
    case ioTIFF_G3FAX1D:
      Compression = tcGroup3;
      Photomet = ioTIFF_WHITEISZERO;
      break;
    case ioTIFF_G3FAX2D:
      Compression = tcGroup3;
      T4Options = 1;
      Photomet = ioTIFF_WHITEISZERO;
      break;
    case ioTIFF_G4FAX:
      Compression = tcGroup4;
      Photomet = ioTIFF_WHITEISZERO;
      break;
    case ioTIFF_LZW:
      Compression = tcLZW;
      Predictor = 2;
      LZWCompFunc = p.TIFF_LZWCompFunc() ? p.TIFF_LZWCompFunc() : QVGlobalSettings().DefTIFF_LZWCOMPFUNC;
      if (!LZWCompFunc) {
        Compression = tcNone;
        Predictor = 1;
      }
      break;
    case ioTIFF_OLDJPEG:
    case ioTIFF_JPEG:
      Compression = p.TIFF_Compression() == ioTIFF_JPEG ? tcJPEG : tcOldJPEG;
      jpegquality = p.TIFF_JPEGQuality();
      jpegcolorspace = p.TIFF_JPEGColorSpace();
      switch (jpegcolorspace) {
        case ioJPEG_GRAYLEV: Photomet = ioTIFF_BLACKISZERO; break;
        case ioJPEG_YCbCr: Photomet = ioTIFF_YCBCR; break;
        case ioJPEG_CMYK: Photomet = ioTIFF_CMYK; break;
        case ioJPEG_YCbCrK:
          Photomet = ioTIFF_RGB;
          jpegcolorspace = ioJPEG_RGB;
          break;
        default: Photomet = ioTIFF_RGB; break;
      }
      break;
    case ioTIFF_PACKBITS: Compression = tcPackBits; break;
    case ioTIFF_ZIP:
    case ioTIFF_DEFLATE: Compression = tcDeflate; break;
    default: Compression = tcNone; break;
  }
}

// Fill order, the fall-backs for pages a compression cannot take, the predictor; false for a
// compression without an encoder.
bool TTIFFWriterContext::SettleCompression(uint8_t pagePhotomet) {
  TIOParams& p = *RefParams;
  FillOrder = static_cast<uint32_t>(p.TIFF_FillOrder());
  const TQVPixelFormat pf = fWork->PixelFormat();
  if (pf != qv1g && IsCCITT(Compression)) {
    Compression = tcNone;
    // Gray and palette bytes keep their own photometric: RGB tags over one-sample rows
    // would describe a different file.
    if (pf == qv8p || pf == qv8g || pf == qv16g) Photomet = pagePhotomet;
  }
  const int32_t samples = p.SamplesPerPixel();
  // Only the RGB rows apply the differences; any other row form keeps predictor 1.
  if (!(BitsPerSample == 8 && (samples == 1 || samples == 3) && Photomet == ioTIFF_RGB && pf == qv24RGB &&
        !fWork->HasAlphaChannel()))
    Predictor = 1;
  // Compressions without an encoder here are refused before anything is written; JPEG
  // takes its own route.
  const TTIFFCodecInfo* codec = QVTIFFCodecByNumber(static_cast<uint16_t>(Compression));
  if (!codec || (!codec->MakeEncoder && Compression != tcJPEG && Compression != tcOldJPEG)) return false;
  return true;
}

// The rows' form: gray or palette through the quantizer, alpha when the rows carry it, the
// Deflate level.
void TTIFFWriterContext::ChooseRowForm() {
  TIOParams& p = *RefParams;
  const TQVPixelFormat pf = fWork->PixelFormat();
  // A gray or palette row form needs the quantizer; photometrics the reconciliation did not
  // give one (white-is-zero over three samples, say) get it here.
  if (pf == qv24RGB && (Photomet == ioTIFF_BLACKISZERO || Photomet == ioTIFF_RGBPALETTE) && !qt) {
    if (BitsPerSample > 8 && BitsPerSample != 16) BitsPerSample = 8;
    p.SetSamplesPerPixel(1);
    Quantize(BitsPerSample);
    if (!qt->GrayScale()) {
      Photomet = ioTIFF_RGBPALETTE;
      if (BitsPerSample == 16) BitsPerSample = 8;
    }
    p.SetBitsPerSample(BitsPerSample);
    p.SetTIFF_PhotometInterpret(Photomet);
  }

  int32_t rowSamples = 3;
  if (Photomet == ioTIFF_CMYK) rowSamples = 4;
  else if (Photomet == ioTIFF_WHITEISZERO || Photomet == ioTIFF_BLACKISZERO || Photomet == ioTIFF_RGBPALETTE ||
           Photomet == ioTIFF_TRANSPMASK)
    rowSamples = 1;
  const bool rowsCarryAlpha = (pf == qv24RGB && (Photomet == ioTIFF_RGB || Photomet == ioTIFF_CMYK)) || pf == qvCMYK;
  hasalpha = rowsCarryAlpha && (rowSamples == 3 || rowSamples == 4) &&
             (Compression == tcNone || Compression == tcPackBits || Compression == tcLZW) && AlphaIsTransparent();
  if (hasalpha) fAlpha = fWork->AlphaChannel();
  const int32_t level = p.TIFF_ZIPCompression();
  fZipLevel = level == 0 ? Z_BEST_SPEED : level == 2 ? Z_BEST_COMPRESSION : Z_DEFAULT_COMPRESSION;
}

bool TTIFFWriterContext::AlphaIsTransparent() {
  if (!fWork->HasAlphaChannel()) return false;
  TQVBitmap& a = *fWork->AlphaChannel();
  if (a.Full() || a.Width() != fWork->Width() || a.Height() != fWork->Height() || a.PixelFormat() != qv8g) return false;
  const TQVDataAccess access = a.Access();
  a.SetAccess(qvdRead);
  bool transparent = false;
  for (int32_t y = 0; y < a.Height() && !transparent; ++y) {
    const uint8_t* row = a.ScanLine(y);
    if (!row) continue;
    for (int32_t x = 0; x < a.Width(); ++x)
      if (row[x] != 255) {
        transparent = true;
        break;
      }
  }
  a.UnMapAll();
  a.SetAccess(access);
  return transparent;
}

// ---------------------------------------------------------------------------------------
// Tags.

void TTIFFWriterContext::WriteLeadingTags(TQVStream& s, TQVTIFFIFDWriter& ifd) {
  // The EXIF block writer, which replaces these when EXIF_HasEXIFData is set, belongs to
  // the metadata unit.
  TIOParams& p = *RefParams;
  ifd.WriteString(s, QVTIFFTAG_IMAGEDESCRIPTION, fAborting, p.TIFF_ImageDescription());
  ifd.WriteSingleRational(s, QVTIFFTAG_XRESOLUTION, nullptr, fAborting, p.DpiX());
  ifd.WriteSingleRational(s, QVTIFFTAG_YRESOLUTION, nullptr, fAborting, p.DpiY());
  ifd.WriteSingleShort(QVTIFFTAG_RESOLUTIONUNIT, 2);
}

std::vector<uint16_t> TTIFFWriterContext::BitsPerSampleValues() const {
  if (Compression == tcJPEG || Compression == tcOldJPEG) return std::vector<uint16_t>(SamplesPerPixelValue(), 8);
  const int32_t extra = hasalpha ? 1 : 0;
  switch (fWork->PixelFormat()) {
    case qv1g: return {1};
    case qv8p:
    case qv8g: return {8};
    case qv16g: return {16};
    case qv24RGB:
      if (Photomet == ioTIFF_BLACKISZERO || Photomet == ioTIFF_RGBPALETTE) return {static_cast<uint16_t>(BitsPerSample)};
      return std::vector<uint16_t>(static_cast<size_t>((Photomet == ioTIFF_CMYK ? 4 : 3) + extra), 8);
    case qvCMYK: return std::vector<uint16_t>(static_cast<size_t>(4 + extra), 8);
    case qv48RGB: return {16, 16, 16};
    default: return {};
  }
}

uint16_t TTIFFWriterContext::SamplesPerPixelValue() const {
  if (Compression == tcJPEG || Compression == tcOldJPEG)
    return Photomet == ioTIFF_BLACKISZERO ? 1 : Photomet == ioTIFF_CMYK ? 4 : 3;
  if (fWork->PixelFormat() == qv1g) return 1;
  int32_t n = 3;
  if (Photomet == ioTIFF_BLACKISZERO || Photomet == ioTIFF_RGBPALETTE) n = 1;
  else if (Photomet == ioTIFF_CMYK) n = 4;
  return static_cast<uint16_t>(n + (hasalpha ? 1 : 0));
}

void TTIFFWriterContext::WritePageTags(TQVStream& s, TQVTIFFIFDWriter& ifd) {
  ifd.WriteSingleLong(QVTIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(fWork->Width()));
  ifd.WriteSingleLong(QVTIFFTAG_IMAGELENGTH, static_cast<uint32_t>(fWork->Height()));
  ifd.WriteMultiShort(s, QVTIFFTAG_BITSPERSAMPLE, fAborting, BitsPerSampleValues());
  ifd.WriteSingleShort(QVTIFFTAG_COMPRESSION, static_cast<uint16_t>(Compression));
  if (fWork->PixelFormat() == qv1g) {
    if (Photomet == ioTIFF_WHITEISZERO || Photomet == ioTIFF_BLACKISZERO) ifd.WriteSingleShort(QVTIFFTAG_PHOTOMETRIC, Photomet);
  } else {
    uint16_t v = 2;
    switch (Photomet) {
      case ioTIFF_BLACKISZERO: v = 1; break;
      case ioTIFF_RGBPALETTE: v = 3; break;
      case ioTIFF_CMYK: v = 5; break;
      case ioTIFF_YCBCR: v = 6; break;
      case ioTIFF_CIELAB: v = 8; break;
      default: break;
    }
    ifd.WriteSingleShort(QVTIFFTAG_PHOTOMETRIC, v);
  }
  ifd.WriteString(s, QVTIFFTAG_DOCUMENTNAME, fAborting, RefParams->TIFF_DocumentName());
  if (IsCCITT(Compression)) {
    ifd.WriteSingleShort(QVTIFFTAG_FILLORDER, static_cast<uint16_t>(FillOrder == 2 ? 2 : 1));
    ifd.WriteSingleShort(QVTIFFTAG_PLANARCONFIG, 1);
    ifd.WriteSingleShort(QVTIFFTAG_CLEANFAXDATA, 0);
    // Each option tag only with its own compression: libtiff knows 292 only for Group 3
    // and 293 only for Group 4.
    if (Compression == tcGroup3) ifd.WriteSingleLong(QVTIFFTAG_T4OPTIONS, static_cast<uint32_t>(T4Options));
    if (Compression == tcGroup4) ifd.WriteSingleLong(QVTIFFTAG_T6OPTIONS, 0);
  }
}

void TTIFFWriterContext::WriteTrailingTags(TQVStream& s, TQVTIFFIFDWriter& ifd) {
  TIOParams& p = *RefParams;
  // Unassociated alpha: the rows carry straight alpha.
  if (hasalpha) ifd.WriteSingleShort(QVTIFFTAG_EXTRASAMPLES, 2);
  ifd.WriteSingleShort(QVTIFFTAG_SAMPLESPERPIXEL, SamplesPerPixelValue());
  if (Predictor == 2) ifd.WriteSingleShort(QVTIFFTAG_PREDICTOR, 2);
  ifd.WriteString(s, QVTIFFTAG_PAGENAME, fAborting, p.TIFF_PageName());
  if (p.TIFF_XPos() != 0) ifd.WriteSingleRational(s, QVTIFFTAG_XPOSITION, nullptr, fAborting, p.TIFF_XPos());
  if (p.TIFF_YPos() != 0) ifd.WriteSingleRational(s, QVTIFFTAG_YPOSITION, nullptr, fAborting, p.TIFF_YPos());
  ifd.WriteSingleLong(QVTIFFTAG_NEWSUBFILETYPE, static_cast<uint32_t>(p.TIFF_NewSubfileType()));
  if (p.TIFF_PageNumber() >= 0 || p.TIFF_PageCount() >= 0)
    ifd.WriteMultiShort(s, QVTIFFTAG_PAGENUMBER, fAborting,
                        {static_cast<uint16_t>(p.TIFF_PageNumber()), static_cast<uint16_t>(p.TIFF_PageCount())});
  ifd.WriteArrayOfByte(s, QVTIFFTAG_PHOTOSHOP, fAborting, p.TIFF_PhotoshopImageResources(), QVTIFFTYPE_BYTE);
  ifd.WriteArrayOfByte(s, QVTIFFTAG_IMAGESOURCEDATA, fAborting, p.TIFF_PhotoshopImageSourceData(), QVTIFFTYPE_UNDEFINED);
  if (Photomet == ioTIFF_RGBPALETTE) {
    // One entry per value the written bits can hold; entries the quantizer left are zero.
    const size_t n = size_t{1} << BitsPerSample;
    std::vector<uint16_t> map(3 * n, 0);
    for (size_t i = 0; i < n && i < fColorMap.size(); ++i) {
      map[i] = static_cast<uint16_t>(fColorMap[i].r * 257);
      map[n + i] = static_cast<uint16_t>(fColorMap[i].g * 257);
      map[2 * n + i] = static_cast<uint16_t>(fColorMap[i].b * 257);
    }
    ifd.WriteMultiShort(s, QVTIFFTAG_COLORMAP, fAborting, map);
  }
}

// ---------------------------------------------------------------------------------------
// Strips.

const uint8_t* TTIFFWriterContext::FormRow(int32_t y, int64_t& bytes) {
  TQVBitmap& b = *fWork;
  const int64_t w = b.Width();
  const uint8_t* src = b.ScanLine(y);
  if (!src) return nullptr;
  const uint8_t* alpha = nullptr;
  if (hasalpha) {
    alpha = fAlpha->ScanLine(y);
    if (!alpha) return nullptr;
  }
  uint8_t* d = fRow.data();
  switch (b.PixelFormat()) {
    case qv1g:
      bytes = (w + 7) / 8;
      if (!IsCCITT(Compression)) return src;
      // The fax coders take 1 for black; qv1g keeps 1 for white. The page says WhiteIsZero.
      for (int64_t i = 0; i < bytes; ++i) d[i] = static_cast<uint8_t>(~src[i]);
      return d;
    case qv8p:
      bytes = w;
      if (Photomet != ioTIFF_BLACKISZERO) return src;
      // A gray palette is written as its gray values, whatever order its entries are in.
      for (int64_t x = 0; x < w; ++x) d[x] = fColorMap[src[x]].r;
      return d;
    case qv8g: bytes = w; return src;
    case qv16g: bytes = 2 * w; return src;
    case qv48RGB: bytes = 6 * w; return src;
    case qvCMYK: bytes = InkRow(src, alpha, d, w); return d;
    case qv24RGB: break;
    default: return nullptr;
  }
  const int32_t n = static_cast<int32_t>(w);
  switch (Photomet) {
    case ioTIFF_CMYK:
      QVConvertColorFunction()(src, qvcmsBGR, fScratch.data(), qvcmsCMYK, n, nullptr);
      bytes = InkRow(fScratch.data(), alpha, d, w);
      return d;
    case ioTIFF_CIELAB:
      QVConvertColorFunction()(src, qvcmsBGR, d, qvcmsCIELab, n, nullptr);
      bytes = 3 * w;
      return d;
    case ioTIFF_BLACKISZERO:
    case ioTIFF_RGBPALETTE: {
      const int32_t last = qt->NCol() - 1;
      const auto index = [&](int64_t x) {
        TRGB c;
        std::memcpy(&c, src + 3 * x, 3);
        return static_cast<uint32_t>(std::clamp(qt->GetRGBIndex(c), 0, last));
      };
      if (BitsPerSample == 8) {
        bytes = w;
        for (int64_t x = 0; x < w; ++x) d[x] = static_cast<uint8_t>(index(x));
      } else if (BitsPerSample == 16) {
        bytes = 2 * w;
        for (int64_t x = 0; x < w; ++x) {
          const uint16_t v = static_cast<uint16_t>(index(x) * 257);
          std::memcpy(d + 2 * x, &v, 2);
        }
      } else {
        bytes = (w * BitsPerSample + 7) / 8;
        TBitPacker packer(d, BitsPerSample);
        for (int64_t x = 0; x < w; ++x) packer.Put(index(x));
        packer.End();
      }
      return d;
    }
    default: break;
  }
  if (hasalpha) {
    bytes = 4 * w;
    for (int64_t x = 0; x < w; ++x, src += 3, d += 4) {
      d[0] = src[2];
      d[1] = src[1];
      d[2] = src[0];
      d[3] = alpha[x];
    }
    return fRow.data();
  }
  bytes = 3 * w;
  QVSwapRedBlueRow(src, d, n);
  if (Predictor == 2)
    for (int64_t i = bytes - 1; i >= 3; --i) fRow[static_cast<size_t>(i)] = static_cast<uint8_t>(fRow[static_cast<size_t>(i)] - fRow[static_cast<size_t>(i - 3)]);
  return fRow.data();
}

void TTIFFWriterContext::BeginCompressor(int64_t rows, int64_t rowBytes) {
  if (!fEncoder) {
    const TTIFFCodecInfo* codec = QVTIFFCodecByNumber(static_cast<uint16_t>(Compression));
    TTIFFCodecContext context;
    context.LZWComp = LZWCompFunc;
    context.ZipLevel = fZipLevel;
    fEncoder = codec && codec->MakeEncoder ? codec->MakeEncoder(context) : nullptr;
    if (!fEncoder) {
      Fail("compression %d cannot be written", Compression);
      return;
    }
  }
  TTIFFStripLayout layout;
  layout.Rows = static_cast<int32_t>(rows);
  layout.RowBytes = rowBytes;
  layout.Width = fWork->Width();
  layout.BitsPerSample = BitsPerSample;
  layout.ReverseBits = FillOrder == 2;
  layout.Options = static_cast<uint32_t>(T4Options);
  if (!fEncoder->Begin(layout)) Fail("%s", fEncoder->Why().c_str());
}

void TTIFFWriterContext::CompressRow(TQVStream& s, const uint8_t* row, int64_t bytes) {
  if (fEncoder && !Aborting() && !fEncoder->Put(row, bytes, s)) Fail("%s", fEncoder->Why().c_str());
}

void TTIFFWriterContext::FinalizeCompressors(TQVStream& s) {
  if (fEncoder && !fEncoder->Finish(s)) Fail("%s", fEncoder->Why().c_str());
}

void TTIFFWriterContext::WriteStrip(TQVStream& s, TQVTIFFIFDWriter& ifd) {
  TQVBitmap& b = *fWork;
  if (Compression == tcOldJPEG) {
    WriteOldJpeg(s, b, ifd, jpegquality, jpegcolorspace, fProgress);
    return;
  }
  if (Compression == tcJPEG) {
    const int64_t start = s.Position();
    WriteStripJpeg(s, b, jpegquality, jpegcolorspace, fProgress);
    const int64_t end = s.Position();
    if (start > kMaxOffset || end - start > kMaxOffset)
      Fail("a JPEG strip of %lld bytes at byte %lld passes the 4 GiB offset limit",
           static_cast<long long>(end - start), static_cast<long long>(start));
    if (Aborting()) return;
    const uint32_t offset = static_cast<uint32_t>(start), count = static_cast<uint32_t>(end - start);
    ifd.WriteSingleLong(QVTIFFTAG_ROWSPERSTRIP, static_cast<uint32_t>(b.Height()));
    ifd.WriteMultiLongEx(s, QVTIFFTAG_STRIPOFFSETS, fAborting, 1, &offset);
    ifd.WriteMultiLongEx(s, QVTIFFTAG_STRIPBYTECOUNTS, fAborting, 1, &count);
    return;
  }
  const int64_t h = b.Height();
  int64_t rowsPerStrip = h;
  if (!IsDeflate(Compression)) {
    int64_t count = std::max(0, RefParams->TIFF_StripCount());
    if (count == 0) count = std::max<int64_t>(1, h * b.RowLen() / MAXSTRIPDIM);
    rowsPerStrip = std::max<int64_t>(1, h / count);
  }
  const int64_t strips = (h + rowsPerStrip - 1) / rowsPerStrip;
  std::vector<uint32_t> offsets(static_cast<size_t>(strips)), counts(static_cast<size_t>(strips));

  // Widest row form: CMYK with alpha, 5 bytes per pixel; 48-bit rows are not formed here.
  fRow.assign(static_cast<size_t>(5 * static_cast<int64_t>(b.Width()) + 8), 0);
  if (b.PixelFormat() == qv24RGB && Photomet == ioTIFF_CMYK) fScratch.assign(static_cast<size_t>(4 * static_cast<int64_t>(b.Width())), 0);

  const TQVDataAccess access = b.Access();
  b.SetAccess(qvdRead);
  TQVDataAccess alphaAccess = qvdRead;
  if (fAlpha) {
    alphaAccess = fAlpha->Access();
    fAlpha->SetAccess(qvdRead);
  }
  fProgress.per1 = 100.0 / static_cast<double>(h);
  fProgress.val = 0;
  int32_t lastPercent = -1;
  size_t strip = 0;
  const auto startStrip = [&] {
    const int64_t pos = s.Position();
    if (pos > kMaxOffset) Fail("strip %zu would start at byte %lld, past the 4 GiB offset limit", strip, static_cast<long long>(pos));
    offsets[strip] = static_cast<uint32_t>(pos);
  };
  startStrip();
  for (int64_t y = 0; y < h && !Aborting(); ++y) {
    int64_t bytes = 0;
    const uint8_t* row = FormRow(static_cast<int32_t>(y), bytes);
    if (!row) {
      Fail("row %lld of the %lld-row page could not be formed", static_cast<long long>(y), static_cast<long long>(h));
      break;
    }
    // The encoder learns the strip's layout from its first row.
    if (y % rowsPerStrip == 0) BeginCompressor(std::min(rowsPerStrip, h - y), bytes);
    CompressRow(s, row, bytes);
    if ((y + 1) % rowsPerStrip == 0 || y + 1 == h) {
      FinalizeCompressors(s);
      const int64_t length = s.Position() - offsets[strip];
      if (length > kMaxOffset) Fail("strip %zu is %lld bytes, past the 4 GiB limit", strip, static_cast<long long>(length));
      counts[strip] = static_cast<uint32_t>(length);
      if (++strip < offsets.size()) startStrip();
    }
    ++fProgress.val;
    if (fProgress.fOnProgress) {
      const int32_t percent = static_cast<int32_t>(fProgress.val * fProgress.per1);
      if (percent != lastPercent) {
        lastPercent = percent;
        fProgress.Report(percent);
      }
    }
  }
  // An interrupted strip is not finished: the encoder's state goes with it.
  fEncoder.reset();
  b.UnMapAll();
  b.SetAccess(access);
  if (fAlpha) {
    fAlpha->UnMapAll();
    fAlpha->SetAccess(alphaAccess);
  }
  if (Aborting()) return;
  ifd.WriteSingleLong(QVTIFFTAG_ROWSPERSTRIP, static_cast<uint32_t>(rowsPerStrip));
  ifd.WriteMultiLongEx(s, QVTIFFTAG_STRIPOFFSETS, fAborting, static_cast<int32_t>(strips), offsets.data());
  ifd.WriteMultiLongEx(s, QVTIFFTAG_STRIPBYTECOUNTS, fAborting, static_cast<int32_t>(strips), counts.data());
}

// ---------------------------------------------------------------------------------------

int32_t TTIFFWriterContext::Run(TQVStream& stream, bool ins, TQVBitmap* bitmap) {
  const int64_t start = stream.Position();
  TInsertPoint point;
  if (ins && !FindInsertPoint(stream, start, RefParams->TIFF_ImageIndex(), point)) {
    Fail("cannot insert page %d: %s", RefParams->TIFF_ImageIndex(), point.why.c_str());
    return 0;
  }
  if (bitmap) {
    if (bitmap->IsEmpty() || bitmap->Width() <= 0 || bitmap->Height() <= 0) {
      Fail("an image of %d x %d pixels cannot be written", bitmap->Width(), bitmap->Height());
      return 0;
    }
    if (!Reconcile(*bitmap)) {
      Fail("no memory for a converted copy of the %d x %d image", bitmap->Width(), bitmap->Height());
      return 0;
    }
    if (!ChooseCompression()) {
      Fail("compression %d has no encoder in this build", Compression);
      return 0;
    }
  }

  TTIFFOutput out(stream, fAborting, fProgress.Failure);
  TQVTIFFIFDWriter ifd;
  const bool tagsOnly = !bitmap && !ins;
  TQVMemoryStream tags;
  if (ins) {
    out.Seek(out.Size(), soBeginning);
  } else {
    out.Seek(start, soBeginning);
    const uint8_t placeholder[8] = {};
    SafeStreamWrite(out, fAborting, placeholder, 8);
  }
  WriteLeadingTags(tagsOnly ? static_cast<TQVStream&>(tags) : out, ifd);
  if (bitmap) {
    WritePageTags(out, ifd);
    WriteStrip(out, ifd);
    if (!Aborting()) WriteTrailingTags(out, ifd);
  }
  if (Aborting()) return 0;

  int64_t nextLink = 0;
  const int64_t ifdPosition = ifd.WriteIFD(out, fAborting, -1, nextLink);
  // The directory writer has only the flag: its refusals get their reason here.
  if (Aborting())
    Fail("the directory of %d tags at byte %lld cannot be written: classic files hold 65535 tags and 4 GiB at most",
         ifd.GetCount(), static_cast<long long>(out.Position()));
  const int64_t end = nextLink + 4;
  if (tagsOnly) {
    // The data follows the IFD: every offset moves by the IFD's end.
    out.Flush();
    RelocateIFD(out, tags, true, static_cast<uint32_t>(end), ifdPosition);
    out.Seek(end, soBeginning);
    SafeStreamWrite(out, fAborting, tags.Memory(), tags.Size());
  }
  const int64_t dataEnd = out.Position();
  if (ins && point.next != 0) {
    out.Seek(nextLink, soBeginning);
    SafeStreamWrite(out, fAborting, &point.next, 4);
  }
  out.Flush();
  if (Aborting()) return 0;
  if (ifdPosition > kMaxOffset) {
    Fail("the directory would start at byte %lld, past the 4 GiB offset limit", static_cast<long long>(ifdPosition));
    return 0;
  }
  // Linked last, offset before signature, so an interrupted write leaves no readable header
  // or chain pointing at a partial page.
  const uint32_t link = static_cast<uint32_t>(ifdPosition);
  if (ins) {
    out.Seek(point.slot, soBeginning);
    SafeStreamWrite(out, fAborting, &link, 4);
  } else {
    out.Seek(start + 4, soBeginning);
    SafeStreamWrite(out, fAborting, &link, 4);
    out.Flush();
    if (!Aborting()) {
      const uint8_t signature[4] = {'I', 'I', 42, 0};
      out.Seek(start, soBeginning);
      SafeStreamWrite(out, fAborting, signature, 4);
    }
  }
  out.Seek(dataEnd, soBeginning);
  out.Flush();
  if (Aborting()) return 0;
  return ins ? point.pages + 1 : 1;
}

void RelocateIFDAt(TQVStream& stream, TQVStream& tagsStream, bool littleEndian, uint32_t offset, int64_t position,
                   int32_t depth) {
  // EXIF -> Interop is the deepest nesting written; the bound keeps a bad pointer finite.
  if (depth > 4 || position < 0) return;
  TQVStreamPositionGuard guard(stream);
  const int64_t size = stream.Size();
  uint8_t countBytes[2];
  if (position + 2 > size || QVTIFFReadAt(stream, position, countBytes, 2) != 2) return;
  const int64_t n = static_cast<int64_t>(QVTIFFLoadUInt(countBytes, 2, littleEndian));
  if (position + 2 + 12 * n > size) return;
  std::vector<uint8_t> entries(static_cast<size_t>(12 * n));
  QVTIFFReadAt(stream, position + 2, entries.data(), 12 * n);
  for (int64_t i = 0; i < n; ++i) {
    uint8_t* e = entries.data() + 12 * i;
    const auto tag = static_cast<uint16_t>(QVTIFFLoadUInt(e, 2, littleEndian));
    const auto type = static_cast<uint16_t>(QVTIFFLoadUInt(e + 2, 2, littleEndian));
    const uint64_t count = QVTIFFLoadUInt(e + 4, 4, littleEndian);
    uint32_t value = static_cast<uint32_t>(QVTIFFLoadUInt(e + 8, 4, littleEndian));
    const bool pointer = tag == QVTIFFTAG_EXIFIFD || tag == QVTIFFTAG_EXIFGPSIFD || tag == QVTIFFTAG_INTEROPIFD;
    if (pointer) {
      RelocateIFDAt(tagsStream, tagsStream, littleEndian, offset, value, depth + 1);
    } else if (static_cast<uint64_t>(QVTIFFCalcTagSize(type)) * count <= 4) {
      continue;
    }
    value += offset;
    for (int32_t k = 0; k < 4; ++k) e[8 + k] = static_cast<uint8_t>(value >> (8 * (littleEndian ? k : 3 - k)));
  }
  stream.Seek(position + 2, soBeginning);
  stream.WriteBuffer(entries.data(), static_cast<int64_t>(entries.size()));
}

}  // namespace

void _WritePackBits(const uint8_t* row, int64_t count, TQVStream& stream, std::atomic<bool>& aborting) {
  std::vector<uint8_t> out;
  out.reserve(static_cast<size_t>(std::max<int64_t>(count, 0) + count / 128 + 2));
  QVPackBitsEncode(row, count, out);
  SafeStreamWrite(stream, aborting, out.data(), static_cast<int64_t>(out.size()));
}

void RelocateIFD(TQVStream& stream, TQVStream& tagsStream, bool littleEndian, uint32_t offset, int64_t ifdPosition) {
  RelocateIFDAt(stream, tagsStream, littleEndian, offset, ifdPosition, 0);
}

int32_t TIFFWriteStream(TQVStream& stream, bool ins, TQVBitmap* bitmap, TIOParams& ioParams, TProgressRec& progress) {
  std::atomic<bool> local{false};
  std::atomic<bool>& aborting = progress.Aborting ? *progress.Aborting : local;
  TTIFFWriterContext context(ioParams, progress, aborting);
  std::string why;
  try {
    return context.Run(stream, ins, bitmap);
  } catch (const EQVStreamError& e) {
    why = e.what();
  } catch (const std::bad_alloc&) {
    why = "out of memory";
  }
  if (progress.Failure) progress.Failure->SetReason("TIFF: writing page " + std::to_string(ioParams.TIFF_ImageIndex()) + ": " + why);
  aborting.store(true);
  return 0;
}

void TIFFWriteFunction(TQVStream& stream, TQVBitmap& bitmap, TIOParams& params, TProgressRec& progress) {
  TIFFWriteStream(stream, false, &bitmap, params, progress);
}

}  // namespace quarvel
