// The window: layout on resize, tab order, the buttons in sequence, the real message boxes,
// the busy cursor, and a screenshot for a person to look at.
#include <QApplication>
#include <QFileDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QSet>
#include <QTest>
#include <QTimer>

#include "app/Unit1.h"
#include "app_fakes.h"
#include "app_tests.h"

using namespace quarvel;
using namespace quarvel::testing;

class FormTest : public QObject {
  Q_OBJECT

 private slots:
  void layoutFollowsTheHeight();
  void tabVisitsLoadClearStreamGrid();
  void buttonsInSequence();
  void chooserStartsInTheExecutableFolderEveryTime();
  void realMessageBoxes();
  void realFileDialog();
  void busyCursorOnlyWhileWorking();
  void screenshot();

 private:
  static void ShowAndWait(TForm1& form) {
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
  }
};

void FormTest::layoutFollowsTheHeight() {
  TForm1 form;
  QCOMPARE(form.windowTitle(), QStringLiteral("Form1"));
  QCOMPARE(form.Label2->text(), QStringLiteral("Load tiff-file and click Stream"));
  QCOMPARE(form.btnLoad->text(), QStringLiteral("Load"));
  QCOMPARE(form.btnToStream->text(), QStringLiteral("Stream"));
  QCOMPARE(form.btnClear->text(), QStringLiteral("Clear"));
  ShowAndWait(form);
  QCOMPARE(form.size(), QSize(816, 591));
  // The hint rides with the buttons, in the gap above them, so neither the growing grid nor
  // the rising buttons ever cover it; at the layout's height it is where the layout has it.
  for (int h : {591, 400, 800, 1200, 150, 591}) {
    form.resize(816, h);
    QTRY_COMPARE(form.height(), h);
    QCOMPARE(form.imvSource->geometry(), QRect(2, 8, 351, h - 98));
    QCOMPARE(form.btnLoad->geometry(), QRect(16, h - 55, 56, 25));
    QCOMPARE(form.btnToStream->geometry(), QRect(78, h - 55, 56, 25));
    QCOMPARE(form.btnClear->geometry(), QRect(152, h - 32, 56, 25));
    QCOMPARE(form.Label2->pos(), QPoint(16, h - 78));
    const QRect label = form.Label2->geometry();
    QVERIFY(label.width() >= form.Label2->fontMetrics().horizontalAdvance(form.Label2->text()));
    for (QWidget* other : {static_cast<QWidget*>(form.imvSource), static_cast<QWidget*>(form.btnLoad),
                           static_cast<QWidget*>(form.btnToStream), static_cast<QWidget*>(form.btnClear)})
      QVERIFY2(!label.intersects(other->geometry()), qPrintable(QString("height %1: the hint overlaps %2").arg(h).arg(other->objectName())));
  }
  QCOMPARE(form.Label2->pos(), QPoint(16, 513));
  form.resize(816, 60);
  QTRY_COMPARE(form.height(), 60);
  QCOMPARE(form.imvSource->height(), 0);
}

void FormTest::tabVisitsLoadClearStreamGrid() {
  TForm1 form;
  ShowAndWait(form);
  form.activateWindow();
  QVERIFY(QTest::qWaitForWindowActive(&form));
  form.btnLoad->setFocus();
  QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget*>(form.btnLoad));
  const std::vector<QWidget*> order = {form.btnClear, form.btnToStream, form.imvSource};
  for (QWidget* next : order) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), next);
  }
}

