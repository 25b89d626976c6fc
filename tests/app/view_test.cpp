// The grid's view: rows that follow the headless grid, thumbnails, selection both ways.
#include <QAbstractItemModelTester>
#include <QApplication>
#include <QImage>
#include <QSignalSpy>
#include <QTest>

#include "app/thumbnail_view.h"
#include "app_fakes.h"
#include "app_tests.h"
#include "image/bitmap.h"
#include "image/multibitmap.h"

using namespace quarvel;
using namespace quarvel::testing;

namespace {

// Samples the middle pixel, which identifies a thumbnail of a solid-filled bitmap because every
// interior pixel carries the fill colour.
QColor CentreColour(const QPixmap& pixmap) {
  const QImage image = pixmap.toImage();
  return image.pixelColor(image.width() / 2, image.height() / 2);
}

std::vector<int32_t> Selected(TQuarvelMView& grid) { return grid.MultiSelectedImages(); }

}  // namespace

// Each private slot is run by QTest::qExec in declaration order, and each one builds its own view,
// so no grid state carries over between slots.
class ViewTest : public QObject {
  Q_OBJECT

 private slots:
  void thumbnailsAverageEveryPixelFormat();
  void rowsFollowTheGrid();
  void aBatchIsOneReset();
  void thumbnailsAreDroppedWhenTheImageChanges();
  void scrollingALongListKeepsOnlySmallPictures();
  void clicksSelectInTheGrid();
  void theViewFollowsTheGridsSelection();
};

// Every case is fitted into a 150×150 box with the aspect kept: 300×200 scales by 0.5 to 150×100,
// 100×400 by 0.375 to 37.5×150 (shown as 38), 10×1000 to 1.5×150 (shown as 2), and 80×60 stays
// 80×60 because nothing is enlarged.
void ViewTest::thumbnailsAverageEveryPixelFormat() {
  struct Case {
    const char* name;
    TQVPixelFormat format;
    int32_t width, height;
    double fill;
    QSize size;
    QColor centre;
  };
  // An invalid centre colour means the expectation is read from the source bitmap's own Pixels at
  // the centre, so the CMYK, CIELab and float cases test the thumbnail against the engine's
  // conversion, not against fixed numbers.
  const std::vector<Case> cases = {
      {"24-bit wide", qv24RGB, 300, 200, double(0x000000FF), {150, 100}, QColor(255, 0, 0)},
      {"8-bit gray tall", qv8g, 100, 400, 128, {38, 150}, QColor(128, 128, 128)},
      {"1-bit small is not enlarged", qv1g, 80, 60, 1, {80, 60}, QColor(255, 255, 255)},
      {"16-bit gray", qv16g, 151, 151, 0x4000, {150, 150}, QColor(0x40, 0x40, 0x40)},
      {"48-bit", qv48RGB, 200, 200, double(0x0000FF00), {150, 150}, QColor(0, 255, 0)},
      {"32-bit with alpha byte", qv32RGB, 10, 1000, double(0x00FF0000), {2, 150}, QColor(0, 0, 255)},
      // Colours through the engine's conversions: the oracle is the bitmap's own Pixels.
      {"CMYK", qvCMYK, 160, 160, double(0x00336699), {150, 150}, QColor()},
      {"CIELab", qvCIELab, 160, 160, double(0x00336699), {150, 150}, QColor()},
      {"float gray", qv32f, 160, 160, 0.5, {150, 150}, QColor()},
  };
  for (const Case& c : cases) {
    TQVBitmap source(c.width, c.height, c.format);
    source.Fill(c.fill);
    TQVBitmap thumb;
    QVMakeThumbnail(source, 150, 150, thumb);
    const QImage image = QVThumbnailToQImage(thumb);
    QVERIFY2(image.size() == c.size, c.name);
    // For cases with a fixed centre this first checks that the fill itself produced that colour,
    // so a wrong expectation fails here rather than being blamed on the thumbnail.
    const TRGB p = source.Pixels(c.width / 2, c.height / 2);
    const QColor expected = c.centre.isValid() ? c.centre : QColor(p.r, p.g, p.b);
    QVERIFY2(QColor(p.r, p.g, p.b) == expected, c.name);
    QVERIFY2(image.pixelColor(image.width() / 2, image.height() / 2) == expected, c.name);
  }

  // A palette image shows its palette colours.
  TQVBitmap palette(40, 40, qv8p);
  // The expected colour lists the brace values in reverse, so the result follows the order of
  // TRGB's members, not the order written in the braces.
  palette.SetPalette(3, TRGB{10, 20, 30});
  palette.Fill(3);
  TQVBitmap thumb;
  QVMakeThumbnail(palette, 150, 150, thumb);
  QCOMPARE(QVThumbnailToQImage(thumb).pixelColor(5, 5), QColor(30, 20, 10));

  // Averaging, not sampling: one-pixel stripes become a flat middle gray, and a sharp edge
  // stays where it is, with the top row on top.
  TQVBitmap stripes(300, 300, qv8g);
  // Even columns are 0 and odd ones 255; halving averages each pair to 255/2, which gives 127 with
  // integer division, whereas sampling would give pure black or white.
  for (int32_t y = 0; y < 300; ++y)
    for (int32_t x = 0; x < 300; ++x) stripes.SetPixels_qv8(x, y, (x % 2) ? 255 : 0);
  QVMakeThumbnail(stripes, 150, 150, thumb);
  QImage image = QVThumbnailToQImage(thumb);
  for (int32_t x : {0, 75, 149}) QCOMPARE(image.pixelColor(x, 40), QColor(127, 127, 127));
  TQVBitmap halves(300, 20, qv24RGB);
  halves.Fill(double(0x00FFFFFF));
  // Blackens the top-left corner, x 0–149 and y 0–9; after halving, thumbnail columns 0–74 are
  // black and 75 onward are white.
  halves.FillRect(0, 0, 149, 9, 0);
  QVMakeThumbnail(halves, 150, 150, thumb);
  image = QVThumbnailToQImage(thumb);
  QCOMPARE(image.size(), QSize(150, 10));
  QCOMPARE(image.pixelColor(74, 0), QColor(0, 0, 0));
  QCOMPARE(image.pixelColor(75, 0), QColor(255, 255, 255));
  // Thumbnail row 9 comes from source rows 18–19, which are white, so a thumbnail stored upside
  // down would fail here.
  QCOMPARE(image.pixelColor(10, 9), QColor(255, 255, 255));

  // A default bitmap is empty, and it must give an empty thumbnail and a null QImage rather than a
  // zero-sized one.
  TQVBitmap empty;
  QVMakeThumbnail(empty, 150, 150, thumb);
  QVERIFY(thumb.IsEmpty());
  QVERIFY(QVThumbnailToQImage(thumb).isNull());
}

