#include "app/thumbnail_view.h"

#include <QImage>
#include <QItemSelectionModel>
#include <QPainter>
#include <QStyledItemDelegate>
#include <algorithm>
#include <cstring>
#include <vector>

#include "image/bitmap.h"
#include "image/conversions.h"
#include "image/multibitmap.h"

namespace quarvel {

// ---------------------------------------------------------------------------------------
// pixels

namespace {

// Formats whose rows are cheap to read in full; the others are sampled first.
bool ReadInFull(TQVPixelFormat format) { return format == qv24RGB || format == qv8g || format == qv1g; }

// Row y of a ReadInFull bitmap as blue, green, red pixels: the row itself for qv24RGB,
// else expanded into `buffer`.
const TRGB* RowAsRGB(TQVBitmap& source, int32_t y, std::vector<TRGB>& buffer) {
  const uint8_t* row = source.ScanLine(y);
  if (!row) return nullptr;
  const int32_t width = source.Width();
  TRGB* out = buffer.data();
  if (source.PixelFormat() == qv24RGB) return reinterpret_cast<const TRGB*>(row);
  if (source.PixelFormat() == qv8g) {
    for (int32_t x = 0; x < width; ++x) out[x] = TRGB{row[x], row[x], row[x]};
  } else {
    for (int32_t x = 0; x < width; ++x) {
      const uint8_t v = (row[x >> 3] & qvbitmask1[x & 7]) ? 255 : 0;
      out[x] = TRGB{v, v, v};
    }
  }
  return out;
}

// Reduces a ReadInFull bitmap to exactly tw x th (thumb allocated), each thumbnail pixel
// the average of the source pixels it covers.
void AverageInto(TQVBitmap& source, TQVBitmap& thumb) {
  const int64_t sw = source.Width(), sh = source.Height();
  const int64_t tw = thumb.Width(), th = thumb.Height();
  // Thumbnail column tx covers the source columns [first[tx], first[tx + 1]); rows are
  // summed until the source moves on to the next thumbnail row.
  std::vector<int64_t> first(static_cast<size_t>(tw) + 1);
  for (int64_t tx = 0; tx <= tw; ++tx) first[static_cast<size_t>(tx)] = (tx * sw + tw - 1) / tw;
  std::vector<uint64_t> sums(static_cast<size_t>(tw) * 3);
  std::vector<TRGB> buffer(static_cast<size_t>(sw));
  int64_t rowsSummed = 0;

  auto flush = [&](int32_t ty) {
    uint8_t* out = thumb.ScanLine(ty);
    for (int64_t tx = 0; tx < tw; ++tx) {
      const uint64_t columns = static_cast<uint64_t>(first[static_cast<size_t>(tx) + 1] - first[static_cast<size_t>(tx)]);
      const uint64_t n = std::max<uint64_t>(1, columns * static_cast<uint64_t>(rowsSummed));
      for (int c = 0; c < 3; ++c) out[tx * 3 + c] = static_cast<uint8_t>(sums[static_cast<size_t>(tx * 3 + c)] / n);
    }
    std::fill(sums.begin(), sums.end(), 0);
    rowsSummed = 0;
  };

  int32_t currentRow = 0;
  for (int64_t y = 0; y < sh; ++y) {
    const int32_t ty = static_cast<int32_t>(y * th / sh);
    if (ty != currentRow) {
      flush(currentRow);
      currentRow = ty;
    }
    const TRGB* row = RowAsRGB(source, static_cast<int32_t>(y), buffer);
    if (!row) continue;
    ++rowsSummed;
    for (int64_t tx = 0; tx < tw; ++tx) {
      uint64_t b = 0, g = 0, r = 0;
      const TRGB* end = row + first[static_cast<size_t>(tx) + 1];
      for (const TRGB* p = row + first[static_cast<size_t>(tx)]; p < end; ++p) {
        b += p->b;
        g += p->g;
        r += p->r;
      }
      uint64_t* sum = &sums[static_cast<size_t>(tx) * 3];
      sum[0] += b;
      sum[1] += g;
      sum[2] += r;
    }
  }
  flush(currentRow);
}

// Reads at most 4 x 4 evenly spaced pixels per thumbnail pixel through the engine's pixel
// rules into a qv24RGB bitmap; converting every pixel of a CMYK or CIELab page would take
// a second.
bool SampleInto(TQVBitmap& source, int64_t tw, int64_t th, TQVBitmap& sampled) {
  constexpr int64_t kSamples = 4;
  const int64_t sw = source.Width(), sh = source.Height();
  const int64_t iw = std::min(sw, tw * kSamples), ih = std::min(sh, th * kSamples);
  if (!sampled.Allocate(static_cast<int32_t>(iw), static_cast<int32_t>(ih), qv24RGB)) return false;
  std::vector<int32_t> columns(static_cast<size_t>(iw));
  for (int64_t x = 0; x < iw; ++x) columns[static_cast<size_t>(x)] = static_cast<int32_t>((2 * x + 1) * sw / (2 * iw));
  const TQVPixelFormat format = source.PixelFormat();
  const TRGB* palette = source.GetPaletteBuffer();
  const int32_t paletteLen = source.GetPaletteLen();
  for (int64_t y = 0; y < ih; ++y) {
    TRGB* out = reinterpret_cast<TRGB*>(sampled.ScanLine(static_cast<int32_t>(y)));
    const uint8_t* row = source.ScanLine(static_cast<int32_t>((2 * y + 1) * sh / (2 * ih)));
    for (int64_t x = 0; x < iw; ++x)
      out[x] = row ? QVReadPixelRGB(format, row, columns[static_cast<size_t>(x)], palette, paletteLen) : TRGB{0, 0, 0};
  }
  return true;
}

}  // namespace

void QVMakeThumbnail(TQVBitmap& source, int32_t maxWidth, int32_t maxHeight, TQVBitmap& thumb) {
  thumb.FreeImage(true);
  const int64_t sw = source.Width(), sh = source.Height();
  if (source.IsEmpty() || sw <= 0 || sh <= 0 || maxWidth <= 0 || maxHeight <= 0) return;
  int64_t tw = sw, th = sh;
  if (sw > maxWidth || sh > maxHeight) {
    if (sw * maxHeight >= sh * maxWidth) {
      tw = maxWidth;
      th = std::max<int64_t>(1, (sh * maxWidth + sw / 2) / sw);
    } else {
      th = maxHeight;
      tw = std::max<int64_t>(1, (sw * maxHeight + sh / 2) / sh);
    }
  }
  if (!thumb.Allocate(static_cast<int32_t>(tw), static_cast<int32_t>(th), qv24RGB)) return;
  if (ReadInFull(source.PixelFormat())) {
    AverageInto(source, thumb);
    return;
  }
  TQVBitmap sampled;
  if (SampleInto(source, tw, th, sampled)) AverageInto(sampled, thumb);
}

QImage QVThumbnailToQImage(TQVBitmap& thumb) {
  if (thumb.IsEmpty() || thumb.PixelFormat() != qv24RGB) return QImage();
  // Blue, green, red bytes: the engine's row layout, copied row by row because the
  // strides differ.
  QImage image(thumb.Width(), thumb.Height(), QImage::Format_BGR888);
  if (image.isNull()) return image;
  const size_t rowBytes = static_cast<size_t>(thumb.Width()) * 3;
  for (int32_t y = 0; y < thumb.Height(); ++y) {
    const uint8_t* row = thumb.ScanLine(y);
    if (row) std::memcpy(image.scanLine(y), row, rowBytes);
    else std::memset(image.scanLine(y), 0, rowBytes);
  }
  return image;
}

// ---------------------------------------------------------------------------------------
// model

TQVThumbnailModel::TQVThumbnailModel(TQuarvelMView& grid) : fGrid(grid), fRowCount(grid.ImageCount()) {
  fGrid.SetDisplay(this);
  fGrid.AddBitmapChangeListener(this);
}

TQVThumbnailModel::~TQVThumbnailModel() {
  fGrid.RemoveBitmapChangeListener(this);
  if (fGrid.Display() == this) fGrid.SetDisplay(nullptr);
}

int TQVThumbnailModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : fRowCount; }

