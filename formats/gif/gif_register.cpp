// How the GIF codec plugs into the format registry: its reader and writer, the frame counter
// and the page functions. A page loop over one stream (the multi-image controller's load)
// composes the frames: each page is the whole picture at that moment of the animation.
#include <algorithm>

#include "formats/gif/gif_internal.h"
#include "formats/gif/giffilter.h"
#include "image/bitmap.h"
#include "io/file_types.h"
#include "io/io_params.h"
#include "io/registry.h"
#include "platform/progress.h"
#include "platform/settings.h"
#include "platform/stream.h"

namespace quarvel {

namespace {

// The state of one page loop: the canvas, where the next frame's blocks start, and the pixels
// stored so far, which the engine's pixel limit bounds for the whole load.
class TGIFPageSession {
 public:
  explicit TGIFPageSession(const TQVStream& stream) : fStream(&stream), fOuter(gActive) { gActive = this; }
  ~TGIFPageSession() { gActive = fOuter; }
  TGIFPageSession(const TGIFPageSession&) = delete;
  TGIFPageSession& operator=(const TGIFPageSession&) = delete;

  static TGIFPageSession* For(const TQVStream* stream) {
    for (TGIFPageSession* s = gActive; s; s = s->fOuter)
      if (s->fStream == stream) return s;
    return nullptr;
  }

  std::unique_ptr<TQVGIFComposer> Composer = std::make_unique<TQVGIFComposer>();
  gif::TScan Scan;
  int32_t Next = 0;
  int64_t StoredPixels = 0;
  TQVStringList Comments;

