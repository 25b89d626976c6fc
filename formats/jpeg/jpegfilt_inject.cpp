// Replacing the IPTC or EXIF block of an existing JPEG stream without decoding it: the stream
// is copied segment by segment (entropy-coded data in whole runs) and the new block goes in
// at its place among the application segments.
#include <algorithm>
#include <cstring>

#include "formats/jpeg/jpegfilt.h"
#include "formats/tiff/tiffilt_exif.h"
#include "io/image_resources.h"
#include "io/io_params.h"
#include "platform/progress.h"
#include "platform/stream.h"

namespace quarvel {

namespace {

constexpr uint8_t kAPP0 = 0xE0, kDQT = 0xDB, kEOI = 0xD9;

// What the copy does with one segment, [start, end) of the input.
enum class TAction : uint8_t { Copy, Skip };

class TInjector {
 public:
  TInjector(const TQVBytes& input, TQVStream& output, TProgressRec& progress, uint8_t newCode, const TQVBytes& block)
      : fIn(input), fSize(static_cast<int64_t>(input.size())), fOut(output), fProgress(progress), fCode(newCode),
        fBlock(block) {}

  // Walks the input; `segment(code, start, end)` decides on each segment and may call
  // EmitAt. True when the walk reached the input's end without a stop and the block was
  // placed.
  template <class Segment>
  bool Run(Segment segment, std::string& why) {
    int64_t pos = 0;
    while (pos < fSize) {
      const void* ff = std::memchr(fIn.data() + pos, 0xFF, static_cast<size_t>(fSize - pos));
      if (!ff) break;
      pos = static_cast<const uint8_t*>(ff) - fIn.data();
      if (pos + 1 >= fSize) break;
      const uint8_t code = fIn[pos + 1];
      if (code == 0x00 || code == 0x01 || (code >= 0xD0 && code <= 0xD8)) {
        pos += 2;
      } else if (code <= 0xBF || code == 0xFF) {
        why = Describe("a byte 0x%02llX after 0xFF at byte %lld is no marker the copy can pass", code, pos);
        return Stop(pos);
      } else if (code == kEOI) {
        pos = fSize;  // the end of the image and whatever follows it, in one piece
      } else {
        if (fSize - pos < 4) {
          why = Describe("the segment FF%02llX at byte %lld is cut off by the end of the %lld-byte input", code, pos,
                         fSize);
          return Stop(pos);
        }
        const int64_t length = (int64_t{fIn[pos + 2]} << 8) | fIn[pos + 3];
        const int64_t end = pos + 2 + length;
        if (length < 2 || end > fSize) {
          why = Describe("the segment FF%02llX at byte %lld claims %lld bytes; the %lld-byte input has %lld left", code,
                         pos, length, fSize, fSize - pos - 2);
          return Stop(pos);
        }
        if (!segment(code, pos, end, why)) return Stop(pos);
        pos = end;
      }
      Report(pos);
    }
    Flush(fSize);
    Report(fSize);
    if (!fEmitted) why = Describe("the input has no place for the new FF%02llX segment (%lld bytes)", fCode,
                                  static_cast<int64_t>(fBlock.size()));
    return fEmitted;
  }

  const uint8_t* Data() const { return fIn.data(); }
  int64_t Size() const { return fSize; }

  // The segment [start, end) is copied or left out; then, when asked, the new block follows
  // (once; an empty block counts as placed and writes nothing).
  void Place(int64_t start, int64_t end, TAction action, bool emitAfter) {
    if (action == TAction::Skip) {
      Flush(start);
      fCopyFrom = end;
    }
    if (emitAfter) EmitAt(end);
  }
  void EmitAt(int64_t at) {
    if (fEmitted) return;
    fEmitted = true;
    if (fBlock.empty()) return;
    Flush(at);
    const uint8_t head[4] = {0xFF, fCode, static_cast<uint8_t>((fBlock.size() + 2) >> 8),
                             static_cast<uint8_t>(fBlock.size() + 2)};
    fOut.WriteBuffer(head, 4);
    fOut.WriteBuffer(fBlock.data(), static_cast<int64_t>(fBlock.size()));
  }

 private:
  template <class... A>
  std::string Describe(const char* format, A... args) const {
    return QVReason("JPEG", format, static_cast<long long>(args)...);
  }
  bool Stop(int64_t pos) {
    Flush(pos);
    return false;
  }
  void Flush(int64_t upTo) {
    if (upTo > fCopyFrom) fOut.WriteBuffer(fIn.data() + fCopyFrom, upTo - fCopyFrom);
    fCopyFrom = std::max(fCopyFrom, upTo);
  }
  void Report(int64_t pos) {
    if (!fProgress.fOnProgress) return;
    const int32_t percent = static_cast<int32_t>(static_cast<double>(pos) * 100.0 / static_cast<double>(fSize));
    if (percent == fLast) return;
    fLast = percent;
    fProgress.Report(percent);
  }

