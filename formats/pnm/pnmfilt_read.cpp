// Reading PNM: the header tokens, then the raster by magic. A raster that ends early keeps
// the rows read so far (the rest stay as allocated) and warns; a header that cannot describe
// an image, or one whose raster the stream cannot plausibly hold, aborts.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "formats/pnm/pnmfilt.h"
#include "formats/pnm/pnmfilt_internal.h"
#include "image/bitmap.h"
#include "io/io_params.h"
#include "platform/checked.h"
#include "platform/progress.h"
#include "platform/settings.h"
#include "platform/size_gate.h"
#include "platform/stream.h"

namespace quarvel {

using pnm::TSource;
using pnm::TToken;

namespace {

constexpr const char* kModule = "PNM";
// Bounds the content test's reading.
constexpr int64_t kTryLimit = 64 * 1024;

// v of 0..max (clamped there) scaled to 0..top, truncating, in integers.
inline uint32_t Scale(int64_t v, int64_t max, int64_t top) {
  // Values above max are clamped to it, and max is positive, since 0 is refused before any raster.
  // For example, v 200, max 1000 and top 255 give 200 * 255 / 1000 = 51.
  if (v > max) v = max;
  return static_cast<uint32_t>(v * top / max);
}

// A width or height of -1 means missing or not a number; a maximum of 0 means missing.
struct THeader {
  char magic = 0;
  int64_t width = -1;
  int64_t height = -1;
  int64_t maximum = 0;
};

// The sample tokens of P2 and P3; a token that is no number counts as 0, the end of the
// data as false.
bool NextSample(TSource& source, std::string& text, int64_t& value) {
  // A keep of 0 stores no comment text.
  if (pnm::ReadItem(source, text, 0) == TToken::End) return false;
  value = pnm::Number(text);
  if (value < 0) value = 0;
  return true;
}

// Fills an allocated bitmap from the raster after the header. The source, bitmap and header are
// held by reference and must outlive it.
class TReader {
 public:
  TReader(TSource& source, TQVBitmap& bitmap, const THeader& h, const TProgressRec& progress)
      : fSource(source), fBitmap(bitmap), fH(h), fProgress(progress),
        fWidth(static_cast<int32_t>(h.width)), fHeight(static_cast<int32_t>(h.height)) {}

  void Run(bool native) {
    // Only magics 1 to 6 arrive here, because an unknown magic is refused before a reader is made.
    switch (fH.magic) {
      case '1': Plain1(); break;
      case '2': PlainGray(); break;
      case '3': PlainColour(); break;
      case '4': Raw1(); break;
      case '5': RawGray(native); break;
      case '6': RawColour(native); break;
      default: break;
    }
  }

 private:
  // Reports the percentage of rows done: row index 99 of 200 reports 50.
  void RowDone(int32_t row) { fProgress.Report(static_cast<int32_t>((row + 1) * (100.0 / fHeight))); }
  void Short(int32_t row) {
    // The short row and the rows after it keep whatever was stored before.
    fProgress.Warn(QVReason(kModule, "the data ends in row %d of %d; the rest is left blank", row + 1, fHeight));
  }

  // Each bit is set or cleared explicitly, so the result does not depend on the bitmap's initial
  // bits.
  void Plain1() {
    for (int32_t y = 0; y < fHeight; ++y) {
      uint8_t* line = fBitmap.ScanLine(y);
      for (int32_t x = 0; x < fWidth;) {
        uint8_t b = 0;
        if (!fSource.Next(b)) return Short(y);
        // Whitespace and any other byte are skipped; only '0' and '1' advance x.
        if (b != '0' && b != '1') continue;
        // qv1g keeps white as 1; PBM's '1' is black.
        if (b == '0') line[x >> 3] |= qvbitmask1[x & 7];
        else line[x >> 3] &= static_cast<uint8_t>(~qvbitmask1[x & 7]);
        ++x;
      }
      RowDone(y);
    }
  }

  void PlainGray() {
    std::string text;
    for (int32_t y = 0; y < fHeight; ++y) {
      // P2 goes into 24-bit RGB, with the level in all three channels.
      TRGB* line = reinterpret_cast<TRGB*>(fBitmap.ScanLine(y));
      for (int32_t x = 0; x < fWidth; ++x) {
        int64_t v = 0;
        if (!NextSample(fSource, text, v)) return Short(y);
        // With maximum 15, sample 15 becomes 255 and sample 8 becomes 136.
        const uint8_t g = static_cast<uint8_t>(Scale(v, fH.maximum, 255));
        line[x] = TRGB{g, g, g};
      }
      RowDone(y);
    }
  }