void FormTest::buttonsInSequence() {
  SaveLog log;
  ControllerScope controllers(log);
  TForm1 form;
  ShowAndWait(form);
  BoxRecorder boxes;
  ScriptedChooser chooser{{std::nullopt, "/data/scan.tif", "/data/scan.tif"}, {}, 0};
  form.Commands().SetNotifier(boxes.Notifier());
  form.Commands().SetChooser(chooser.Chooser());
  form.Commands().SetLoadFromFile(FakeLoader(form.imvSource->Grid(), 3));
  TQuarvelMView& grid = form.imvSource->Grid();

  // Clear and Stream on an empty list, a cancelled Load, then two loads of the same file
  // with the second page of the first load clicked: the second set goes in front of it.
  for (QPushButton* b : {form.btnClear, form.btnToStream, form.btnLoad, form.btnLoad})
    QTest::mouseClick(b, Qt::LeftButton);
  QCOMPARE(grid.ImageCount(), 3);
  QTRY_COMPARE(form.imvSource->Model().rowCount(), 3);
  const QModelIndex second = form.imvSource->Model().index(1);
  QTest::mouseClick(form.imvSource->viewport(), Qt::LeftButton, {}, form.imvSource->visualRect(second).center());
  QCOMPARE(grid.SelectedImage(), 1);
  QTest::mouseClick(form.btnLoad, Qt::LeftButton);
  std::vector<int32_t> widths;
  for (int32_t i = 0; i < grid.ImageCount(); ++i) widths.push_back(grid.GetQVMBitmap()->GetImageWidth(i));
  QVERIFY(widths == std::vector<int32_t>({60, 60, 70, 80, 70, 80}));
  QCOMPARE(form.imvSource->Model().rowCount(), 6);
  for (QPushButton* b : {form.btnToStream, form.btnToStream, form.btnClear, form.btnToStream})
    QTest::mouseClick(b, Qt::LeftButton);
  const std::vector<Box> expected = {{false, "Clear ok"},  {false, "Stream ok"}, {false, "Load ok"},
                                     {false, "Load ok"},   {false, "Load ok"},   {false, "Stream ok"},
                                     {false, "Stream ok"}, {false, "Clear ok"},  {false, "Stream ok"}};
  QCOMPARE(Describe(boxes.boxes), Describe(expected));
  QCOMPARE(log.saves, 12);  // six images, twice
  QCOMPARE(grid.ImageCount(), 0);
  QCOMPARE(form.imvSource->Model().rowCount(), 0);
}

void FormTest::chooserStartsInTheExecutableFolderEveryTime() {
  TForm1 form;
  BoxRecorder boxes;
  ScriptedChooser chooser{{"/somewhere/else/picture.tif", std::nullopt}, {}, 0};
  form.Commands().SetNotifier(boxes.Notifier());
  form.Commands().SetChooser(chooser.Chooser());
  form.btnLoadClick();
  form.btnLoadClick();
  const std::string expected = QFile::encodeName(QCoreApplication::applicationDirPath() + "/").toStdString();
  QCOMPARE(chooser.startDirs.size(), size_t{2});
  for (const std::string& dir : chooser.startDirs) QCOMPARE(dir, expected);
  // No controller yet: the confirmed file fails, the cancel is still "Load ok".
  QCOMPARE(Describe(boxes.boxes),
           Describe({{true, "Could not load \"/somewhere/else/picture.tif\""}, {false, "Load ok"}}));
}

