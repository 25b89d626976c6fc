// Editing GIF files as bytes: insert a frame, delete one, count them, add the looping
// extension. The input is parsed with bounds checks first; nothing is produced from a file
// whose blocks run past its end. The file and stream forms write back only a finished edit.
#include <algorithm>
#include <cstring>
#include <exception>

#include "formats/gif/gif_internal.h"
#include "formats/gif/giffilter.h"
#include "image/bitmap.h"
#include "io/io_params.h"
#include "io/streams.h"
#include "platform/progress.h"
#include "platform/safe_replace.h"
#include "platform/stream.h"

namespace quarvel {
namespace gif {

namespace {

// A block spans [Begin, End) in the input bytes, including its introducer and the zero terminator
// of its sub-blocks, so copying that range reproduces it exactly.
struct TBlock {
  uint8_t Kind = 0;   // 0x21 extension, 0x2C image
  uint8_t Label = 0;  // of an extension
  size_t Begin = 0, End = 0;
};

struct TLayout {
  size_t HeaderEnd = 0;  // after the global colour table
  std::vector<TBlock> Blocks;
};

// Sub-blocks from `at` through the zero length byte; false when they run past the end.
bool SkipBlocks(const std::vector<uint8_t>& g, size_t& at) {
  // Each sub-block is a length byte followed by that many bytes. For example, 3,a,b,c,0 moves `at`
  // forward by 5, ending just past the terminator.
  for (;;) {
    if (at >= g.size()) return false;
    const size_t len = g[at++];
    if (len == 0) return true;
    // The length is compared with the bytes left rather than using at + len, so the check cannot
    // overflow.
    if (len > g.size() - at) return false;
    at += len;
  }
}

bool ParseHeader(const std::vector<uint8_t>& g, size_t& headerEnd) {
  // The 13 bytes are the 6-byte signature and version plus the 7-byte logical screen descriptor.
  // Only "GIF" is checked, not the version.
  if (g.size() < 13 || std::memcmp(g.data(), "GIF", 3) != 0) return false;
  size_t at = 13;
  // Bit 7 of the packed byte flags a global colour table of 3·2^(n+1) bytes; n = 7 gives 768.
  if (g[10] & 0x80) at += 3 * (size_t{1} << ((g[10] & 7) + 1));
  if (at > g.size()) return false;
  headerEnd = at;
  return true;
}

// Blocks up to the trailer or the end of the data; bytes that start no block are dropped.
bool Parse(const std::vector<uint8_t>& g, TLayout& layout) {
  if (!ParseHeader(g, layout.HeaderEnd)) return false;
  size_t at = layout.HeaderEnd;
  while (at < g.size()) {
    const uint8_t b = g[at];
    // Parsing stops at the trailer byte 0x3B, so nothing after it is kept.
    if (b == 0x3B) break;
    TBlock block;
    block.Kind = b;
    block.Begin = at;
    if (b == 0x21) {
      if (at + 1 >= g.size()) return false;
      block.Label = g[at + 1];
      at += 2;
      if (!SkipBlocks(g, at)) return false;
    } else if (b == 0x2C) {
      at += 1;
      // An image descriptor has 9 bytes after its separator (position, size and flags), with the
      // flags last.
      if (g.size() - at < 9) return false;
      const uint8_t flags = g[at + 8];
      at += 9;
      if (flags & 0x80) {
        const size_t table = 3 * (size_t{1} << ((flags & 7) + 1));
        if (g.size() - at < table) return false;
        at += table;
      }
      // The LZW minimum code size byte comes before the data sub-blocks.
      if (at >= g.size()) return false;
      at += 1;  // minimum code size
      if (!SkipBlocks(g, at)) return false;
    } else {
      // A stray byte is skipped on its own, so a file with junk between blocks still parses.
      ++at;
      continue;
    }
    block.End = at;
    layout.Blocks.push_back(block);
  }
  return true;
}

int32_t CountImages(const TLayout& layout) {
  return static_cast<int32_t>(std::count_if(layout.Blocks.begin(), layout.Blocks.end(),
                                            [](const TBlock& b) { return b.Kind == 0x2C; }));
}

void AppendHeader(const std::vector<uint8_t>& g, const TLayout& layout, int64_t minWidth, int64_t minHeight,
                  std::vector<uint8_t>& out) {
  out.assign(g.begin(), g.begin() + static_cast<std::ptrdiff_t>(layout.HeaderEnd));
  // The version is always set to 89a, the version that defines the graphic control and application
  // extensions.
  std::memcpy(out.data() + 3, "89a", 3);
  // Screen dimensions are little-endian. They are raised to cover the requested size, capped at
  // 65535, and never shrunk. A 100-wide screen with a frame at x 20 of width 120 becomes 140.
  const int64_t w = std::max<int64_t>(out[6] | (out[7] << 8), std::min<int64_t>(minWidth, 65535));
  const int64_t h = std::max<int64_t>(out[8] | (out[9] << 8), std::min<int64_t>(minHeight, 65535));
  out[6] = static_cast<uint8_t>(w & 0xFF);
  out[7] = static_cast<uint8_t>(w >> 8);
  out[8] = static_cast<uint8_t>(h & 0xFF);
  out[9] = static_cast<uint8_t>(h >> 8);
}

void AppendBlock(const std::vector<uint8_t>& g, const TBlock& b, std::vector<uint8_t>& out) {
  out.insert(out.end(), g.begin() + static_cast<std::ptrdiff_t>(b.Begin),
             g.begin() + static_cast<std::ptrdiff_t>(b.End));
}

bool IsLoopExtension(const std::vector<uint8_t>& g, size_t at) {
  // The check needs 14 bytes: the introducer, the 0xFF application label, block size 11 and the
  // 11-byte identifier. ParseHeader keeps `at` within the data, so the subtraction does not wrap.
  return g.size() - at >= 14 && g[at] == 0x21 && g[at + 1] == 0xFF && g[at + 2] == 11 &&
         std::memcmp(g.data() + at + 3, "NETSCAPE2.0", 11) == 0;
}

std::vector<uint8_t> ReadAll(TQVStream& s) {
  const int64_t start = s.Position();
  // Only the bytes from the current position to the end are read. A short read shrinks the vector
  // to what arrived.
  const int64_t size = std::max<int64_t>(s.Size() - start, 0);
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  const int64_t got = size ? s.Read(bytes.data(), size) : 0;
  bytes.resize(static_cast<size_t>(std::max<int64_t>(got, 0)));
  return bytes;
}

std::vector<uint8_t> ReadFile(const std::string& fileName) {
  TQVWideFileStream file(fileName, fmOpenRead | fmShareDenyWrite);
  return ReadAll(file);
}

bool WriteFile(const std::string& fileName, const std::vector<uint8_t>& bytes) {
  // QVSafeWriteFile gets the whole byte buffer in one lambda, which reports success only when
  // every byte was written.
  return QVSafeWriteFile(fileName, [&](TQVStream& s) {
    return s.Write(bytes.data(), static_cast<int64_t>(bytes.size())) == static_cast<int64_t>(bytes.size());
  });
}

}  // namespace
}  // namespace gif

namespace gif {
namespace {

int32_t InsertFrame(const std::vector<uint8_t>& g, TQVBitmap& bitmap, TIOParams& params, TProgressRec& progress,
                    std::vector<uint8_t>& out) {
  progress.Report(0);
  if (progress.IsAborting()) return 0;
  TLayout layout;
  if (!Parse(g, layout)) {
    progress.Fail(kModule, "the %zu bytes to insert into are not a whole GIF (a block runs past the end)",
                  g.size());
    return 0;
  }
  const int32_t count = CountImages(layout);
  const int32_t index = params.GIF_ImageIndex();
  // An index equal to the frame count is allowed and appends the new frame after the last one.
  if (index < 0 || index > count) {
    progress.Fail(kModule, "cannot insert a frame at index %d of a file with %d frames", index, count);
    return 0;
  }
  TFrameData frame;
  // The frame is prepared and encoded before any output is built, so a failure leaves `out`
  // untouched.
  if (!PrepareFrame(bitmap, params, true, frame, progress)) return 0;
  progress.Report(30);
  if (progress.IsAborting()) return 0;
  std::vector<uint8_t> frameBytes;
  progress.Report(70);
  if (progress.IsAborting() || !AppendFrame(frameBytes, frame, params, true, progress)) return 0;

  // Where the frame goes: frame 0 before the first frame's graphic control extension (or its
  // descriptor without one); any other right after the data of the frame before it.
  size_t insertAt = layout.Blocks.size();
  int32_t seen = 0;
  for (size_t i = 0; i < layout.Blocks.size(); ++i) {
    if (layout.Blocks[i].Kind != 0x2C) continue;
    if (index == 0) {
      insertAt = i;
      // A graphic control extension, label 0xF9, stays with the frame it precedes, so a frame
      // inserted at 0 goes before it.
      if (i > 0 && layout.Blocks[i - 1].Kind == 0x21 && layout.Blocks[i - 1].Label == 0xF9) insertAt = i - 1;
      break;
    }
    if (++seen == index) {
      insertAt = i + 1;
      break;
    }
  }
  // The screen grows to cover the new frame's position plus size.
  AppendHeader(g, layout, static_cast<int64_t>(params.GIF_XPos()) + frame.Width,
               static_cast<int64_t>(params.GIF_YPos()) + frame.Height, out);
  // The loop runs one step past the last block so that insertAt equal to the block count still
  // emits the frame.
  for (size_t i = 0; i <= layout.Blocks.size(); ++i) {
    if (i == insertAt) out.insert(out.end(), frameBytes.begin(), frameBytes.end());
    if (i < layout.Blocks.size()) AppendBlock(g, layout.Blocks[i], out);
  }
  out.push_back(0x3B);
  progress.Report(100);
  // The result is the new frame count; 0 always means nothing was produced.
  return count + 1;
}

}  // namespace
}  // namespace gif

int32_t GIFInsertFrameBytes(const std::vector<uint8_t>& g, TQVBitmap& bitmap, TIOParams& params,
                            TProgressRec& progress, std::vector<uint8_t>& out) {
  try {
    return gif::InsertFrame(g, bitmap, params, progress, out);
  } catch (const std::exception& e) {
    // A thrown exception clears any partial output so callers never use half-built bytes.
    out.clear();
    progress.Fail(gif::kModule, "cannot insert the %dx%d frame: %s", bitmap.Width(), bitmap.Height(), e.what());
    return 0;
  }
}

// Image idx is dropped along with any graphic control extension between image idx-1 and it. An idx
// outside the file drops nothing. The return value is the number of images kept, and 0 when the
// input does not parse.
int32_t GIFDeleteFrameBytes(const std::vector<uint8_t>& g, int32_t idx, std::vector<uint8_t>& out) {
  using namespace gif;
  TLayout layout;
  if (!Parse(g, layout)) return 0;
  AppendHeader(g, layout, 0, 0, out);
  int32_t copied = 0, seen = 0;
  for (const TBlock& b : layout.Blocks) {
    if (b.Kind == 0x2C) {
      // `seen` counts images before this one, so the image at position idx is the one skipped.
      if (seen++ == idx) continue;
      ++copied;
    } else if (b.Kind == 0x21 && b.Label == 0xF9 && seen == idx) {
      continue;
    }
    AppendBlock(g, b, out);
  }
  out.push_back(0x3B);
  return copied;
}

bool GIFMakeAnimateBytes(const std::vector<uint8_t>& g, int32_t iters, int32_t windx, int32_t windy,
                         std::vector<uint8_t>& out) {
  using namespace gif;
  TLayout layout;
  // Only the header is parsed; everything after it, including any loop extension, is copied
  // unchecked.
  if (!ParseHeader(g, layout.HeaderEnd)) return false;
  AppendHeader(g, layout, windx, windy, out);
  size_t rest = layout.HeaderEnd;
  // An existing loop extension right after the header is skipped, its introducer and label first,
  // so the file ends up with one.
  if (IsLoopExtension(g, rest)) {
    rest += 2;
    if (!SkipBlocks(g, rest)) return false;
  }
  out.insert(out.end(), {0x21, 0xFF, 0x0B});
  out.insert(out.end(), {'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0'});
  // The application data is one 3-byte sub-block: the byte 1 followed by the 16-bit iteration
  // count.
  out.insert(out.end(), {0x03, 0x01});
  // Only the low 16 bits are written: 70000 becomes 4464.
  AppendLE16(out, static_cast<uint32_t>(iters) & 0xFFFF);
  out.push_back(0);
  out.insert(out.end(), g.begin() + static_cast<std::ptrdiff_t>(rest), g.end());
  return true;
}

bool GIFHasLoopExtension(const std::vector<uint8_t>& g) {
  size_t headerEnd = 0;
  // Only the position right after the header is checked; a loop extension elsewhere in the file is
  // not found.
  return gif::ParseHeader(g, headerEnd) && gif::IsLoopExtension(g, headerEnd);
}

int32_t _InsertGIFImStream(TQVStream& fs, TQVBitmap& bitmap, TIOParams& params, TProgressRec& progress) {
  const int64_t start = fs.Position();
  // The stream is read from its current position, and the edited bytes overwrite the data from
  // that same position.
  const std::vector<uint8_t> g = gif::ReadAll(fs);
  fs.SetPosition(start);
  std::vector<uint8_t> out;
  const int32_t count = GIFInsertFrameBytes(g, bitmap, params, progress, out);
  // On failure nothing is written and the stream keeps its bytes, rewound to where it started.
  if (count == 0) return 0;
  const int64_t wrote = fs.Write(out.data(), static_cast<int64_t>(out.size()));
  if (wrote != static_cast<int64_t>(out.size())) {
    progress.Fail(gif::kModule, "the stream took %lld of %zu bytes", static_cast<long long>(wrote), out.size());
    return 0;
  }
  // Truncating to the new end drops any old bytes beyond it.
  fs.SetSize(start + wrote);
  return count;
}

int32_t _InsertGIFIm(const std::string& fileName, TQVBitmap& bitmap, TIOParams& params, TProgressRec& progress) {
  // Reading the file can throw as well, so the whole edit sits inside the try.
  try {
    std::vector<uint8_t> out;
    const int32_t count = GIFInsertFrameBytes(gif::ReadFile(fileName), bitmap, params, progress, out);
    if (count == 0) return 0;
    std::string why;
    // QVSafeWriteFile fills `why` with the reason when the write-back fails.
    if (!QVSafeWriteFile(
            fileName,
            [&](TQVStream& s) {
              return s.Write(out.data(), static_cast<int64_t>(out.size())) == static_cast<int64_t>(out.size());
            },
            &why)) {
      progress.Fail(gif::kModule, "cannot write \"%s\": %s", fileName.c_str(), why.c_str());
      return 0;
    }
    return count;
  } catch (const std::exception& e) {
    progress.Fail(gif::kModule, "%s", e.what());
    return 0;
  }
}

int32_t _DeleteGIFIm(const std::string& fileName, int32_t idx, bool wr) {
  const std::vector<uint8_t> g = gif::ReadFile(fileName);
  std::vector<uint8_t> out;
  gif::TLayout layout;
  // Broken input gives 0 here, before any output is built or written.
  if (!gif::Parse(g, layout)) return 0;
  const int32_t kept = GIFDeleteFrameBytes(g, idx, out);
  // With `wr` false the file is left alone and only the count of kept frames is returned.
  if (wr && !gif::WriteFile(fileName, out)) return 0;
  return kept;
}

int32_t DeleteGIFIm(const std::string& fileName, int32_t idx) { return _DeleteGIFIm(fileName, idx, true); }

bool _GIFMakeAnimate(const std::string& fileName, int32_t iters, int32_t windx, int32_t windy) {
  std::vector<uint8_t> out;
  // A file whose header does not parse is left unwritten.
  if (!GIFMakeAnimateBytes(gif::ReadFile(fileName), iters, windx, windy, out)) return false;
  return gif::WriteFile(fileName, out);
}

}  // namespace quarvel