  void PlainColour() {
    std::string text;
    for (int32_t y = 0; y < fHeight; ++y) {
      TRGB* line = reinterpret_cast<TRGB*>(fBitmap.ScanLine(y));
      for (int32_t x = 0; x < fWidth; ++x) {
        int64_t v[3];
        for (int64_t& c : v)
          if (!NextSample(fSource, text, c)) return Short(y);
        line[x].r = static_cast<uint8_t>(Scale(v[0], fH.maximum, 255));
        line[x].g = static_cast<uint8_t>(Scale(v[1], fH.maximum, 255));
        line[x].b = static_cast<uint8_t>(Scale(v[2], fH.maximum, 255));
      }
      RowDone(y);
    }
  }

  // Reads one file row into fRow; false (with the partial count in `got`) at the end of data.
  bool ReadRow(int64_t bytes, int64_t& got) {
    // fRow is reused for every row.
    fRow.resize(static_cast<size_t>(bytes));
    got = fSource.ReadBlock(fRow.data(), bytes);
    return got == bytes;
  }

  void Raw1() {
    // Eight pixels per byte, rounded up: width 10 gives 2 bytes.
    const int64_t rowBytes = (fH.width + 7) / 8;
    for (int32_t y = 0; y < fHeight; ++y) {
      int64_t got = 0;
      const bool whole = ReadRow(rowBytes, got);
      uint8_t* line = fBitmap.ScanLine(y);
      // PBM stores black as 1 and qv1g stores white as 1, so each byte is inverted. A short row
      // keeps the bytes it got.
      for (int64_t i = 0; i < got; ++i) line[i] = static_cast<uint8_t>(fRow[static_cast<size_t>(i)] ^ 0xFF);
      if (!whole) return Short(y);
      RowDone(y);
    }
  }

  void RawGray(bool native) {
    // A maximum above 255 means two bytes per sample, high byte first.
    const bool wide = fH.maximum > 255;
    const int64_t rowBytes = fH.width * (wide ? 2 : 1);
    for (int32_t y = 0; y < fHeight; ++y) {
      int64_t got = 0;
      const bool whole = ReadRow(rowBytes, got);
      // A trailing odd byte in a short wide row goes unused.
      const int64_t samples = got / (wide ? 2 : 1);
      const uint8_t* in = fRow.data();
      if (wide && native) {
        uint16_t* line = reinterpret_cast<uint16_t*>(fBitmap.ScanLine(y));
        for (int64_t x = 0; x < samples; ++x)
          line[x] = static_cast<uint16_t>(Scale((in[2 * x] << 8) | in[2 * x + 1], fH.maximum, 65535));
      } else {
        TRGB* line = reinterpret_cast<TRGB*>(fBitmap.ScanLine(y));
        for (int64_t x = 0; x < samples; ++x) {
          const int64_t v = wide ? (in[2 * x] << 8) | in[2 * x + 1] : in[x];
          // A maximum of 255 is taken as it stands.
          const uint8_t g = static_cast<uint8_t>(fH.maximum == 255 ? v : Scale(v, fH.maximum, 255));
          line[x] = TRGB{g, g, g};
        }
      }
      if (!whole) return Short(y);
      RowDone(y);
    }
  }

  // Colour samples are taken as they stand: the maximum does not scale them.
  void RawColour(bool native) {
    const bool wide = fH.maximum > 255;
    const int64_t pixelBytes = wide ? 6 : 3;
    const int64_t rowBytes = fH.width * pixelBytes;
    for (int32_t y = 0; y < fHeight; ++y) {
      int64_t got = 0;
      const bool whole = ReadRow(rowBytes, got);
      const int64_t pixels = got / pixelBytes;
      const uint8_t* in = fRow.data();
      if (wide && native) {
        // In native format, 16-bit samples are stored unscaled in 48-bit pixels.
        TRGB48* line = reinterpret_cast<TRGB48*>(fBitmap.ScanLine(y));
        for (int64_t x = 0; x < pixels; ++x, in += 6) {
          line[x].r = static_cast<uint16_t>((in[0] << 8) | in[1]);
          line[x].g = static_cast<uint16_t>((in[2] << 8) | in[3]);
          line[x].b = static_cast<uint16_t>((in[4] << 8) | in[5]);
        }
      } else if (wide) {
        TRGB* line = reinterpret_cast<TRGB*>(fBitmap.ScanLine(y));
        // Only the high byte of each sample is kept. TRGB's brace order is blue, green, red, which
        // is why the offsets run backwards.
        for (int64_t x = 0; x < pixels; ++x, in += 6) line[x] = TRGB{in[4], in[2], in[0]};
      } else {
        TRGB* line = reinterpret_cast<TRGB*>(fBitmap.ScanLine(y));
        for (int64_t x = 0; x < pixels; ++x, in += 3) line[x] = TRGB{in[2], in[1], in[0]};
      }
      if (!whole) return Short(y);
      RowDone(y);
    }
  }