QVariant TQVThumbnailModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= fRowCount) return QVariant();
  switch (role) {
    case Qt::DecorationRole:
      return Thumbnail(index.row());
    case Qt::SizeHintRole:
      return QSize(fGrid.ThumbWidth(), fGrid.ThumbHeight());
    default:
      return QVariant();
  }
}

QPixmap TQVThumbnailModel::Thumbnail(int32_t row) const {
  auto found = fPixmaps.find(row);
  if (found != fPixmaps.end()) {
    fLru.splice(fLru.begin(), fLru, found->second);
    return found->second->second;
  }
  // During a batch the rows are those from before it: only what is cached can be shown, and
  // the list, which is being changed, is not read.
  if (fResetting) return QPixmap();
  QImage image;
  try {
    image = MakeThumbnailImage(row);
  } catch (...) {
    // A store that cannot be read shows an empty cell; painting never fails.
    return QPixmap();
  }
  if (image.isNull()) return QPixmap();
  fLru.emplace_front(row, QPixmap::fromImage(image));
  fPixmaps[row] = fLru.begin();
  while (static_cast<int32_t>(fLru.size()) > kPixmapCacheSize) {
    fPixmaps.erase(fLru.back().first);
    fLru.pop_back();
  }
  return fLru.front().second;
}

