// The thumbnail grid on screen: a list view over the headless grid. The model makes each
// thumbnail when a visible cell asks for it, from a copy handed out and given back within
// the same call, and keeps only small pictures: a bounded set of pixmaps, and below it the
// grid's own thumbnail store.
#pragma once
#include <QAbstractListModel>
#include <QListView>
#include <QPixmap>
#include <cstdint>
#include <list>
#include <memory>
#include <unordered_map>

#include "image/mview.h"

class QImage;

namespace quarvel {

class TQVBitmap;

// Reduces `source` to fit maxWidth x maxHeight with its aspect ratio kept (never enlarged),
// averaging the pixels each thumbnail pixel covers; `thumb` becomes qv24RGB. Every pixel
// format is read through the engine's pixel rules. An empty source leaves thumb empty.
void QVMakeThumbnail(TQVBitmap& source, int32_t maxWidth, int32_t maxHeight, TQVBitmap& thumb);
// A qv24RGB bitmap as a QImage (rows copied, top row first); a null image for other formats.
QImage QVThumbnailToQImage(TQVBitmap& thumb);

class TQVThumbnailModel : public QAbstractListModel, public TQVGridDisplay, public TQVBitmapChangeListener {
  Q_OBJECT
 public:
  // About six windows full of cells at the default sizes; older pixmaps are rebuilt from
  // the thumbnail store.
  static constexpr int32_t kPixmapCacheSize = 64;

  explicit TQVThumbnailModel(TQuarvelMView& grid);
  ~TQVThumbnailModel() override;

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;

  // -- what the grid asks of its display --
  void Refresh() override;
  void DropThumbnail(int32_t idx) override;
  bool WrongImagePlaceholder(TQVBitmap& bitmap, int32_t idx) override;
  void StopBackgroundLoading(int32_t idx) override;

  void BitmapChanged(TQuarvelMView& sender, const TQVListOperation& operation) override;

  // True while the rows are being brought in line with the list; the view's own
  // selection changes in that time are Qt's bookkeeping, not the user's.
  bool Changing() const { return fChanging > 0 || fResetting; }
  int32_t CachedPixmapCount() const { return static_cast<int32_t>(fPixmaps.size()); }

 signals:
  void RefreshRequested();
  // The grid's selection may have moved; the view shows it.
  void GridSelectionMoved();

 private:
  QPixmap Thumbnail(int32_t row) const;
  QImage MakeThumbnailImage(int32_t row) const;
  void DropAllPixmaps();
  void ResetRows();

  TQuarvelMView& fGrid;
  // Rows as the view knows them; the list has already changed when its notice arrives.
  int32_t fRowCount = 0;
  // Inside a batch (the grid's paint lock): the rows and pixmaps from before it are kept
  // until the one reset at its end.
  bool fResetting = false;
  int32_t fChanging = 0;
  // Set while a thumbnail is made: giving the copy back drops the entry's thumbnail,
  // which must not drop the one being made.
  mutable bool fMaking = false;
  mutable std::list<std::pair<int32_t, QPixmap>> fLru;  // most recent first
  mutable std::unordered_map<int32_t, std::list<std::pair<int32_t, QPixmap>>::iterator> fPixmaps;
};

class TQVThumbnailDelegate;

// One column of cells with gaps, vertical scrolling, click / Ctrl-click / Shift-click
// selection. The headless grid's selection is the truth; the view mirrors it both ways.
class TQVThumbnailView : public QListView {
  Q_OBJECT
 public:
  static constexpr int32_t kBorder = 4;  // gap between cells

  explicit TQVThumbnailView(QWidget* parent = nullptr);
  ~TQVThumbnailView() override;

  TQuarvelMView& Grid() { return *fGrid; }
  TQVThumbnailModel& Model() { return *fModel; }
  // Takes the cell size from the grid's ThumbWidth and ThumbHeight.
  void ApplyGridSettings();

 private:
  void SyncSelectionToGrid();
  void SyncSelectionFromGrid();

  // The model goes first, then the grid frees its controllers, stores and list.
  std::unique_ptr<TQuarvelMView> fGrid;
  std::unique_ptr<TQVThumbnailModel> fModel;
  std::unique_ptr<TQVThumbnailDelegate> fDelegate;
  bool fSyncing = false;
};

}  // namespace quarvel