  TSource& fSource;
  TQVBitmap& fBitmap;
  const THeader& fH;
  const TProgressRec& fProgress;
  const int32_t fWidth;
  const int32_t fHeight;
  std::vector<uint8_t> fRow;
};

// Bits of a decoded pixel and the fewest bytes the raster plausibly needs: 1/16 of a binary
// raster (a cut file still gives its first rows), one byte a sample in plain text (a pixel
// for P1).
void RasterNeeds(const THeader& h, bool native, int32_t& bitsPerPixel, int64_t& minBytes) {
  const bool wide = h.maximum > 255;
  int64_t pixels = 0;
  // An overflowing pixel count saturates at INT64_MAX, so the gate sees an oversized request.
  if (!QVCheckedMul(pixels, h.width, h.height)) pixels = INT64_MAX;
  switch (h.magic) {
    case '1': bitsPerPixel = 1; minBytes = pixels; return;
    case '2': bitsPerPixel = 24; minBytes = pixels; return;
    case '3': bitsPerPixel = 24; minBytes = QVSaturatedMul(pixels, 3); return;
    // P4 rows are whole bytes: width 10 and height 100 give 2 * 100 / 16 = 12 bytes.
    case '4': bitsPerPixel = 1; minBytes = QVSaturatedMul((h.width + 7) / 8, h.height) / 16; return;
    case '5':
      bitsPerPixel = wide && native ? 16 : 24;
      minBytes = QVSaturatedMul(pixels, wide ? 2 : 1) / 16;
      return;
    default:
      // Covers P6; other magics are refused before this is called.
      bitsPerPixel = wide && native ? 48 : 24;
      minBytes = QVSaturatedMul(pixels, wide ? 6 : 3) / 16;
      return;
  }
}

// Accepts a P1 to P6 magic followed by a positive width and height; the maximum, if one is read,
// is not checked.
bool LooksLikePnm(TQVStream& stream) {
  // The first 64 KiB only: the test runs on every file detection does not know.
  TSource source(stream, kTryLimit);
  std::string text;
  char magic = 0;
  int64_t width = -1, height = -1;
  int32_t state = 0;  // 0 magic, 1 width, 2 height, 3 the token after the height
  // At most 501 tokens, comments included, so a run of comments alone cannot hold the test for the
  // full 64 KiB.
  for (int32_t tokens = 0; tokens < 501 && state < 4; ++tokens) {
    const TToken t = pnm::ReadItem(source, text, 0);
    if (t == TToken::End) break;
    if (t == TToken::Comment) continue;
    switch (state) {
      case 0:
        if (text.size() != 2 || text[0] != 'P' || text[1] < '1' || text[1] > '6') return false;
        magic = text[1];
        break;
      case 1: width = pnm::Number(text); break;
      case 2:
        height = pnm::Number(text);
        // P1 and P4 have no maximum, so reading stops after the height.
        if (magic == '1' || magic == '4') state = 3;
        break;
      default: break;
    }
    ++state;
  }
  return width > 0 && height > 0;
}

}  // namespace

// Errors from Position or from the test count as no match, and the position is restored whenever
// it was known.
bool TryPXM(TQVStream& stream, int32_t) {
  int64_t start = -1;
  bool pnm = false;
  try {
    start = stream.Position();
    pnm = LooksLikePnm(stream);
  } catch (...) {
    pnm = false;
  }
  try {
    // start stays -1 when Position failed, and then no seek is tried.
    if (start >= 0) stream.Seek(start, soBeginning);
  } catch (...) {
  }
  return pnm;
}

void PXMReadStream(TQVStream& stream, TQVBitmap& bitmap, TIOParams& params, TProgressRec& progress, bool preview) {
  try {
    TSource source(stream);
    // Comments from an earlier read are dropped.
    params.PXM_Comments().clear();
    THeader h;
    std::string text, magicText;
    int64_t kept = 0;
    int32_t state = 0;  // 0 magic, 1 width, 2 height, 3 maximum, 4 done
    while (state < 4) {
      const TToken t = pnm::ReadItem(source, text, static_cast<int64_t>(pnm::kMaxCommentText) - kept);
      if (t == TToken::End) break;
      if (t == TToken::Comment) {
        if (kept < static_cast<int64_t>(pnm::kMaxCommentText)) {
          // Each kept comment uses its length plus one. Once the total reaches kMaxCommentText,
          // the budget passed to ReadItem is used up and later comments are dropped.
          kept += static_cast<int64_t>(text.size()) + 1;
          params.PXM_Comments().push_back(text);
        }
        continue;
      }
      switch (state) {
        case 0:
          magicText = text;
          // An unknown magic is marked '?' and parsing continues, so the size is still stored
          // before the magic is refused.
          h.magic = text.size() == 2 && text[0] == 'P' && text[1] >= '1' && text[1] <= '6' ? text[1] : '?';
          break;
        case 1: h.width = pnm::Number(text); break;
        case 2:
          h.height = pnm::Number(text);
          if (h.magic == '1' || h.magic == '4') {
            // P1 and P4 have no maximum token; 1 stands in for it, and the next bytes begin the
            // raster.
            h.maximum = 1;
            state = 3;
          }
          break;
        default:
          // A maximum that is no number counts as 0 and is refused below.
          h.maximum = std::max<int64_t>(pnm::Number(text), 0);
          break;
      }
      ++state;
    }
    // No token at all was found.
    if (state == 0) {
      progress.Fail(kModule, "no header: the %lld bytes read hold no magic number",
                    static_cast<long long>(source.Consumed()));
      return;
    }
    if (h.width <= 0 || h.height <= 0) {
      progress.Fail(kModule, "the header gives no valid size (width %lld, height %lld; -1 is missing or no number)",
                    static_cast<long long>(h.width), static_cast<long long>(h.height));
      return;
    }
    // Size and defaults are stored before the magic and maximum checks, so a caller still sees the
    // size of a file that is refused afterwards.
    params.SetColorMap({});
    params.SetWidth(static_cast<int32_t>(h.width));
    params.SetHeight(static_cast<int32_t>(h.height));
    params.SetOriginalWidth(static_cast<int32_t>(h.width));
    params.SetOriginalHeight(static_cast<int32_t>(h.height));
    params.SetDpiX(QVGlobalSettings().DefaultDPIX);
    params.SetDpiY(QVGlobalSettings().DefaultDPIY);
    params.SetImageCount(1);
    if (h.magic == '?') {
      progress.Fail(kModule, "the magic number is \"%s\", not P1 to P6", magicText.c_str());
      return;
    }
    const bool wide = h.maximum > 255;
    switch (h.magic) {
      case '1': case '4': params.SetBitsPerSample(1); params.SetSamplesPerPixel(1); break;
      case '2': params.SetBitsPerSample(8); params.SetSamplesPerPixel(1); break;
      case '3': params.SetBitsPerSample(8); params.SetSamplesPerPixel(3); break;
      case '5': params.SetBitsPerSample(wide ? 16 : 8); params.SetSamplesPerPixel(1); break;
      default: params.SetBitsPerSample(wide ? 16 : 8); params.SetSamplesPerPixel(3); break;
    }
    if (h.maximum <= 0) {
      progress.Fail(kModule, "the maximum sample value is 0 or no number");
      return;
    }
    // Raw samples take at most two bytes. Plain P2 and P3 accept any maximum that Number can
    // return.
    if ((h.magic == '5' || h.magic == '6') && h.maximum > 65535) {
      progress.Fail(kModule, "the maximum sample value %lld is above 65535", static_cast<long long>(h.maximum));
      return;
    }
    // A preview ends once the parameters are set, without reading the raster.
    if (preview) return;

    // Native format keeps wide raw samples at 16 bits; otherwise they are reduced to 8.
    const bool native = params.IsNativePixelFormat();
    TQVImageSizeRequest request;
    request.Module = kModule;
    request.Width = h.width;
    request.Height = h.height;
    // Left gives -1 when the stream cannot tell its size.
    request.StreamBytes = source.Left();
    RasterNeeds(h, native, request.BitsPerPixel, request.MinStreamBytes);
    const TQVSizeVerdict verdict = QVImageSizeGate(request);
    if (!verdict) {
      // The verdict carries its own message, so no module name is added.
      progress.Fail(nullptr, "%s", verdict.Reason.c_str());
      return;
    }
    TQVPixelFormat format = qv24RGB;
    // 1-bit formats go to qv1g, wide raw samples in native format to qv16g or qv48RGB, and
    // everything else to 24-bit RGB.
    if (h.magic == '1' || h.magic == '4') format = qv1g;
    else if (h.magic == '5' && wide && native) format = qv16g;
    else if (h.magic == '6' && wide && native) format = qv48RGB;
    if (!bitmap.Allocate(static_cast<int32_t>(h.width), static_cast<int32_t>(h.height), format)) {
      progress.Fail(kModule, "no memory for a %lld x %lld image", static_cast<long long>(h.width),
                    static_cast<long long>(h.height));
      return;
    }
    // Reading resumes from the source just past the header's last token.
    TReader reader(source, bitmap, h, progress);
    reader.Run(native);
  } catch (const std::exception& e) {
    progress.Fail(kModule, "reading failed: %s", e.what());
  }
}

}  // namespace quarvel
