// Writing: a bitmap becomes a colour table and one index a pixel, then a one-frame GIF.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <span>

#include "formats/gif/gif_internal.h"
#include "formats/gif/giffilter.h"
#include "image/bitmap.h"
#include "image/quantizer.h"
#include "io/io_params.h"
#include "platform/progress.h"
#include "platform/settings.h"
#include "platform/stream.h"

namespace quarvel {
namespace gif {

namespace {

// The first entry with the smallest sum of channel differences.
int32_t Nearest(const std::vector<TRGB>& table, int32_t count, TRGB c) {
  // The starting distance is above the largest possible sum (765), so ties keep the first entry,
  // and a count of 0 returns index 0.
  int32_t best = 0, bestDist = 1 << 30;
  for (int32_t i = 0; i < count && i < static_cast<int32_t>(table.size()); ++i) {
    const TRGB& e = table[static_cast<size_t>(i)];
    // For example, (10,20,30) against (12,18,30) gives a distance of 4.
    const int32_t d = std::abs(e.r - c.r) + std::abs(e.g - c.g) + std::abs(e.b - c.b);
    if (d < bestDist) {
      bestDist = d;
      best = i;
    }
  }
  return best;
}

// Whether any alpha value is below 255; an opaque channel costs no table entry.
bool HasTransparency(TQVBitmap& bitmap) {
  if (!bitmap.HasAlphaChannel()) return false;
  TQVBitmap* a = bitmap.AlphaChannel();
  if (!a || a->IsEmpty()) return false;
  // Only the area that the alpha channel and the image share is examined.
  const int32_t w = std::min(a->Width(), bitmap.Width()), h = std::min(a->Height(), bitmap.Height());
  for (int32_t y = 0; y < h; ++y) {
    const uint8_t* row = a->ScanLine(y);
    for (int32_t x = 0; x < w; ++x)
      if (row[x] < 255) return true;
  }
  return false;
}

// Reads each bit as an index, with bit 7 as the leftmost pixel, and sets entry 0 to black and
// entry 1 to white. Indices and Table must already be sized.
void FromOneBit(TQVBitmap& bw, TFrameData& out) {
  for (int32_t y = 0; y < out.Height; ++y) {
    const uint8_t* row = bw.ScanLine(y);
    uint8_t* dst = out.Indices.data() + static_cast<size_t>(y) * out.Width;
    // For x = 10 this reads byte 1 shifted right by 5.
    for (int32_t x = 0; x < out.Width; ++x) dst[x] = (row[x >> 3] >> (7 - (x & 7))) & 1;
  }
  out.Table[0] = TRGB{0, 0, 0};
  out.Table[1] = TRGB{255, 255, 255};
}

}  // namespace

// Fills out from the bitmap by one of three routes, chosen by bit depth and pixel format. A 1-bit
// frame keeps black and white, a palette that fits is copied, and otherwise the image is quantized
// to RGB. The alpha channel then overrides indices and the transparent and background indices are
// chosen.
bool PrepareFrame(TQVBitmap& bitmap, TIOParams& params, bool forInsert, TFrameData& out, TProgressRec& progress) {
  const int32_t w = bitmap.Width(), h = bitmap.Height();
  if (bitmap.IsEmpty() || w <= 0 || h <= 0) {
    progress.Fail(kModule, "an empty image (%dx%d) cannot be written", w, h);
    return false;
  }
  // 64-bit sums keep a position plus a width from overflowing. For example, width 100 at x 65500
  // gives 65600, and the frame is refused.
  const int64_t right = static_cast<int64_t>(params.GIF_XPos()) + w;
  const int64_t bottom = static_cast<int64_t>(params.GIF_YPos()) + h;
  if (params.GIF_XPos() < 0 || params.GIF_YPos() < 0 || right > 65535 || bottom > 65535) {
    progress.Fail(kModule, "a %dx%d frame at %d,%d does not fit the 65535x65535 screen of a GIF", w, h,
                  params.GIF_XPos(), params.GIF_YPos());
    return false;
  }
  out.Width = w;
  out.Height = h;
  out.Alpha = HasTransparency(bitmap);
  int32_t b = std::clamp(params.BitsPerSample(), 1, 8);
  // One bit leaves no entry for transparency: black, white, an unused and the transparent one.
  if (b == 1 && out.Alpha) b = 2;
  // Starting every index at zero means pixels a later step does not cover point at entry 0.
  out.Indices.assign(static_cast<size_t>(w) * static_cast<size_t>(h), 0);

  bool done = false;
  if (b == 1) {
    out.Bits = 1;
    out.Table.assign(2, TRGB{0, 0, 0});
    if (bitmap.PixelFormat() == qv1g) {
      FromOneBit(bitmap, out);
      done = true;
    } else {
      // Two colours at most: the first met in row order is black, the other white.
      TRGB colors[2];
      int32_t n = 0;
      // The outer test ends the scan once a third colour is found, since the break leaves only the
      // inner loop.
      for (int32_t y = 0; y < h && n <= 2; ++y)
        for (int32_t x = 0; x < w; ++x) {
          const TRGB c = bitmap.Pixels(x, y);
          // For example, red, blue, red, green gives n = 1, then 2, then 3 at green.
          if (n >= 1 && c == colors[0]) continue;
          if (n >= 2 && c == colors[1]) continue;
          if (n == 2) {
            n = 3;
            break;
          }
          colors[n++] = c;
        }
      if (n <= 2) {
        for (int32_t y = 0; y < h; ++y) {
          uint8_t* dst = out.Indices.data() + static_cast<size_t>(y) * w;
          // The actual colours are not kept: the first becomes index 0 (black) and any other
          // becomes 1 (white). A one-colour image comes out all black.
          for (int32_t x = 0; x < w; ++x) dst[x] = bitmap.Pixels(x, y) == colors[0] ? 0 : 1;
        }
        out.Table[1] = TRGB{255, 255, 255};
        done = true;
      } else if (!forInsert) {
        TQVBitmap bw(bitmap);
        bw.SetPixelFormat(qv1g);
        if (bw.PixelFormat() != qv1g) {
          progress.Fail(kModule, "the %dx%d image cannot be converted to black and white", w, h);
          return false;
        }
        FromOneBit(bw, out);
        done = true;
      } else {
        b = 8;
      }
    }
  }
  if (!done) {
    out.Bits = b;
    out.Table.assign(static_cast<size_t>(1) << b, TRGB{0, 0, 0});
    // The last entry is kept for transparency when there is alpha. For example, 8 bits give 255
    // colours with transparent index 255, and 2 bits give 3 with index 3.
    const int32_t ncol = (1 << b) - (out.Alpha ? 1 : 0);
    bool copied = false;
    if (bitmap.PixelFormat() == qv1g) {
      // Black and white in a larger table (two bits leave room for transparency).
      FromOneBit(bitmap, out);
      copied = true;
    } else if (bitmap.PixelFormat() == qv8p) {
      // The palette serves only when every index has an entry below the transparent one.
      bool fits = true;
      for (int32_t y = 0; y < h && fits; ++y) {
        const uint8_t* row = bitmap.ScanLine(y);
        for (int32_t x = 0; x < w; ++x)
          if (row[x] >= ncol) {
            fits = false;
            break;
          }
      }
      if (fits) {
        // Only the first ncol palette entries are copied; the transparent entry stays black.
        for (int32_t i = 0; i < ncol; ++i) out.Table[static_cast<size_t>(i)] = bitmap.GetPalette(i);
        for (int32_t y = 0; y < h; ++y)
          std::memcpy(out.Indices.data() + static_cast<size_t>(y) * w, bitmap.ScanLine(y), static_cast<size_t>(w));
        copied = true;
      }
    }
    if (!copied) {
      std::unique_ptr<TQVBitmap> copy;
      TQVBitmap* src = &bitmap;
      // Conversion happens on a copy, so the caller's bitmap keeps its format.
      if (bitmap.PixelFormat() != qv24RGB) {
        copy = std::make_unique<TQVBitmap>(bitmap);
        copy->SetPixelFormat(qv24RGB);
        if (copy->PixelFormat() != qv24RGB || copy->IsEmpty()) {
          progress.Fail(kModule, "the %dx%d image cannot be converted to RGB for its colour table", w, h);
          return false;
        }
        src = copy.get();
      }
      TQVQuantizer quantizer(*src, std::span<TRGB>(out.Table.data(), out.Table.size()), ncol);
      for (int32_t y = 0; y < h; ++y) {
        const auto* row = reinterpret_cast<const TRGB*>(src->ScanLine(y));
        uint8_t* dst = out.Indices.data() + static_cast<size_t>(y) * w;
        for (int32_t x = 0; x < w; ++x) {
          const int32_t i = quantizer.GetRGBIndex(row[x]);
          // A quantizer index outside the usable range is replaced by the nearest usable colour,
          // so the transparent index is given only through the alpha channel.
          dst[x] = static_cast<uint8_t>(i >= 0 && i < ncol ? i : Nearest(out.Table, ncol, row[x]));
        }
      }
    }
    if (out.Alpha) {
      TQVBitmap* a = bitmap.AlphaChannel();
      const int32_t aw = std::min(a->Width(), w), ah = std::min(a->Height(), h);
      for (int32_t y = 0; y < ah; ++y) {
        const uint8_t* row = a->ScanLine(y);
        uint8_t* dst = out.Indices.data() + static_cast<size_t>(y) * w;
        for (int32_t x = 0; x < aw; ++x)
          if (row[x] < 255) dst[x] = static_cast<uint8_t>(ncol);
      }
    }
  }
  // Recomputed for both routes; the 1-bit route never has alpha, because alpha raises 1 bit to 2.
  const int32_t ncol = (1 << out.Bits) - (out.Alpha ? 1 : 0);
  if (out.Alpha) {
    params.SetGIF_FlagTranspColor(true);
    out.TranspIndex = ncol;
  } else {
    // Without alpha, the transparency flag stays as the parameters set it, and its index is the
    // entry nearest the wanted colour.
    out.TranspIndex = Nearest(out.Table, ncol, params.GIF_TranspColor());
  }
  out.FlagTransp = params.GIF_FlagTranspColor();
  out.BackgroundIndex = Nearest(out.Table, ncol, params.GIF_Background());
  return true;
}

// Writes three bytes per entry, so the size field written elsewhere must match the table's length
// of 2^Bits.
void AppendTable(std::vector<uint8_t>& out, const std::vector<TRGB>& table) {
  for (const TRGB& c : table) {
    out.push_back(c.r);
    out.push_back(c.g);
    out.push_back(c.b);
  }
}

// The encoder comes from the parameters first and the global settings second. Descriptor fields
// are taken from params, except the size and table, which come from frame.
bool AppendFrame(std::vector<uint8_t>& out, const TFrameData& frame, TIOParams& params, bool localTable,
                 TProgressRec& progress) {
  const GIFLZWCompFunc encode =
      params.GIF_LZWCompFunc() ? params.GIF_LZWCompFunc() : QVGlobalSettings().DefGIF_LZWCOMPFUNC;
  if (!encode) {
    progress.Fail(kModule, "no LZW encoder is set");
    return false;
  }
  out.insert(out.end(), {0x21, 0xF9, 0x04});
  // Bit 0 is the transparency flag and bits 2 to 4 the action. For example, action 2 with
  // transparency gives 0x09.
  out.push_back(static_cast<uint8_t>((frame.FlagTransp ? 1 : 0) | ((params.GIF_Action() & 7) << 2)));
  // The delay is clamped to the 16 bits the field holds.
  AppendLE16(out, static_cast<uint32_t>(std::clamp(params.GIF_DelayTime(), 0, 65535)));
  out.push_back(static_cast<uint8_t>(frame.TranspIndex));
  // Ends the graphic control extension's sub-blocks.
  out.push_back(0);
  out.push_back(0x2C);
  // PrepareFrame has already kept the position plus size within 65535, so these casts do not wrap.
  AppendLE16(out, static_cast<uint32_t>(params.GIF_XPos()));
  AppendLE16(out, static_cast<uint32_t>(params.GIF_YPos()));
  AppendLE16(out, static_cast<uint32_t>(frame.Width));
  AppendLE16(out, static_cast<uint32_t>(frame.Height));
  uint8_t flags = params.GIF_Interlaced() ? 0x40 : 0;
  // The size field is Bits minus one. For example, 8 bits give 0x87.
  if (localTable) flags |= static_cast<uint8_t>(0x80 | (frame.Bits - 1));
  out.push_back(flags);
  if (localTable) AppendTable(out, frame.Table);
  TQVMemoryStream data;
  encode(&data, frame.Height, frame.Width, params.GIF_Interlaced(), frame.Indices.data(), frame.Bits);
  if (data.Size() == 0) {
    progress.Fail(kModule, "the LZW encoder wrote nothing for the %dx%d frame", frame.Width, frame.Height);
    return false;
  }
  // The encoder's output is copied unchanged, and the zero byte after it ends the data.
  out.insert(out.end(), data.Memory(), data.Memory() + data.Size());
  out.push_back(0);
  return true;
}

}  // namespace gif

namespace {

// Builds the whole file in memory: header, global table, one frame, comments and trailer. The
// stream is written only at the end, in a single write.
void WriteFrame(TQVStream& fs, TQVBitmap& bitmap, TIOParams& params, TProgressRec& progress) {
  using namespace gif;
  progress.Report(0);
  if (progress.IsAborting()) return;
  TFrameData frame;
  if (!PrepareFrame(bitmap, params, false, frame, progress)) return;
  progress.Report(30);
  if (progress.IsAborting()) return;

  std::vector<uint8_t> out;
  // Readers accept only these two versions.
  const std::string version = params.GIF_Version();
  out.insert(out.end(), {'G', 'I', 'F', '8', '9', 'a'});
  // Any version other than GIF87a is written as GIF89a.
  if (version == "GIF87a") out[4] = '7';
  // The screen is the frame's position plus its size, so the frame ends exactly at the screen's
  // edge.
  AppendLE16(out, static_cast<uint32_t>(params.GIF_XPos() + frame.Width));
  AppendLE16(out, static_cast<uint32_t>(params.GIF_YPos() + frame.Height));
  const int32_t b = frame.Bits;
  // Bit 7 marks a global table, bits 4 to 6 hold the colour resolution and bits 0 to 2 the table
  // size. For example, 8 bits give 0xF7 and 2 bits give 0x91.
  out.push_back(static_cast<uint8_t>(0x80 | ((b - 1) << 4) | (b - 1)));
  out.push_back(static_cast<uint8_t>(frame.BackgroundIndex));
  out.push_back(0);
  AppendTable(out, frame.Table);
  progress.Report(70);
  if (progress.IsAborting()) return;
  // No local table is written; the frame uses the global one written above.
  if (!AppendFrame(out, frame, params, false, progress)) return;
  // Comments: an empty one would end the extension, a long one goes in 255-byte pieces.
  out.insert(out.end(), {0x21, 0xFE});
  // All comments share one extension. For example, a 600-byte text becomes pieces of 255, 255 and
  // 90; the reader takes each piece as its own entry.
  for (const std::string& text : params.GIF_Comments())
    for (size_t at = 0; at < text.size(); at += 255) {
      const size_t n = std::min<size_t>(255, text.size() - at);
      out.push_back(static_cast<uint8_t>(n));
      out.insert(out.end(), text.begin() + static_cast<std::ptrdiff_t>(at),
                 text.begin() + static_cast<std::ptrdiff_t>(at + n));
    }
  // The extension is always written; with no comments it is just the introducer, the label and
  // this terminator.
  out.push_back(0);
  out.push_back(0x3B);
  const int64_t wrote = fs.Write(out.data(), static_cast<int64_t>(out.size()));
  if (wrote != static_cast<int64_t>(out.size())) {
    progress.Fail(kModule, "the stream took %lld of %zu bytes", static_cast<long long>(wrote), out.size());
    return;
  }
  progress.Report(100);
}

}  // namespace

// A save never raises: what the encoder or the stream throws is this save's failure.
void WriteGIFStream(TQVStream& fs, TQVBitmap& bitmap, TIOParams& params, TProgressRec& progress) {
  // Only std::exception and its subclasses are caught here; other thrown types still leave the
  // call.
  try {
    WriteFrame(fs, bitmap, params, progress);
  } catch (const std::bad_alloc&) {
    progress.Fail(gif::kModule, "no memory to encode the %dx%d image", bitmap.Width(), bitmap.Height());
  } catch (const std::exception& e) {
    progress.Fail(gif::kModule, "%s", e.what());
  }
}

}  // namespace quarvel