 private:
  static thread_local TGIFPageSession* gActive;
  const TQVStream* fStream;
  TGIFPageSession* fOuter;
};

thread_local TGIFPageSession* TGIFPageSession::gActive = nullptr;

std::shared_ptr<void> GIFBeginPages(TQVStream& stream) { return std::make_shared<TGIFPageSession>(stream); }

void GIFReadPage(TQVStream& stream, TQVBitmap* bitmap, TIOParams& params, TProgressRec& progress, bool preview,
                 bool, bool ignoreAlpha, int32_t& pageCount, std::unique_ptr<TQVMask>& alpha) {
  TGIFPageSession* session = TGIFPageSession::For(&stream);
  const int32_t index = params.GIF_ImageIndex();
  if (!session || preview || !bitmap || ignoreAlpha || index != session->Next) {
    // Outside a page loop a page is the frame alone.
    gif::ReadFrame(stream, bitmap, pageCount, params, progress, preview, alpha, ignoreAlpha, nullptr);
    return;
  }
  if (index == 0) {
    session->Composer = std::make_unique<TQVGIFComposer>();
    session->Scan = gif::TScan{};
    session->StoredPixels = 0;
  }
  gif::TScan& scan = session->Scan;
  scan.EmptyFrame = false;
  TQVBitmap frame;
  gif::ReadFrame(stream, &frame, pageCount, params, progress, false, alpha, false, &scan);
  session->Next = index + 1;
  if (progress.IsAborting()) return;
  if (scan.EmptyFrame || (index < pageCount && frame.IsEmpty())) {
    progress.Fail(gif::kModule, "frame %d of %d is %dx%d: a frame without pixels", index, pageCount, params.Width(),
                  params.Height());
    return;
  }
  if (index >= pageCount) return;
  if (index == 0) session->Comments = params.GIF_Comments();
  else params.SetGIF_Comments(session->Comments);
  scan.KnownCount = pageCount;
  scan.ResumeAt = scan.EndOfWanted;
  scan.ResumeIndex = index + 1;
  if (pageCount == 1) {
    bitmap->Assign(&frame);
    return;
  }
  const TQVPixelFormat format = frame.PixelFormat();
  if (alpha) frame.AlphaChannel()->CopyFromTQVMask(alpha.get());
  alpha.reset();
  if (!session->Composer->Add(frame, params, index, progress)) return;
  if (!session->Composer->Picture(*bitmap, format, params, progress)) return;
  // Every page keeps a whole canvas: many small frames on a large screen add up.
  const int64_t limit = QVGlobalSettings().MaxImagePixels;
  session->StoredPixels += static_cast<int64_t>(bitmap->Width()) * bitmap->Height();
  if (session->StoredPixels > limit) {
    bitmap->FreeImage(true);
    progress.Fail(gif::kModule,
                  "frame %d: the %dx%d pictures of this animation take %lld pixels, more than the limit of %lld",
                  index, params.GIF_WinWidth(), params.GIF_WinHeight(),
                  static_cast<long long>(session->StoredPixels), static_cast<long long>(limit));
  }
}

// A new file, or a frame inserted into the GIF at the stream position. A file that gets a
// second frame this way becomes an animation: it loops unless it says otherwise already.
int32_t GIFWritePage(TQVStream& stream, bool insert, TQVBitmap* bitmap, TIOParams& params, TProgressRec& progress) {
  if (!bitmap) {
    progress.Fail(gif::kModule, "no image to write");
    return 0;
  }
  if (!insert) {
    WriteGIFStream(stream, *bitmap, params, progress);
    return progress.IsAborting() ? 0 : 1;
  }
  const int64_t start = stream.Position();
  std::vector<uint8_t> old(static_cast<size_t>(std::max<int64_t>(stream.Size() - start, 0)));
  old.resize(static_cast<size_t>(std::max<int64_t>(stream.Read(old.data(), static_cast<int64_t>(old.size())), 0)));
  // Past the end (or a negative index) appends.
  const int32_t frames = [&] {
    std::vector<uint8_t> unused;
    return GIFDeleteFrameBytes(old, -1, unused);
  }();
  if (params.GIF_ImageIndex() < 0 || params.GIF_ImageIndex() > frames) params.SetGIF_ImageIndex(frames);
  std::vector<uint8_t> inserted, out;
  const int32_t count = GIFInsertFrameBytes(old, *bitmap, params, progress, inserted);
  if (count == 0) return 0;
  if (count < 2 || GIFHasLoopExtension(inserted) || !GIFMakeAnimateBytes(inserted, 0, 0, 0, out)) out.swap(inserted);
  stream.SetPosition(start);
  const int64_t wrote = stream.Write(out.data(), static_cast<int64_t>(out.size()));
  if (wrote != static_cast<int64_t>(out.size())) {
    progress.Fail(gif::kModule, "the stream took %lld of %zu bytes", static_cast<long long>(wrote), out.size());
    return 0;
  }
  stream.SetSize(start + wrote);
  return count;
}

// The last frame is not deleted: a GIF without frames is not a GIF readers accept.
int32_t GIFDeletePage(TQVStream& stream, int32_t index) {
  const int64_t start = stream.Position();
  std::vector<uint8_t> old(static_cast<size_t>(std::max<int64_t>(stream.Size() - start, 0)));
  old.resize(static_cast<size_t>(std::max<int64_t>(stream.Read(old.data(), static_cast<int64_t>(old.size())), 0)));
  std::vector<uint8_t> out;
  const int32_t frames = GIFDeleteFrameBytes(old, -1, out);
  if (frames <= 1 || index < 0 || index >= frames) return frames;
  out.clear();
  const int32_t kept = GIFDeleteFrameBytes(old, index, out);
  stream.SetPosition(start);
  if (stream.Write(out.data(), static_cast<int64_t>(out.size())) != static_cast<int64_t>(out.size())) return frames;
  stream.SetSize(start + static_cast<int64_t>(out.size()));
  return kept;
}

}  // namespace

void QVRegisterGIF() {
  TQVCodecRegistration codec;
  codec.Reader = GIFReadFunction;
  codec.Writer = WriteGIFStream;
  codec.FrameCounter = GIFFrameCount;
  codec.Pages = TQVPageFunctions{GIFReadPage, GIFWritePage, GIFDeletePage, GIFBeginPages};
  QVRegisterCodec(ioGIF, codec);
}

}  // namespace quarvel