  const TQVBytes& fIn;
  const int64_t fSize;
  TQVStream& fOut;
  TProgressRec& fProgress;
  const uint8_t fCode;
  const TQVBytes& fBlock;
  int64_t fCopyFrom = 0;
  bool fEmitted = false;
  int32_t fLast = -1;
};

// The input from its position to its end; false when there is none.
bool ReadInput(TQVStream& input, TQVBytes& bytes, std::string& why) {
  const int64_t left = input.Size() - input.Position();
  if (left <= 0) {
    why = "JPEG: the input is empty";
    return false;
  }
  bytes.resize(static_cast<size_t>(left));
  const int64_t got = input.Read(bytes.data(), left);
  bytes.resize(static_cast<size_t>(std::max<int64_t>(got, 0)));
  if (bytes.empty()) why = "JPEG: the input is empty";
  return !bytes.empty();
}

bool TooLong(const TQVBytes& block, const char* what, std::string& why) {
  if (static_cast<int64_t>(block.size()) <= kQVMaxMarkerPayload) return false;
  why = QVReason("JPEG", "the %s block holds %lld bytes; a segment holds at most %lld", what,
                 static_cast<long long>(block.size()), static_cast<long long>(kQVMaxMarkerPayload));
  return true;
}

// Runs `body` with a reason holder, turning stream errors into a false result.
template <class Body>
bool Guarded(std::string* why, Body body) {
  std::string reason;
  bool ok = false;
  try {
    ok = body(reason);
  } catch (const std::exception& e) {
    reason = std::string("JPEG: ") + e.what();
    ok = false;
  }
  if (why) *why = ok ? std::string() : reason;
  return ok;
}

}  // namespace

bool QVJpegInjectIPTC(TQVStream& input, TQVStream& output, const TQVIPTCInfoList& iptc, TProgressRec& progress,
                      std::string* why) {
  return Guarded(why, [&](std::string& reason) {
    TQVBytes in;
    if (!ReadInput(input, in, reason)) return false;
    // The first image-resource block of the header keeps its other resources wherever the new
    // one goes.
    TQVBytes block;
    bool found = false;
    QVJpegWalkHeaderSegments(in.data(), static_cast<int64_t>(in.size()), [&](const TQVJpegSegment& s) {
      if (found || s.Code != QV_MARKER_APP13 || !QVHasPhotoshopHeader(in.data() + s.PayloadOffset, s.PayloadSize))
        return;
      found = true;
      block.assign(in.begin() + s.PayloadOffset, in.begin() + s.PayloadOffset + s.PayloadSize);
    });
    if (found) {
      bool anyLeft = false;
      block = QVReplaceIPTCResource(block, iptc.IPTCResource(), anyLeft);
      if (!anyLeft) block.clear();
    } else {
      iptc.SaveToStandardBuffer(block, true);
    }
    if (TooLong(block, "image-resource", reason)) return false;
    TInjector inj(in, output, progress, QV_MARKER_APP13, block);
    return inj.Run(
        [&inj](uint8_t code, int64_t start, int64_t end, std::string&) {
          if (code >= 0xE0 && code <= 0xEC) {
            // After the last application segment of a run.
            const bool appFollows = end + 1 < inj.Size() && inj.Data()[end] == 0xFF && inj.Data()[end + 1] >= 0xE0 &&
                                    inj.Data()[end + 1] <= QV_MARKER_APP13;
            inj.Place(start, end, TAction::Copy, !appFollows);
          } else if (code == QV_MARKER_APP13) {
            inj.Place(start, end, TAction::Skip, true);
          } else if (code == kDQT) {
            inj.EmitAt(start);
          }
          return true;
        },
        reason);
  });
}

bool QVJpegInjectEXIFBlock(TQVStream& input, TQVStream& output, const TQVBytes& exifBlock, TProgressRec& progress,
                           std::string* why) {
  return Guarded(why, [&](std::string& reason) {
    TQVBytes in;
    if (!ReadInput(input, in, reason)) return false;
    if (TooLong(exifBlock, "EXIF", reason)) return false;
    TInjector inj(in, output, progress, QV_MARKER_APP1, exifBlock);
    return inj.Run(
        [&inj](uint8_t code, int64_t start, int64_t end, std::string& stop) {
          if (code == kAPP0) {
            inj.Place(start, end, TAction::Copy, true);
          } else if (code == QV_MARKER_APP1) {
            // The signature is looked at, so it must be there.
            if (end - start < 8) {
              stop = QVReason("JPEG", "the APP1 segment at byte %lld holds %lld bytes, too few for a signature",
                              static_cast<long long>(start), static_cast<long long>(end - start - 4));
              return false;
            }
            const bool exif = std::memcmp(inj.Data() + start + 4, "Exif", 4) == 0;
            inj.Place(start, end, exif ? TAction::Skip : TAction::Copy, true);
          }
          return true;
        },
        reason);
  });
}

bool QVJpegInjectEXIF(TQVStream& input, TQVStream& output, const TIOParams& params, TProgressRec& progress,
                      std::string* why) {
  TQVBytes block;
  if (params.EXIF_HasEXIFData() && (!SaveEXIFToStandardBuffer(params, block, true) || block.empty())) {
    // Going on would only drop the file's EXIF.
    if (why) *why = "JPEG: no EXIF block could be made from the parameters";
    return false;
  }
  return QVJpegInjectEXIFBlock(input, output, block, progress, why);
}

}  // namespace quarvel