void FormTest::realMessageBoxes() {
  SaveLog log;
  ControllerScope controllers(log);
  TForm1 form;
  ShowAndWait(form);
  struct Seen {
    QString text, details;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    int buttons = 0;
    bool titleFits = false;
  };
  std::vector<Seen> seen;
  // Answers the next modal box once it is up, and records what it showed.
  std::function<void()> answer = [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box) {
      QTimer::singleShot(10, answer);
      return;
    }
    // Room for the title beside the frame's buttons, whatever the text.
    const bool fits = box->width() >= box->fontMetrics().horizontalAdvance(box->windowTitle()) + 150;
    seen.push_back({box->text(), box->informativeText(), box->icon(), static_cast<int>(box->buttons().size()), fits});
    box->accept();
  };

  QTimer::singleShot(0, answer);
  QTest::mouseClick(form.btnClear, Qt::LeftButton);
  QCOMPARE(seen.size(), size_t{1});
  QCOMPARE(seen[0].text, QStringLiteral("Clear ok"));
  QCOMPARE(seen[0].icon, QMessageBox::Information);
  QCOMPARE(seen[0].buttons, 1);
  QVERIFY(seen[0].titleFits);

  // A chooser that throws ends in the error box with its text, and nothing else.
  form.Commands().SetChooser([](const std::string&) -> std::optional<std::string> {
    throw std::runtime_error("no dialog today");
  });
  QTimer::singleShot(0, answer);
  QTest::mouseClick(form.btnLoad, Qt::LeftButton);
  QCOMPARE(seen.size(), size_t{2});
  QCOMPARE(seen[1].text, QStringLiteral("no dialog today"));
  QCOMPARE(seen[1].icon, QMessageBox::Critical);
  QVERIFY(seen[1].titleFits);

  // What a load tolerated goes under its "Load ok".
  form.Commands().SetChooser([](const std::string&) -> std::optional<std::string> { return "/data/a.tif"; });
  form.Commands().SetLoadFromFile([](TQVMultiImageIO& mio, const std::string&, bool) {
    if (TQVFailure* failure = mio.Failure()) failure->AddWarning("page 2: TIFF: strip 0 starts past the end");
    return true;
  });
  QTimer::singleShot(0, answer);
  QTest::mouseClick(form.btnLoad, Qt::LeftButton);
  QCOMPARE(seen.size(), size_t{3});
  QCOMPARE(seen[2].text, QStringLiteral("Load ok"));
  QCOMPARE(seen[2].icon, QMessageBox::Information);
  QCOMPARE(seen[2].details, QStringLiteral("The file is damaged; what could not be read is left blank:\n"
                                           "page 2: TIFF: strip 0 starts past the end"));

  // Even a failing message box never lets an exception reach the event loop.
  TQVNotifier broken;
  broken.Info = [](const std::string&) { throw std::bad_alloc(); };
  form.Commands().SetNotifier(broken);
  QTimer::singleShot(0, answer);
  QTest::mouseClick(form.btnClear, Qt::LeftButton);
  QCOMPARE(seen.size(), size_t{4});
  QCOMPARE(seen[3].icon, QMessageBox::Critical);
  QCOMPARE(seen[3].text, QString::fromUtf8(std::bad_alloc().what()));
  QVERIFY(form.isVisible());
  QVERIFY(form.btnClear->isEnabled());
}

void FormTest::realFileDialog() {
  TForm1 form;
  ShowAndWait(form);
  QString directory, info;
  QStringList filters;
  int dialogs = 0;
  // The dialog is rejected, then the "Load ok" box that follows a cancel is accepted.
  std::function<void()> answer = [&] {
    QWidget* modal = QApplication::activeModalWidget();
    if (auto* dialog = qobject_cast<QFileDialog*>(modal)) {
      ++dialogs;
      directory = dialog->directory().absolutePath();
      filters = dialog->nameFilters();
      dialog->reject();
    } else if (auto* box = qobject_cast<QMessageBox*>(modal)) {
      info = box->text();
      box->accept();
      return;
    }
    QTimer::singleShot(10, answer);
  };
  QTimer::singleShot(0, answer);
  QTest::mouseClick(form.btnLoad, Qt::LeftButton);
  QCOMPARE(dialogs, 1);
  QCOMPARE(directory, QDir(QCoreApplication::applicationDirPath()).absolutePath());
  QVERIFY2(filters.size() > 2, qPrintable(filters.join(" | ")));
  QVERIFY2(filters.first().startsWith("All pictures (") && filters.first().contains("*.tif *.tiff"),
           qPrintable(filters.first()));
  QCOMPARE(filters.last(), QStringLiteral("All files (*)"));
  // What the engine reads today, and nothing it cannot: no format is offered without a reader.
  const QStringList all = filters.first().mid(14).chopped(1).split(' ');
  for (const char* loadable : {"*.tif", "*.tiff", "*.gif", "*.jpg", "*.jpeg", "*.png", "*.bmp", "*.ico", "*.cur",
                               "*.pcx", "*.dcx"})
    QVERIFY2(all.contains(loadable), loadable);
  for (const char* absent : {"*.psd", "*.pdf", "*.dcm", "*.nef", "*.cr2", "*.wmf", "*.emf", "*.jp2", "*.avi", "*.eps"})
    QVERIFY2(!filters.join(' ').contains(QString(absent) + ' ') && !filters.join(' ').contains(QString(absent) + ')'),
             absent);
  QCOMPARE(info, QStringLiteral("Load ok"));
}

