// Composition of an animation: each frame is drawn on a canvas the size of the logical
// screen after the previous frame's disposal, so a loaded frame shows the whole picture at
// that moment. The canvas is qv24RGB with an alpha channel; the picture handed out is a
// converted copy, so the running canvas never loses colours.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "formats/gif/gif_internal.h"
#include "formats/gif/giffilter.h"
#include "image/bitmap.h"
#include "io/io_params.h"
#include "platform/progress.h"
#include "platform/size_gate.h"

namespace quarvel {

struct TQVGIFComposer::TState {
  TQVBitmap Canvas;
  TQVBitmap Saved;
  bool HasSaved = false;
  uint8_t PrevAction = ioGIF_None;
  int32_t PrevX = 0, PrevY = 0, PrevW = 0, PrevH = 0;
};

TQVGIFComposer::TQVGIFComposer() : f(std::make_unique<TState>()) {}
TQVGIFComposer::~TQVGIFComposer() = default;

namespace {

// Fills the part of the rectangle that lies on the canvas.
void FillRect(TQVBitmap& canvas, int64_t x, int64_t y, int64_t w, int64_t h, TRGB color, uint8_t alpha) {
  const int64_t x1 = std::max<int64_t>(x, 0), y1 = std::max<int64_t>(y, 0);
  const int64_t x2 = std::min<int64_t>(x + w, canvas.Width()), y2 = std::min<int64_t>(y + h, canvas.Height());
  if (x1 >= x2 || y1 >= y2) return;
  TQVBitmap* a = canvas.AlphaChannel();
  for (int64_t row = y1; row < y2; ++row) {
    auto* px = reinterpret_cast<TRGB*>(canvas.ScanLine(static_cast<int32_t>(row)));
    std::fill(px + x1, px + x2, color);
    uint8_t* ar = a->ScanLine(static_cast<int32_t>(row));
    std::memset(ar + x1, alpha, static_cast<size_t>(x2 - x1));
  }
}

bool AllocateCanvas(TQVBitmap& canvas, int32_t w, int32_t h, TRGB background, uint8_t alpha,
                    TProgressRec& progress) {
  if (const TQVSizeVerdict verdict = QVImageSizeGate(gif::kModule, w, h); !verdict) {
    progress.Fail(gif::kModule, "canvas: %s", verdict.Reason.c_str());
    return false;
  }
  if (!canvas.Allocate(w, h, qv24RGB) || !canvas.AlphaChannel() || canvas.AlphaChannel()->IsEmpty()) {
    progress.Fail(gif::kModule, "cannot allocate a %dx%d canvas", w, h);
    return false;
  }
  FillRect(canvas, 0, 0, w, h, background, alpha);
  return true;
}

TRGB FramePixel(TQVBitmap& frame, TQVPixelFormat format, const uint8_t* row, int32_t x) {
  switch (format) {
    case qv24RGB: return reinterpret_cast<const TRGB*>(row)[x];
    case qv8p: return frame.GetPalette(row[x]);
    case qv1g: return (row[x >> 3] & (0x80 >> (x & 7))) ? TRGB{255, 255, 255} : TRGB{0, 0, 0};
    default: return frame.Pixels(x, 0);
  }
}

}  // namespace

bool TQVGIFComposer::Add(TQVBitmap& frame, TIOParams& params, int32_t index, TProgressRec& progress) {
  TState& s = *f;
  const TRGB background = params.GIF_Background();
  const int32_t cw = std::max(params.GIF_WinWidth(), frame.Width());
  const int32_t ch = std::max(params.GIF_WinHeight(), frame.Height());
  // The previous frame's disposal.
  if (s.PrevAction == ioGIF_RestorePrev && s.HasSaved) {
    if (s.Saved.IsEmpty()) s.Canvas.FreeImage(true);
    else s.Canvas.Assign(&s.Saved);
  } else if (s.PrevAction == ioGIF_DrawBackground && !s.Canvas.IsEmpty()) {
    FillRect(s.Canvas, s.PrevX, s.PrevY, s.PrevW, s.PrevH, background, 0);
  }
  if (params.GIF_Action() == ioGIF_RestorePrev) {
    if (s.Canvas.IsEmpty()) s.Saved.FreeImage(true);
    else s.Saved.Assign(&s.Canvas);
    if (!s.Canvas.IsEmpty() && s.Saved.IsEmpty()) {
      progress.Fail(gif::kModule, "frame %d: cannot keep a copy of the %dx%d canvas", index, s.Canvas.Width(),
                    s.Canvas.Height());
      return false;
    }
    s.HasSaved = true;
  }
  if (s.Canvas.IsEmpty()) {
    if (!AllocateCanvas(s.Canvas, cw, ch, background, 0, progress)) return false;
  } else if (s.Canvas.Width() < cw || s.Canvas.Height() < ch) {
    TQVBitmap larger;
    const int32_t nw = std::max(cw, s.Canvas.Width()), nh = std::max(ch, s.Canvas.Height());
    if (!AllocateCanvas(larger, nw, nh, background, 255, progress)) return false;
    TQVBitmap* from = s.Canvas.AlphaChannel();
    TQVBitmap* to = larger.AlphaChannel();
    for (int32_t y = 0; y < s.Canvas.Height(); ++y) {
      std::memcpy(larger.ScanLine(y), s.Canvas.ScanLine(y), static_cast<size_t>(s.Canvas.Width()) * 3);
      std::memcpy(to->ScanLine(y), from->ScanLine(y), static_cast<size_t>(s.Canvas.Width()));
    }
    s.Canvas.Assign(&larger);
  }

  // The frame at its position, clipped to the canvas; transparent pixels leave it as it is.
  const int64_t fx = params.GIF_XPos(), fy = params.GIF_YPos();
  const int64_t x1 = std::max<int64_t>(fx, 0), y1 = std::max<int64_t>(fy, 0);
  const int64_t x2 = std::min<int64_t>(fx + frame.Width(), s.Canvas.Width());
  const int64_t y2 = std::min<int64_t>(fy + frame.Height(), s.Canvas.Height());
  const TQVPixelFormat format = frame.PixelFormat();
  TQVBitmap* frameAlpha = frame.HasAlphaChannel() ? frame.AlphaChannel() : nullptr;
  if (frameAlpha && frameAlpha->IsEmpty()) frameAlpha = nullptr;
  TQVBitmap* canvasAlpha = s.Canvas.AlphaChannel();
  for (int64_t y = y1; y < y2; ++y) {
    const int32_t sy = static_cast<int32_t>(y - fy);
    const uint8_t* src = frame.ScanLine(sy);
    const uint8_t* sa = frameAlpha ? frameAlpha->ScanLine(sy) : nullptr;
    auto* dst = reinterpret_cast<TRGB*>(s.Canvas.ScanLine(static_cast<int32_t>(y)));
    uint8_t* da = canvasAlpha->ScanLine(static_cast<int32_t>(y));
    for (int64_t x = x1; x < x2; ++x) {
      const int32_t sx = static_cast<int32_t>(x - fx);
      const uint8_t a = sa ? sa[sx] : 255;
      if (a == 0) continue;
      dst[x] = FramePixel(frame, format, src, sx);
      da[x] = std::max(da[x], a);
    }
  }
  canvasAlpha->SetFull(false);
  s.PrevX = params.GIF_XPos();
  s.PrevY = params.GIF_YPos();
  s.PrevW = frame.Width();
  s.PrevH = frame.Height();
  s.PrevAction = params.GIF_Action();
  params.SetGIF_Action(ioGIF_DrawBackground);
  params.SetGIF_XPos(0);
  params.SetGIF_YPos(0);
  return true;
}

bool TQVGIFComposer::Picture(TQVBitmap& out, int32_t format, TIOParams& params, TProgressRec& progress) {
  TQVBitmap& canvas = f->Canvas;
  out.Assign(&canvas);
  if (out.IsEmpty()) {
    progress.Fail(gif::kModule, "cannot copy the %dx%d canvas", canvas.Width(), canvas.Height());
    return false;
  }
  if (format == qv1g) {
    // Black and white only when the whole picture is; a two-tone frame over colours stays in colour.
    bool blackWhite = true;
    for (int32_t y = 0; y < canvas.Height() && blackWhite; ++y) {
      const auto* row = reinterpret_cast<const TRGB*>(canvas.ScanLine(y));
      for (int32_t x = 0; x < canvas.Width(); ++x)
        if (!(row[x] == TRGB{0, 0, 0}) && !(row[x] == TRGB{255, 255, 255})) {
          blackWhite = false;
          break;
        }
    }
    if (blackWhite) out.SetPixelFormat(qv1g);
  } else if (format == qv8p) {
    out.SetPixelFormat(qv8p);
  }
  // The composed picture may hold more colours than the frame's own table: a save of it
  // must not reduce it to the frame's bits.
  if (out.PixelFormat() != qv1g) params.SetBitsPerSample(8);
  return true;
}

// ---------------------------------------------------------------------------------------

void GIFReadFunction(TQVStream& fs, TQVBitmap& bitmap, TIOParams& params, TProgressRec& progress, bool preview) {
  std::unique_ptr<TQVMask> alpha;
  int32_t numi = 0;
  const int32_t wanted = params.GIF_ImageIndex();
  // The frame reader leaves the bitmap as it is for a frame it does not have; a load that
  // gets nothing is a failure that says so.
  auto missing = [&](bool empty) {
    if (progress.IsAborting()) return;
    if (wanted < 0 || wanted >= numi)
      progress.Fail(gif::kModule, "frame %d was asked for; the file has %d frames", wanted, numi);
    else if (empty)
      progress.Fail(gif::kModule, "frame %d is %dx%d: a frame without pixels", wanted, params.Width(), params.Height());
  };
  if (preview) {
    gif::ReadFrame(fs, nullptr, numi, params, progress, true, alpha, true, nullptr);
    missing(false);
    return;
  }
  if (params.GIF_RAWLoad()) {
    TQVBitmap frame;
    gif::ReadFrame(fs, &frame, numi, params, progress, false, alpha, false, nullptr);
    missing(frame.IsEmpty());
    if (progress.IsAborting()) return;
    bitmap.Assign(&frame);
    if (alpha) bitmap.AlphaChannel()->CopyFromTQVMask(alpha.get());
    return;
  }
  const int64_t start = fs.Position();
  bool produced = false;
  TQVGIFComposer composer;
  gif::TScan scan;
  TQVStringList comments;
  // Beyond frame 0 the frames' reads report nothing (the loop reports per frame); they share
  // the abort flag and the reason.
  TProgressRec quiet = NullProgressRec(progress.Aborting, false, progress.Failure);
  for (int32_t i = 0; i <= wanted; ++i) {
    fs.SetPosition(start);
    params.SetGIF_ImageIndex(i);
    TQVBitmap frame;
    gif::ReadFrame(fs, &frame, numi, params, wanted == 0 ? progress : quiet, false, alpha, false, &scan);
    if (progress.IsAborting() || i >= numi || frame.IsEmpty()) break;
    if (i == 0) comments = params.GIF_Comments();
    if (wanted >= numi) break;  // past the last frame: the bitmap stays as it is
    scan.KnownCount = numi;
    scan.ResumeAt = scan.EndOfWanted;
    scan.ResumeIndex = i + 1;
    const TQVPixelFormat format = frame.PixelFormat();
    if (alpha) frame.AlphaChannel()->CopyFromTQVMask(alpha.get());
    alpha.reset();
    if (numi == 1) {
      if (i == wanted) bitmap.Assign(&frame);
      produced = i == wanted;
      continue;
    }
    if (!composer.Add(frame, params, i, progress)) break;
    if (i == wanted) produced = composer.Picture(bitmap, format, params, progress);
    progress.Report(static_cast<int32_t>(std::trunc(i * 100.0 / numi)));
  }
  params.SetGIF_ImageIndex(wanted);
  if (!comments.empty()) params.SetGIF_Comments(std::move(comments));
  if (!produced) missing(true);
}

}  // namespace quarvel