void ViewTest::rowsFollowTheGrid() {
  TQVThumbnailView view;
  TQuarvelMView& grid = view.Grid();
  // The tester checks every row signal the model emits against its rowCount and index answers
  // while the grid changes.
  QAbstractItemModelTester tester(&view.Model(), QAbstractItemModelTester::FailureReportingMode::QtTest);
  auto rows = [&] { return view.Model().rowCount(); };
  for (int32_t i = 0; i < 3; ++i) grid.AppendImage(SolidBitmap(30, 20, 0x00FF0000).get());
  QCOMPARE(rows(), grid.ImageCount());
  grid.SetSelectedImage(1);
  // Inserting at the selected index 1 pushes the old entry down, so the green image lands in row
  // 1.
  grid.InsertImage(grid.SelectedImage(), SolidBitmap(30, 20, 0x0000FF00).get());
  QCOMPARE(rows(), 4);
  QCOMPARE(CentreColour(view.Model().data(view.Model().index(1), Qt::DecorationRole).value<QPixmap>()),
           QColor(0, 255, 0));
  grid.DeleteImage(0);
  QCOMPARE(rows(), 3);
  grid.Clear();
  QCOMPARE(rows(), 0);
  QCOMPARE(grid.ImageCount(), 0);
  grid.AppendImage(10, 10, qv8g);
  QCOMPARE(rows(), 1);
}

