// Reading one frame of a GIF stream: the block scan, the wanted frame's colour table and
// graphic control values, its LZW data through the engine's hook, and the bitmap and mask.
#include <algorithm>
#include <cstring>
#include <new>

#include "formats/gif/gif_internal.h"
#include "formats/gif/giffilter.h"
#include "image/bitmap.h"
#include "io/io_params.h"
#include "platform/byte_reader.h"
#include "platform/checked.h"
#include "platform/progress.h"
#include "platform/settings.h"
#include "platform/size_gate.h"
#include "platform/stream.h"

namespace quarvel {
namespace gif {

namespace {

using TTable = std::array<TRGB, 256>;

// 2^bits entries, file order red, green, blue, into memory order; the rest stays zero.
void ReadTable(TQVByteReader& br, int32_t bits, TTable& table) {
  // Clearing the whole array first means an index past the 2^bits entries read, such as 200 in a
  // 4-entry table, still finds a defined black entry.
  table.fill(TRGB{0, 0, 0});
  // The size field gives bits from 1 to 8, so n is between 2 and 256 and always fits the 256-entry
  // array.
  const int32_t n = 1 << bits;
  for (int32_t i = 0; i < n; ++i) {
    uint8_t rgb[3];
    br.Read(rgb, 3);
    table[static_cast<size_t>(i)] = TRGB{rgb[2], rgb[1], rgb[0]};
  }
}

// Sub-blocks up to a zero length byte; the end of the data counts as one.
void SkipSubBlocks(TQVByteReader& br) {
  // Each sub-block is a length byte followed by that many bytes. Stopping on an overrun as well as
  // on a zero length keeps a truncated stream from looping.
  for (;;) {
    const uint8_t len = br.U8();
    if (br.Overrun() || len == 0) return;
    br.Skip(len);
  }
}

// Graphic control values for the wanted frame. They stay zero when no extension precedes it: no
// delay, no transparency flag and action 0.
struct TGCE {
  uint8_t Flags = 0;
  uint16_t Delay = 0;
  uint8_t Transp = 0;
};

}  // namespace

// Walks the blocks from the stream position and counts image descriptors in numi. Only frame
// GIF_ImageIndex is decoded; every other frame has its data skipped. On return numi is the number
// of frames seen, or the known count when the scan stopped early.
void ReadFrame(TQVStream& fs, TQVBitmap* bitmap, int32_t& numi, TIOParams& params, TProgressRec& progress,
               bool preview, std::unique_ptr<TQVMask>& alpha, bool ignoreAlpha, TScan* scan) {
  numi = 0;
  progress.Report(0);
  if (progress.IsAborting()) return;
  // Offsets in the failure messages are relative to this start, not to the stream's origin.
  const int64_t start = fs.Position();
  const int64_t size = fs.Size();
  // An index of -1, as the frame counter sets it, matches no frame, so every frame is skipped and
  // counted.
  const int32_t wanted = params.GIF_ImageIndex();
  TQVByteReader br(fs, start);

  // Signature and version, screen width and height, packed flags, background index and aspect
  // ratio.
  uint8_t header[13];
  br.Read(header, sizeof header);
  if (br.Overrun() || std::memcmp(header, "GIF", 3) != 0) {
    progress.Fail(kModule, "the stream does not start with the signature \"GIF\"");
    return;
  }
  params.SetGIF_Version(std::string(reinterpret_cast<const char*>(header), 6));
  params.SetGIF_WinWidth(header[6] | (header[7] << 8));
  params.SetGIF_WinHeight(header[8] | (header[9] << 8));
  params.SetGIF_Ratio(header[12]);
  params.SetDpiX(QVGlobalSettings().DefaultDPIX);
  params.SetDpiY(QVGlobalSettings().DefaultDPIY);
  params.SetSamplesPerPixel(1);
  TTable global{};
  int32_t globalBits = 0;
  // Bit 7 of the packed byte announces a global table, and the low three bits hold its size minus
  // one. For example, 0x87 gives 8 bits and 256 entries.
  if (header[10] & 0x80) {
    globalBits = (header[10] & 7) + 1;
    ReadTable(br, globalBits, global);
    // header[11] is at most 255 and the array has 256 entries, so even an index beyond a small
    // table stays in range.
    params.SetGIF_Background(global[header[11]]);
  }
  if (br.Position() >= size) {
    progress.Fail(kModule, "the stream ends after the header and colour table, at byte %lld, before any frame",
                  static_cast<long long>(br.Position() - start));
    return;
  }
  // Every read starts a fresh list, so a composed load does not repeat the file's comments.
  params.GIF_Comments().clear();
  // Only extensions met while numi equals the wanted index are read, so the last graphic control
  // block before the wanted descriptor wins.
  TGCE gce;
  // The header is still read above so the screen values are set on each call. Then the scan jumps
  // past the frames already handled, and numi carries on from the index of the next frame.
  if (scan && scan->ResumeAt >= 0) {
    br.Seek(scan->ResumeAt);
    numi = scan->ResumeIndex;
  }

  while (!progress.IsAborting()) {
    uint8_t b = br.U8();
    // A read past the end is taken as the trailer, so a truncated file ends the scan like a
    // complete one.
    if (br.Overrun()) b = 0x3B;
    if (b == 0x3B) break;
    if (b == 0x21) {
      const uint8_t label = br.U8();
      if (label == 0xF9 && numi == wanted) {
        // The length byte rules: the first four bytes are the values, the rest is skipped.
        const uint8_t len = br.U8();
        uint8_t v[4] = {0, 0, 0, 0};
        // A length below 4 leaves the missing values at zero.
        br.Read(v, std::min<int32_t>(len, 4));
        if (len > 4) br.Skip(len - 4);
        gce.Flags = v[0];
        gce.Delay = static_cast<uint16_t>(v[1] | (v[2] << 8));
        gce.Transp = v[3];
        SkipSubBlocks(br);
      } else if (label == 0xFE) {
        for (;;) {
          const uint8_t len = br.U8();
          if (br.Overrun() || len == 0) break;
          // A length byte is at most 255, so one sub-block always fits. Each sub-block becomes its
          // own list entry, cut at its first zero byte; empty ones are dropped.
          char text[256];
          br.Read(text, len);
          const size_t n = strnlen(text, len);
          if (n > 0) params.GIF_Comments().emplace_back(text, n);
        }
      } else {
        SkipSubBlocks(br);
      }
      continue;
    }
    // Any byte that starts no known block is passed over on its own.
    if (b != 0x2C) continue;

    uint8_t des[9];
    br.Read(des, sizeof des);
    const int32_t posX = des[0] | (des[1] << 8), posY = des[2] | (des[3] << 8);
    const int32_t width = des[4] | (des[5] << 8), height = des[6] | (des[7] << 8);
    const uint8_t flags = des[8];
    TTable local{};
    int32_t localBits = 0;
    if (flags & 0x80) {
      localBits = (flags & 7) + 1;
      ReadTable(br, localBits, local);
    }
    // Skips the LZW minimum code size byte, then the data sub-blocks, and counts the frame.
    if (numi != wanted) {
      br.Skip(1);
      SkipSubBlocks(br);
      ++numi;
      continue;
    }

    progress.Report(30);
    if (progress.IsAborting()) break;
    // Without any table the frame reads as indices into an all-black table of 256 entries.
    const TTable& table = localBits ? local : global;
    const int32_t bits = localBits ? localBits : (globalBits ? globalBits : 8);
    // The colour is looked up by index even when the transparency flag is clear.
    params.SetGIF_TranspColor(table[gce.Transp]);
    params.SetGIF_XPos(posX);
    params.SetGIF_YPos(posY);
    params.SetWidth(width);
    params.SetHeight(height);
    params.SetOriginalWidth(width);
    params.SetOriginalHeight(height);
    params.SetGIF_DelayTime(gce.Delay);
    params.SetGIF_FlagTranspColor((gce.Flags & 1) != 0);
    params.SetGIF_Interlaced((flags & 0x40) != 0);
    params.SetGIF_Action(static_cast<uint8_t>((gce.Flags >> 2) & 7));
    params.SetBitsPerSample(bits);
    params.SetColorMap(std::vector<TRGB>(table.begin(), table.begin() + (1 << bits)));

    // Without a bitmap or in preview, only the parameters are filled in and counting continues.
    if (preview || !bitmap) {
      br.Skip(1);
      SkipSubBlocks(br);
      ++numi;
      if (scan) scan->EndOfWanted = br.Position();
      // A count known from an earlier pass ends the scan here, so the frames after this one are
      // not walked again.
      if (scan && scan->KnownCount > 0) {
        numi = scan->KnownCount;
        break;
      }
      continue;
    }
    // A zero-sized frame is not counted; EmptyFrame tells the page loop why the scan ended.
    if (width == 0 || height == 0) {
      if (scan) scan->EmptyFrame = true;
      break;
    }

    // Only an exact black and white 1-bit table becomes a qv1g bitmap.
    const bool twoTone = bits == 1 && table[0] == TRGB{0, 0, 0} && table[1] == TRGB{255, 255, 255};
    const int64_t left = size - br.Position();
    if (!twoTone && (width > 65000 || height > 65000) && left < 2000) {
      progress.Fail(kModule, "frame %d of %dx%d has only %lld bytes of data left", numi, width, height,
                    static_cast<long long>(left));
      break;
    }
    // At best a 12-bit code gives 4096 pixels, so short data cannot fill a huge frame.
    TQVImageSizeRequest request;
    request.Module = kModule;
    request.Width = width;
    request.Height = height;
    request.BitsPerPixel = 8;
    request.StreamBytes = left;
    // For example, 65000x65000 pixels need at least 1,031,494 bytes of data.
    request.MinStreamBytes = static_cast<int64_t>(width) * height / 4096;
    if (const TQVSizeVerdict verdict = QVImageSizeGate(request); !verdict) {
      progress.Fail(kModule, "frame %d: %s", numi, verdict.Reason.c_str());
      break;
    }
    std::vector<uint8_t> pixels;
    try {
      // A failed allocation is reported as this frame's failure instead of leaving the reader.
      pixels.assign(static_cast<size_t>(width) * static_cast<size_t>(height), 0);
    } catch (const std::bad_alloc&) {
      progress.Fail(kModule, "frame %d: no memory for %dx%d pixels", numi, width, height);
      break;
    }
    const GIFLZWDecompFunc decode =
        params.GIF_LZWDecompFunc() ? params.GIF_LZWDecompFunc() : QVGlobalSettings().DefGIF_LZWDECOMPFUNC;
    if (!decode) {
      progress.Fail(kModule, "no LZW decoder is set");
      break;
    }
    const int64_t dataAt = br.Position();
    // Sub-blocks skipped before the frame may claim more bytes than the stream has: the
    // stream is never left past its end.
    if (dataAt >= size) {
      progress.Fail(kModule, "frame %d: its image data would start at byte %lld, past the end of the %lld-byte stream",
                    numi, static_cast<long long>(dataAt - start), static_cast<long long>(size - start));
      break;
    }
    // The decoder reads from fs itself, so the stream is moved to where the block reader stands.
    fs.SetPosition(dataAt);
    bool decoded = false;
    try {
      decoded = decode(&fs, height, width, (flags & 0x40) != 0, pixels.data());
    } catch (const std::bad_alloc&) {
      // Resetting the position makes after equal dataAt, so an out-of-memory error in the decoder
      // is reported like any other failed decode.
      fs.SetPosition(dataAt);
    }
    const int64_t after = fs.Position();
    // A decoder that reports success but consumed no bytes is also treated as a failure.
    if (!decoded || after == dataAt) {
      const std::string& why = GIFLZWLastError();
      progress.Fail(kModule, "frame %d: the LZW data at byte %lld cannot be decoded%s%s", numi,
                    static_cast<long long>(dataAt - start), why.empty() ? "" : ": ", why.c_str());
      break;
    }
    // The block scan resumes where the decoder stopped reading.
    br.Seek(after);
    progress.Report(70);
    if (progress.IsAborting()) break;

    const TQVPixelFormat format = twoTone ? qv1g : (params.IsNativePixelFormat() ? qv8p : qv24RGB);
    if (!bitmap->Allocate(width, height, format)) {
      progress.Fail(kModule, "frame %d: cannot allocate a %dx%d bitmap", numi, width, height);
      break;
    }
    // An existing mask object is reused; without the flag, any mask from an earlier call is
    // dropped.
    const bool maskWanted = !ignoreAlpha && params.GIF_FlagTranspColor();
    if (maskWanted) {
      if (!alpha) alpha = std::make_unique<TQVMask>();
      alpha->AllocateBits(width, height, 8);
      alpha->Fill(255);
    } else {
      alpha.reset();
    }
    if (format == qv8p) {
      // All 256 entries are copied, but only the first 2^bits count as used.
      for (int32_t i = 0; i < 256; ++i) bitmap->SetPalette(i, table[static_cast<size_t>(i)]);
      bitmap->SetPaletteUsed(1 << bits);
    }
    bool transparentSeen = false;
    const int32_t transp = gce.Transp;
    for (int32_t y = 0; y < height; ++y) {
      const uint8_t* src = pixels.data() + static_cast<size_t>(y) * width;
      uint8_t* row = bitmap->ScanLine(y);
      if (format == qv1g) {
        std::memset(row, 0, static_cast<size_t>(bitmap->RowLen()));
        // Bit 7 holds the leftmost pixel, and index 1 (white) sets its bit. For example, x = 10
        // sets 0x20 in byte 1.
        for (int32_t x = 0; x < width; ++x)
          if (src[x] == 1) row[x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7));
      } else if (format == qv8p) {
        std::memcpy(row, src, static_cast<size_t>(width));
      } else {
        auto* out = reinterpret_cast<TRGB*>(row);
        // Indices beyond 2^bits read the zeroed entries and come out black.
        for (int32_t x = 0; x < width; ++x) out[x] = table[src[x]];
      }
      if (maskWanted) {
        uint8_t* m = alpha->ScanLine(y);
        for (int32_t x = 0; x < width; ++x)
          if (src[x] == transp) {
            m[x] = 0;
            transparentSeen = true;
          }
      }
    }
    // A mask that no pixel made transparent is dropped.
    if (maskWanted && !transparentSeen) alpha.reset();
    ++numi;
    if (scan) scan->EndOfWanted = br.Position();
    if (scan && scan->KnownCount > 0) {
      numi = scan->KnownCount;
      break;
    }
  }
  // After an early stop this is the known count, not the number of frames scanned.
  params.SetImageCount(numi);
  if (!progress.IsAborting()) progress.Report(100);
}

}  // namespace gif

// Passes no resume state, so every call scans from the header up to the wanted frame.
void ReadGIFStream(TQVStream& fs, TQVBitmap* bitmap, int32_t& numi, TIOParams& params, TProgressRec& progress,
                   bool preview, std::unique_ptr<TQVMask>& alpha, bool ignoreAlpha) {
  gif::ReadFrame(fs, bitmap, numi, params, progress, preview, alpha, ignoreAlpha, nullptr);
}

// Runs a preview scan with an index that matches no frame, then puts the stream back where it was.
// Any exception gives 0, and so does an abort flag left set by the scan.
int32_t GIFFrameCount(TQVStream& stream) {
  const int64_t p0 = stream.Position();
  std::atomic<bool> aborting{false};
  TProgressRec progress = NullProgressRec(aborting, false);
  TIOParams params;
  params.SetGIF_ImageIndex(-1);
  int32_t numi = 0;
  std::unique_ptr<TQVMask> alpha;
  try {
    gif::ReadFrame(stream, nullptr, numi, params, progress, true, alpha, true, nullptr);
  } catch (...) {
    numi = 0;
  }
  stream.SetPosition(p0);
  return aborting ? 0 : numi;
}

}  // namespace quarvel