void FormTest::busyCursorOnlyWhileWorking() {
  SaveLog log;
  ControllerScope controllers(log);
  TForm1 form;
  BoxRecorder boxes;
  std::vector<bool> busyAt;
  // The wait cursor, or the busy one while the progress dialog is up.
  auto busy = [] {
    const QCursor* cursor = QApplication::overrideCursor();
    return cursor && (cursor->shape() == Qt::WaitCursor || cursor->shape() == Qt::BusyCursor);
  };
  form.Commands().SetNotifier({[&](const std::string&) { busyAt.push_back(busy()); },
                               [&](const std::string&) { busyAt.push_back(busy()); }});
  form.Commands().SetChooser([&](const std::string&) -> std::optional<std::string> {
    busyAt.push_back(busy());
    return "/data/a.tif";
  });
  bool buttonsOff = false, closeRefused = false;
  form.show();
  form.Commands().SetLoadFromFile([&](TQVMultiImageIO&, const std::string&, bool) {
    busyAt.push_back(busy());
    // No second command and no closing while this one runs.
    buttonsOff = !form.btnLoad->isEnabled() && !form.btnToStream->isEnabled() && !form.btnClear->isEnabled();
    closeRefused = !form.close() && form.isVisible();
    throw std::runtime_error("reader broke");
    return true;
  });
  form.btnLoadClick();
  QVERIFY(buttonsOff && closeRefused);
  QVERIFY(form.btnLoad->isEnabled() && form.btnToStream->isEnabled() && form.btnClear->isEnabled());
  // Chooser idle, load busy, error box idle.
  QVERIFY(busyAt == std::vector<bool>({false, true, false}));
  QVERIFY(QApplication::overrideCursor() == nullptr);
}

void FormTest::screenshot() {
  SaveLog log;
  ControllerScope controllers(log);
  TForm1 form;
  TQuarvelMView& grid = form.imvSource->Grid();
  grid.AppendImage(SolidBitmap(300, 200, 0x000000FF).get());
  grid.AppendImage(SolidBitmap(120, 300, 0x0000C000).get());
  grid.AppendImage(SolidBitmap(50, 50, 0x00FF0000).get());
  grid.SetSelectedImage(0);
  ShowAndWait(form);
  const QPixmap shot = form.grab();
  const QString path = QStringLiteral(QV_TEST_OUTPUT_DIR "/quarvel-app-window.png");
  QVERIFY(shot.save(path, "PNG"));
  const QImage image(path);
  QCOMPARE(image.size(), QSize(816, 591) * shot.devicePixelRatio());
  QSet<QRgb> colours;
  for (int y = 0; y < image.height(); y += 3)
    for (int x = 0; x < image.width(); x += 3) colours.insert(image.pixel(x, y));
  QVERIFY2(colours.size() > 10, "the screenshot is blank");
  // The first thumbnail is painted in the grid, red.
  const QRect cell = form.imvSource->visualRect(form.imvSource->Model().index(0));
  const QPoint inCell = form.imvSource->viewport()->mapTo(&form, cell.center());
  QCOMPARE(image.pixelColor(inCell), QColor(255, 0, 0));
}

int RunFormTests(int argc, char** argv) {
  FormTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "form_test.moc"