// Rows added between LockPaint and UnLockPaint stay hidden from the model and then arrive as one
// modelReset, with no rowsInserted; the red image ends up in row 50 after 50 insertions in front
// of it.
void ViewTest::aBatchIsOneReset() {
  TQVThumbnailView view;
  TQuarvelMView& grid = view.Grid();
  QAbstractItemModelTester tester(&view.Model(), QAbstractItemModelTester::FailureReportingMode::QtTest);
  grid.AppendImage(SolidBitmap(200, 100, 0x000000FF).get());
  QCOMPARE(CentreColour(view.Model().index(0).data(Qt::DecorationRole).value<QPixmap>()), QColor(255, 0, 0));
  QSignalSpy inserted(&view.Model(), &QAbstractItemModel::rowsInserted);
  QSignalSpy resets(&view.Model(), &QAbstractItemModel::modelReset);
  grid.LockPaint();
  // Inserted in front of the red one: until the batch ends the view shows the rows from
  // before it, so a repaint meanwhile still shows red in row 0.
  for (int32_t i = 0; i < 50; ++i) grid.InsertImageEx(0, imsNever);
  QCOMPARE(view.Model().rowCount(), 1);
  QCOMPARE(CentreColour(view.Model().index(0).data(Qt::DecorationRole).value<QPixmap>()), QColor(255, 0, 0));
  QCOMPARE(resets.count(), 0);
  grid.UnLockPaint();
  QCOMPARE(view.Model().rowCount(), 51);
  QCOMPARE(inserted.count(), 0);
  QCOMPARE(resets.count(), 1);
  QCOMPARE(CentreColour(view.Model().index(50).data(Qt::DecorationRole).value<QPixmap>()), QColor(255, 0, 0));
}

void ViewTest::thumbnailsAreDroppedWhenTheImageChanges() {
  TQVThumbnailView view;
  TQuarvelMView& grid = view.Grid();
  grid.AppendImage(SolidBitmap(200, 100, 0x000000FF).get());
  const QModelIndex first = view.Model().index(0);
  QCOMPARE(CentreColour(first.data(Qt::DecorationRole).value<QPixmap>()), QColor(255, 0, 0));
  // The first DecorationRole request stores a thumbnail in the entry's cacheImage.
  QVERIFY(grid.GetQVMBitmap()->ImageInfo(0)->cacheImage != nullptr);
  QSignalSpy changed(&view.Model(), &QAbstractItemModel::dataChanged);
  // Replacing the bitmap must emit dataChanged and discard the cached thumbnail, or the same index
  // would still paint red.
  grid.SetQVBitmap(0, SolidBitmap(200, 100, 0x00FF0000).get());
  QVERIFY(changed.count() >= 1);
  QCOMPARE(CentreColour(first.data(Qt::DecorationRole).value<QPixmap>()), QColor(0, 0, 255));
}

void ViewTest::scrollingALongListKeepsOnlySmallPictures() {
  TQVThumbnailView view;
  TQuarvelMView& grid = view.Grid();
  grid.SetThumbWidth(150);
  grid.SetThumbHeight(150);
  // The thumbnail size set on the grid reaches the view only through ApplyGridSettings.
  view.ApplyGridSettings();
  // 351×493 is the grid's geometry inside the form at its layout height, since 591 minus 98 is
  // 493.
  view.resize(351, 493);
  grid.LockPaint();
  for (int32_t i = 0; i < 200; ++i) grid.AppendImage(SolidBitmap(420, 300, 0x00010101u * (i % 250)).get());
  grid.UnLockPaint();
  view.show();
  QVERIFY(QTest::qWaitForWindowExposed(&view));
  // Scrolling to every second row and repainting makes the model produce thumbnails for the
  // visible cells across the whole list.
  for (int32_t r = 0; r < 200; r += 2) {
    view.scrollTo(view.Model().index(r));
    view.viewport()->repaint();
  }
  view.scrollToBottom();
  view.viewport()->repaint();
  QVERIFY(view.Model().CachedPixmapCount() <= TQVThumbnailModel::kPixmapCacheSize);
  int32_t stored = 0;
  for (int32_t i = 0; i < 200; ++i) {
    const TQVImageInfo* entry = grid.GetQVMBitmap()->ImageInfo(i);
    // Once painting is done, no full image may still be handed out to the view.
    QVERIFY2(!entry->image->handedOut, "a full image is still handed out");
    if (entry->cacheImage) {
      ++stored;
      QVERIFY(entry->cacheImage->width <= 150 && entry->cacheImage->height <= 150);
    }
  }
  // Rows were visited two at a time, so at least 100 painted cells should still hold their small
  // thumbnails.
  QVERIFY2(stored >= 100, "painted cells keep their thumbnails in the store");
  QVERIFY(grid.GetQVMBitmap()->ImageList().ImagesInMemory() <= int32_t(grid.ImageCacheSize()) + 1);
  // The last cell shows page 199's gray.
  const QPixmap last = view.Model().index(199).data(Qt::DecorationRole).value<QPixmap>();
  // Gray is 0x010101 times (i % 250); for i = 199 that is 199 in every channel.
  QCOMPARE(CentreColour(last), QColor(199, 199, 199));
}