QImage TQVThumbnailModel::MakeThumbnailImage(int32_t row) const {
  if (row < 0 || row >= fGrid.ImageCount()) return QImage();
  TQVImageInfo* entry = fGrid.GetQVMBitmap()->ImageInfo(row);
  TQVVirtualImageList& store = fGrid.CacheList();
  if (entry->cacheImage) {
    TQVBitmap* stored = store.GetBitmap(entry->cacheImage);
    if (stored) {
      QImage image = QVThumbnailToQImage(*stored);
      store.ReleaseBitmap(stored, false);
      if (!image.isNull()) return image;
    }
  }

  TQVBitmap thumb;
  {
    fMaking = true;
    struct Making {
      bool& flag;
      ~Making() { flag = false; }
    } making{fMaking};
    // The full image is out only for the length of this block.
    TQVBitmap* full = fGrid.GetTQVBitmap(row);
    if (!full) return QImage();
    struct GiveBack {
      TQuarvelMView& grid;
      int32_t row;
      ~GiveBack() { grid.ReleaseBitmap(row, false); }
    } giveBack{fGrid, row};
    QVMakeThumbnail(*full, fGrid.ThumbWidth(), fGrid.ThumbHeight(), thumb);
  }
  if (thumb.IsEmpty()) return QImage();
  entry = fGrid.GetQVMBitmap()->ImageInfo(row);
  if (entry && !entry->cacheImage) entry->cacheImage = store.AddQVBitmapNoMap(&thumb);
  return QVThumbnailToQImage(thumb);
}

void TQVThumbnailModel::DropAllPixmaps() {
  fLru.clear();
  fPixmaps.clear();
}

void TQVThumbnailModel::Refresh() {
  if (fResetting && fGrid.PaintLockCount() == 0) {
    beginResetModel();
    DropAllPixmaps();
    fRowCount = fGrid.ImageCount();
    fResetting = false;
    endResetModel();
    emit GridSelectionMoved();
  }
  emit RefreshRequested();
}

void TQVThumbnailModel::DropThumbnail(int32_t idx) {
  // During a batch indexes are the list's new ones; the batch's end drops every pixmap.
  if (fMaking || fResetting) return;
  auto found = fPixmaps.find(idx);
  if (found != fPixmaps.end()) {
    fLru.erase(found->second);
    fPixmaps.erase(found);
  }
  if (!fResetting && idx >= 0 && idx < fRowCount) {
    const QModelIndex at = index(idx);
    emit dataChanged(at, at, {Qt::DecorationRole});
  }
}

bool TQVThumbnailModel::WrongImagePlaceholder(TQVBitmap&, int32_t) { return false; }

void TQVThumbnailModel::StopBackgroundLoading(int32_t) {
  // Thumbnails are made on the window's thread when a cell is painted; nothing runs behind.
}

void TQVThumbnailModel::ResetRows() {
  beginResetModel();
  fRowCount = fGrid.ImageCount();
  endResetModel();
}

void TQVThumbnailModel::BitmapChanged(TQuarvelMView&, const TQVListOperation& operation) {
  if (operation.Operation != QVM_OP_NONE) {
    ++fChanging;
    struct Done {
      int32_t& n;
      ~Done() { --n; }
    } done{fChanging};
    const int32_t count = fGrid.ImageCount();
    const int32_t idx = operation.Idx;
    if (fResetting || fGrid.PaintLockCount() > 0) {
      // A batch (a load, say): the view keeps showing the rows and pictures from before it,
      // which stay painted while the window repaints mid-batch; one reset at its end.
      fResetting = true;
      return;
    }
    // Pixmaps are cached by row, and rows have moved.
    DropAllPixmaps();
    if (operation.Operation == QVM_OP_INSERT && count == fRowCount + 1 && idx >= 0 && idx <= fRowCount) {
      beginInsertRows(QModelIndex(), idx, idx);
      ++fRowCount;
      endInsertRows();
    } else if (operation.Operation == QVM_OP_DELETE && count == fRowCount - 1 && idx >= 0 && idx < fRowCount) {
      beginRemoveRows(QModelIndex(), idx, idx);
      --fRowCount;
      endRemoveRows();
    } else {
      ResetRows();
    }
  }
  if (!fResetting) emit GridSelectionMoved();
}

// ---------------------------------------------------------------------------------------
// delegate

// A cell: the thumbnail centred, a frame in the highlight colour when selected.
class TQVThumbnailDelegate : public QStyledItemDelegate {
 public:
  explicit TQVThumbnailDelegate(QSize cell) : fCell(cell) {}
  void SetCell(QSize cell) { fCell = cell; }

  QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const override { return fCell; }

  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    const QRect cell(option.rect.topLeft(), fCell);
    const QPixmap pixmap = index.data(Qt::DecorationRole).value<QPixmap>();
    if (!pixmap.isNull()) {
      const QSize size = pixmap.size().boundedTo(fCell);
      const QRect target(cell.x() + (cell.width() - size.width()) / 2, cell.y() + (cell.height() - size.height()) / 2,
                         size.width(), size.height());
      painter->drawPixmap(target, pixmap);
    }
    if (option.state & QStyle::State_Selected) {
      painter->save();
      painter->setPen(QPen(option.palette.color(QPalette::Highlight), 3));
      painter->setBrush(Qt::NoBrush);
      painter->drawRect(cell.adjusted(1, 1, -2, -2));
      painter->restore();
    }
  }

 private:
  QSize fCell;
};

// ---------------------------------------------------------------------------------------
// view

TQVThumbnailView::TQVThumbnailView(QWidget* parent)
    : QListView(parent),
      fGrid(std::make_unique<TQuarvelMView>(true)),
      fModel(std::make_unique<TQVThumbnailModel>(*fGrid)),
      fDelegate(std::make_unique<TQVThumbnailDelegate>(QSize(fGrid->ThumbWidth(), fGrid->ThumbHeight()))) {
  setViewMode(QListView::IconMode);
  setFlow(QListView::TopToBottom);
  setWrapping(false);
  setMovement(QListView::Static);
  setResizeMode(QListView::Adjust);
  setUniformItemSizes(true);
  setSelectionMode(QAbstractItemView::ExtendedSelection);
  setDragDropMode(QAbstractItemView::NoDragDrop);
  setDragEnabled(false);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  // Grid and cell backgrounds in the window colour.
  QPalette p = palette();
  p.setColor(QPalette::Base, p.color(QPalette::Window));
  setPalette(p);
  setItemDelegate(fDelegate.get());
  setModel(fModel.get());
  ApplyGridSettings();

  connect(fModel.get(), &TQVThumbnailModel::RefreshRequested, viewport(), qOverload<>(&QWidget::update));
  connect(fModel.get(), &TQVThumbnailModel::GridSelectionMoved, this, &TQVThumbnailView::SyncSelectionFromGrid);
  connect(selectionModel(), &QItemSelectionModel::selectionChanged, this, &TQVThumbnailView::SyncSelectionToGrid);
  connect(selectionModel(), &QItemSelectionModel::currentChanged, this, &TQVThumbnailView::SyncSelectionToGrid);
}

TQVThumbnailView::~TQVThumbnailView() {
  fSyncing = true;
  if (selectionModel()) selectionModel()->disconnect(this);
  fModel->disconnect(this);
  setModel(nullptr);
  setItemDelegate(nullptr);
}

void TQVThumbnailView::ApplyGridSettings() {
  const QSize cell(fGrid->ThumbWidth(), fGrid->ThumbHeight());
  fDelegate->SetCell(cell);
  setIconSize(cell);
  setGridSize(cell + QSize(kBorder, kBorder));
  doItemsLayout();
}

void TQVThumbnailView::SyncSelectionToGrid() {
  if (fSyncing || fModel->Changing()) return;
  fSyncing = true;
  struct Done {
    bool& flag;
    ~Done() { flag = false; }
  } done{fSyncing};
  std::vector<int32_t> rows;
  for (const QModelIndex& i : selectionModel()->selectedIndexes()) rows.push_back(i.row());
  std::sort(rows.begin(), rows.end());
  const int32_t current = currentIndex().isValid() ? currentIndex().row() : -1;
  if (rows.empty()) {
    fGrid->Deselect();
    return;
  }
  // The current cell is the selected image when it is part of the selection.
  const int32_t selected = std::binary_search(rows.begin(), rows.end(), current) ? current : rows.back();
  fGrid->SetSelectedImage(selected);
  for (int32_t r : rows)
    if (r != selected) fGrid->AddToSelection(r);
  if (rows.size() > 1) fGrid->AddToSelection(selected);
}

void TQVThumbnailView::SyncSelectionFromGrid() {
  if (fSyncing) return;
  fSyncing = true;
  struct Done {
    bool& flag;
    ~Done() { flag = false; }
  } done{fSyncing};
  const int32_t rows = fModel->rowCount();
  QItemSelection selection;
  for (int32_t r : fGrid->MultiSelectedImages())
    if (r >= 0 && r < rows) selection.select(fModel->index(r), fModel->index(r));
  selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect);
  const int32_t current = fGrid->SelectedImage();
  selectionModel()->setCurrentIndex(current >= 0 && current < rows ? fModel->index(current) : QModelIndex(),
                                    QItemSelectionModel::NoUpdate);
}

}  // namespace quarvel