void ViewTest::clicksSelectInTheGrid() {
  TQVThumbnailView view;
  TQuarvelMView& grid = view.Grid();
  grid.SetEnableMultiSelect(true);
  // The tall view keeps all five cells visible, so each click lands without scrolling.
  view.resize(351, 900);
  for (int32_t i = 0; i < 5; ++i) grid.AppendImage(SolidBitmap(40, 40, 0x00808080).get());
  grid.Deselect();
  view.show();
  QVERIFY(QTest::qWaitForWindowExposed(&view));
  auto click = [&](int32_t row, Qt::KeyboardModifiers modifiers) {
    QTest::mouseClick(view.viewport(), Qt::LeftButton, modifiers, view.visualRect(view.Model().index(row)).center());
  };
  click(2, Qt::NoModifier);
  QCOMPARE(grid.SelectedImage(), 2);
  QVERIFY(Selected(grid) == std::vector<int32_t>({2}));
  click(4, Qt::ControlModifier);
  QCOMPARE(grid.SelectedImage(), 4);
  QVERIFY(Selected(grid) == std::vector<int32_t>({2, 4}));
  // Shift extends from the last clicked cell, 4, down to 0, replacing the separate picks with the
  // range 0–4.
  click(0, Qt::ShiftModifier);
  QCOMPARE(grid.SelectedImage(), 0);
  QVERIFY(Selected(grid) == std::vector<int32_t>({0, 1, 2, 3, 4}));
  click(3, Qt::NoModifier);
  QCOMPARE(grid.SelectedImage(), 3);
  QVERIFY(Selected(grid) == std::vector<int32_t>({3}));
  // Ctrl-click on the only selected cell empties the selection.
  click(3, Qt::ControlModifier);
  QCOMPARE(grid.SelectedImage(), -1);
  QVERIFY(Selected(grid).empty());
}

// The grid owns the selection, and the view's current index has to track it through deletions,
// insertions and Clear.
void ViewTest::theViewFollowsTheGridsSelection() {
  TQVThumbnailView view;
  TQuarvelMView& grid = view.Grid();
  for (int32_t i = 0; i < 5; ++i) grid.AppendImage(8, 8, qv24RGB);
  // An invalid index maps to -1, the same value the grid uses for no selection.
  auto current = [&] { return view.currentIndex().isValid() ? view.currentIndex().row() : -1; };
  grid.SetSelectedImage(3);
  QCOMPARE(current(), 3);
  grid.DeleteImage(1);  // the selected image moves up with its entry
  QCOMPARE(grid.SelectedImage(), 2);
  QCOMPARE(current(), 2);
  grid.InsertImageEx(0, imsNever);
  QCOMPARE(grid.SelectedImage(), 3);
  QCOMPARE(current(), 3);
  QVERIFY(view.selectionModel()->isSelected(view.Model().index(3)));
  // Only equality is checked here, because which entry takes index 3 is decided by the grid.
  grid.DeleteImage(3);  // the entry that takes its index becomes selected
  QCOMPARE(current(), grid.SelectedImage());
  grid.Clear();
  QCOMPARE(current(), -1);
  QVERIFY(view.selectionModel()->selectedIndexes().isEmpty());
}

// Returns the qExec result, which is non-zero when any slot fails.
int RunViewTests(int argc, char** argv) {
  ViewTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "view_test.moc"
