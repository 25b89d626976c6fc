// The window with the real engine behind it: loads with their progress dialog and Cancel,
// partial and failed loads with the engine's reason, and Stream.
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QMessageBox>
#include <QScreen>
#include <QTimer>
#include <QProgressDialog>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <zlib.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include "../support/tiff_builder.h"
#include "app/Unit1.h"
#include "app_fakes.h"
#include "app_tests.h"
#include "io/io_params.h"
#include "io/quarvel_mio.h"

using namespace quarvel;
using namespace quarvel::testing;

namespace {

bool HaveTools() { return std::system("command -v tiffcp >/dev/null && test -x /usr/bin/convert") == 0; }

void WriteFile(const std::string& name, const std::vector<uint8_t>& bytes) {
  std::ofstream(name, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A page made by ImageMagick, copied `pages` times into one TIFF by tiffcp.
std::string MakeDocument(const std::string& dir, int pages, const std::string& page = "-size 120x160 plasma:fractal") {
  std::string make = "cd '" + dir + "' && /usr/bin/convert " + page + " -depth 8 page.tif && tiffcp";
  for (int i = 0; i < pages; ++i) make += " page.tif";
  make += " doc.tif";
  if (std::system(make.c_str()) != 0) return {};
  return dir + "/doc.tif";
}

// Three 64 x 48 Deflate pages with their directories first and the pixels after them, as
// scanners write them; `keep` bytes of it.
std::vector<uint8_t> DirectoriesFirst(uint16_t compression, size_t keep) {
  qvtest::TiffBuilder b;
  constexpr uint32_t kW = 64, kH = 48;
  std::vector<qvtest::Bytes> data;
  std::vector<uint64_t> ifds;
  for (uint32_t p = 0; p < 3; ++p) {
    qvtest::Bytes pixels(kW * kH);
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>(i * (p + 1));
    if (compression == 8) {
      uLongf size = compressBound(static_cast<uLong>(pixels.size()));
      qvtest::Bytes z(size);
      compress(z.data(), &size, pixels.data(), static_cast<uLong>(pixels.size()));
      z.resize(size);
      pixels = z;
    }
    data.push_back(pixels);
    // The strip offset (entry 5) is filled in once the pixels have their place.
    ifds.push_back(b.AddIFD({b.Long(256, {kW}), b.Long(257, {kH}), b.Short(258, {8}), b.Short(259, {compression}),
                             b.Short(262, {1}), b.Raw(273, 4, 1, 0), b.Long(278, {kH}),
                             b.Long(279, {pixels.size()})}));
  }
  for (size_t p = 0; p < 3; ++p) b.PutAt(ifds[p] + 2 + 5 * 12 + 8, b.U32({b.Append(data[p])}));
  b.bytes.resize(std::min(keep, b.bytes.size()));
  return b.bytes;
}

// The offset of page `page`'s pixels in DirectoriesFirst's file.
size_t PixelsOfPage(const std::vector<uint8_t>& file, int page) {
  const size_t entry = 8 + static_cast<size_t>(page) * (2 + 8 * 12 + 4) + 2 + 5 * 12 + 8;
  return file[entry] | (file[entry + 1] << 8) | (file[entry + 2] << 16) | (static_cast<size_t>(file[entry + 3]) << 24);
}

// The window on the engine's own controllers, with its boxes recorded and its chooser scripted.
struct EngineWindow {
  TForm1 form;
  BoxRecorder boxes;
  ScriptedChooser chooser;
  explicit EngineWindow(std::vector<std::optional<std::string>> answers) : form(Prepared()), chooser{answers, {}, 0} {
    form.Commands().SetNotifier(boxes.Notifier());
    form.Commands().SetChooser(chooser.Chooser());
  }
  TQuarvelMView& Grid() { return form.imvSource->Grid(); }
  // Other tests swap in fake controllers; these run on the engine's own.
  static QWidget* Prepared() {
    QVRegisterMultiImageIO();
    QVSetSingleImageIOFactory(QVDefaultSingleImageIOFactory());
    return nullptr;
  }
};

// What the progress dialog showed after each step, and what the window was doing then.
struct Seen {
  QString label;
  int value = 0, maximum = 0;
  bool modal = false, visible = false, buttonsEnabled = true;
};

// Wraps the window's own progress view: `before` runs ahead of each step (it may click
// Cancel), then the dialog is recorded as the step left it.
void SpyOnProgress(TForm1& form, std::vector<Seen>& seen,
                   std::function<void(int32_t done)> before = nullptr) {
  const TQVProgressView real = form.Commands().ProgressView();
  TQVProgressView spy = real;
  spy.Step = [&form, &seen, real, before](const std::string& text, int32_t done, int32_t total) {
    if (before) before(done);
    const bool cancel = real.Step(text, done, total);
    QProgressDialog* dialog = form.ProgressDialog();
    if (!dialog) return cancel;
    seen.push_back({dialog->labelText(), dialog->value(), dialog->maximum(),
                    dialog->windowModality() == Qt::ApplicationModal, dialog->isVisible(), form.btnLoad->isEnabled()});
    return cancel;
  };
  form.Commands().SetProgressView(spy);
}

}  // namespace

class EndToEndTest : public QObject {
  Q_OBJECT

 private slots:
  void loadThreePagesThenStreamTwice();
  void progressCountsEveryPageAndTheWindowPaints();
  void cancelKeepsThePagesLoadedSoFar();
  void singleImageIsOnePage();
  void partialLoadSaysHowFarAndWhy();
  void failedLoadSaysWhy();
  void screenshots();
};

void EndToEndTest::loadThreePagesThenStreamTwice() {
  if (!HaveTools()) QSKIP("tiffcp or ImageMagick missing");
  QTemporaryDir dir;
  const std::string d = QFile::encodeName(dir.path()).toStdString();
  const std::string make = "cd '" + d + "' && /usr/bin/convert -size 40x30 gradient:red-blue a.tif && " +
                           "/usr/bin/convert -size 30x20 xc:gray50 -type Grayscale b.tif && " +
                           "/usr/bin/convert -size 20x50 plasma:fractal -depth 8 c.tif && " +
                           "tiffcp a.tif b.tif c.tif m.tif";
  QCOMPARE(std::system(make.c_str()), 0);

  EngineWindow w({d + "/m.tif"});
  w.form.btnLoadClick();
  QCOMPARE(w.Grid().ImageCount(), 3);
  QTRY_COMPARE(w.form.imvSource->Model().rowCount(), 3);
  QCOMPARE(w.Grid().GetQVMBitmap()->GetImageWidth(2), 20);
  for (int32_t i = 0; i < 3; ++i) {
    QVERIFY(w.Grid().MIO()->Params(i) != nullptr);
    QCOMPARE(w.Grid().MIO()->Params(i)->ImageIndex(), i);
  }
  std::vector<Seen> seen;
  SpyOnProgress(w.form, seen);
  w.form.btnToStreamClick();
  w.form.btnToStreamClick();
  QCOMPARE(Describe(w.boxes.boxes), Describe({{false, "Load ok"}, {false, "Stream ok"}, {false, "Stream ok"}}));
  for (int32_t i = 0; i < 3; ++i) QCOMPARE(w.Grid().MIO()->Params(i)->TIFF_Compression(), ioTIFF_JPEG);
  // Each pass counts its images in the dialog.
  QCOMPARE(seen.size(), size_t{6});
  QCOMPARE(seen[2].label, QStringLiteral("Streaming image 3 of 3"));
  QCOMPARE(seen[2].value, 3);
  QVERIFY(w.form.ProgressDialog() == nullptr);
}

void EndToEndTest::progressCountsEveryPageAndTheWindowPaints() {
  if (!HaveTools()) QSKIP("tiffcp or ImageMagick missing");
  QTemporaryDir dir;
  const std::string doc = MakeDocument(QFile::encodeName(dir.path()).toStdString(), 40);
  QVERIFY(!doc.empty());
  EngineWindow w({doc});
  w.form.show();
  QVERIFY(QTest::qWaitForWindowExposed(&w.form));

  // Paints of the window while the command runs: one is asked for at page 10.
  struct PaintCounter : QObject {
    int paints = 0;
    bool eventFilter(QObject*, QEvent* e) override {
      if (e->type() == QEvent::Paint) ++paints;
      return false;
    }
  } counter;
  w.form.installEventFilter(&counter);
  int paintsBefore = -1;
  std::vector<Seen> seen;
  SpyOnProgress(w.form, seen, [&](int32_t done) {
    if (done == 10) {
      paintsBefore = counter.paints;
      w.form.update();
    }
  });
  w.form.btnLoadClick();
  w.form.removeEventFilter(&counter);

  QCOMPARE(Describe(w.boxes.boxes), Describe({{false, "Load ok"}}));
  QCOMPARE(w.Grid().ImageCount(), 40);
  QVERIFY(seen.size() >= 40);
  // One step a page, in order, then the finish; the dialog stays modal and up throughout
  // and the buttons stay off.
  for (int page = 1; page <= 40; ++page) {
    const Seen& s = seen[static_cast<size_t>(page - 1)];
    QCOMPARE(s.label, QStringLiteral("Loading page %1 of 40").arg(page));
    QCOMPARE(s.value, page);
    QCOMPARE(s.maximum, 40);
  }
  QCOMPARE(seen.back().label, QStringLiteral("Loading page 40 of 40"));
  for (const Seen& s : seen) {
    QVERIFY(s.modal && s.visible);
    QVERIFY(!s.buttonsEnabled);
  }
  QVERIFY(paintsBefore >= 0);
  QVERIFY2(counter.paints > paintsBefore, "the window did not paint while the load ran");
  // Afterwards: no dialog, buttons back.
  QVERIFY(w.form.ProgressDialog() == nullptr);
  QVERIFY(w.form.btnLoad->isEnabled() && w.form.btnToStream->isEnabled() && w.form.btnClear->isEnabled());
  QVERIFY(!w.form.Busy());
}

void EndToEndTest::cancelKeepsThePagesLoadedSoFar() {
  if (!HaveTools()) QSKIP("tiffcp or ImageMagick missing");
  QTemporaryDir dir;
  const std::string doc = MakeDocument(QFile::encodeName(dir.path()).toStdString(), 40);
  QVERIFY(!doc.empty());
  EngineWindow w({doc, doc});
  const TQVProgressView own = w.form.Commands().ProgressView();
  std::vector<Seen> seen;
  // The user presses the dialog's Cancel button as page 5 is reported.
  SpyOnProgress(w.form, seen, [&](int32_t done) {
    if (done != 5) return;
    QProgressDialog* dialog = w.form.ProgressDialog();
    QVERIFY(dialog);
    auto* cancel = dialog->findChild<QPushButton*>();
    QVERIFY(cancel && cancel->text() == QStringLiteral("Cancel"));
    QTest::mouseClick(cancel, Qt::LeftButton);
  });
  w.form.btnLoadClick();
  QCOMPARE(Describe(w.boxes.boxes), Describe({{false, "Load cancelled after 5 of 40 pages"}}));
  QCOMPARE(w.Grid().ImageCount(), 5);
  QCOMPARE(seen.back().label, QStringLiteral("Loading page 5 of 40"));
  for (int32_t i = 0; i < 5; ++i) QCOMPARE(w.Grid().MIO()->Params(i)->ImageIndex(), i);
  QTRY_COMPARE(w.form.imvSource->Model().rowCount(), 5);
  // The next load starts afresh and runs to its end.
  w.form.Commands().SetProgressView(own);
  w.form.btnLoadClick();
  QCOMPARE(w.boxes.boxes.back(), (Box{false, "Load ok"}));
  QCOMPARE(w.Grid().ImageCount(), 45);
}

// A single image reports its rows as one page; it is short, so a Cancel there lets it finish.
void EndToEndTest::singleImageIsOnePage() {
  if (!HaveTools()) QSKIP("ImageMagick missing");
  QTemporaryDir dir;
  const std::string png = QFile::encodeName(dir.path()).toStdString() + "/photo.png";
  QCOMPARE(std::system(("/usr/bin/convert -size 300x200 plasma:fractal '" + png + "'").c_str()), 0);
  EngineWindow w({png});
  std::vector<Seen> seen;
  SpyOnProgress(w.form, seen, [&](int32_t) {
    if (QProgressDialog* dialog = w.form.ProgressDialog()) QTest::mouseClick(dialog->findChild<QPushButton*>(), Qt::LeftButton);
  });
  w.form.btnLoadClick();
  QCOMPARE(Describe(w.boxes.boxes), Describe({{false, "Load ok"}}));
  QCOMPARE(w.Grid().ImageCount(), 1);
  QVERIFY(!seen.empty());
  QCOMPARE(seen.front().label, QStringLiteral("Loading page 1 of 1"));
}

// A file that stops part-way: the pages before the damage stay, and the box says how many
// of how many, and why the rest could not be read. Pixels missing from an uncompressed page
// are no stop: those pages load with blank rows and the box lists what was missing.
void EndToEndTest::partialLoadSaysHowFarAndWhy() {
  QTemporaryDir dir;
  const std::string d = QFile::encodeName(dir.path()).toStdString();
  const std::vector<uint8_t> deflated = DirectoriesFirst(8, SIZE_MAX);
  const size_t cut = PixelsOfPage(deflated, 1) + 40;
  WriteFile(d + "/cut.tif", DirectoriesFirst(8, cut));
  const std::vector<uint8_t> raw = DirectoriesFirst(1, SIZE_MAX);
  WriteFile(d + "/rawcut.tif", DirectoriesFirst(1, PixelsOfPage(raw, 2) - 10));

  EngineWindow w({d + "/cut.tif", d + "/rawcut.tif"});
  w.form.btnLoadClick();
  QCOMPARE(w.boxes.boxes.size(), size_t{1});
  const std::string partial = "Loaded 1 of 3 pages of \"" + d + "/cut.tif\": page 1: TIFF: Deflate data of 40 bytes";
  QVERIFY2(w.boxes.boxes[0].error && w.boxes.boxes[0].text.rfind(partial, 0) == 0, w.boxes.boxes[0].text.c_str());
  QCOMPARE(w.Grid().ImageCount(), 1);

  w.form.btnLoadClick();
  QCOMPARE(w.boxes.boxes.size(), size_t{2});
  const Box& damaged = w.boxes.boxes[1];
  QVERIFY2(!damaged.error && damaged.text.rfind("Load ok\n\nThe file is damaged", 0) == 0, damaged.text.c_str());
  QVERIFY2(damaged.text.find("page 2: TIFF: strip 0 starts at byte") != std::string::npos, damaged.text.c_str());
  QCOMPARE(w.Grid().ImageCount(), 4);
}

// The error box of a failed load ends with the engine's reason, whatever the cause.
void EndToEndTest::failedLoadSaysWhy() {
  QTemporaryDir dir;
  const std::string d = QFile::encodeName(dir.path()).toStdString();
  // One 100000 x 100000 gray page over 64 bytes of pixels.
  qvtest::TiffBuilder huge;
  const uint64_t pixels = huge.Append(qvtest::Bytes(64, 0x55));
  huge.AddIFD({huge.Long(256, {100000}), huge.Long(257, {100000}), huge.Short(258, {8}), huge.Short(259, {1}),
               huge.Short(262, {1}), huge.Long(273, {pixels}), huge.Long(279, {64})});
  WriteFile(d + "/huge.tif", huge.bytes);
  std::ofstream(d + "/notes.xyz") << "not an image";
  std::ofstream(d + "/notes.tif") << "not an image either";
  // An LZW strip whose first code (300) names no table entry.
  const bool tools = HaveTools() &&
                     std::system(("/usr/bin/convert -size 64x64 plasma:fractal -depth 8 -compress lzw '" + d +
                                  "/lzw.tif'").c_str()) == 0;
  if (tools) {
    std::fstream lzw(d + "/lzw.tif", std::ios::in | std::ios::out | std::ios::binary);
    lzw.seekp(8);  // ImageMagick puts the single strip right after the header
    lzw.write("\x96\x00", 2);
  }

  const std::vector<std::pair<std::string, std::string>> cases = {
      {"huge.tif", "page 0: TIFF: page 0 is 100000 x 100000 pixels"},
      {"notes.xyz", "the extension of \"" + d + "/notes.xyz\" names no known format"},
      {"notes.tif", "page 0: TIFF: no valid header"},
      {"lzw.tif", "page 0: TIFF: LZW: the strip's first code is not a clear code and names no defined entry: code 300"},
  };
  for (const auto& [file, reason] : cases) {
    if (file == "lzw.tif" && !tools) continue;
    EngineWindow w({d + "/" + file});
    w.form.btnLoadClick();
    QCOMPARE(w.boxes.boxes.size(), size_t{1});
    const std::string expected = "Could not load \"" + d + "/" + file + "\": " + reason;
    QVERIFY2(w.boxes.boxes[0].error && w.boxes.boxes[0].text.rfind(expected, 0) == 0, w.boxes.boxes[0].text.c_str());
    QCOMPARE(w.Grid().ImageCount(), 0);
  }
}

// Pictures for a person to look at, made only when QV_SCREENSHOT_DIR names a folder and the
// platform can photograph the screen (xcb, under Xvfb): the progress dialog over the window
// half-way through a 40-page document, and the box of a failed load.
void EndToEndTest::screenshots() {
  const QString out = qEnvironmentVariable("QV_SCREENSHOT_DIR");
  if (out.isEmpty() || QGuiApplication::platformName() != QStringLiteral("xcb")) QSKIP("no screen to photograph");
  if (!HaveTools()) QSKIP("tiffcp or ImageMagick missing");
  QTemporaryDir dir;
  const std::string d = QFile::encodeName(dir.path()).toStdString();
  QDir().mkpath(dir.path() + "/small");
  const std::string small = MakeDocument(d + "/small", 3, "-size 420x594 gradient:steelblue-white");
  // A4 at 75 dots per inch.
  const std::string doc = MakeDocument(d, 40, "-size 620x877 plasma:fractal");
  QVERIFY(!small.empty() && !doc.empty());
  std::ofstream(d + "/report.tif") << "Quarterly report\n";

  EngineWindow::Prepared();
  TForm1 form;
  ScriptedChooser chooser{{small, doc, d + "/report.tif"}, {}, 0};
  form.Commands().SetChooser(chooser.Chooser());
  form.move(40, 40);
  form.show();
  QVERIFY(QTest::qWaitForWindowExposed(&form));
  auto photograph = [&](const QString& name) {
    QTest::qWait(400);  // the window manager and the X server settle
    QVERIFY(QGuiApplication::primaryScreen()->grabWindow(0).save(out + "/" + name, "PNG"));
  };
  // Every message box is photographed when asked, then accepted.
  QString boxToPhotograph;
  QTimer answer;
  answer.setInterval(50);
  QObject::connect(&answer, &QTimer::timeout, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box) return;
    answer.stop();
    if (!boxToPhotograph.isEmpty()) photograph(boxToPhotograph);
    box->accept();
    answer.start();
  });
  answer.start();
  form.btnLoadClick();
  QTRY_COMPARE(form.imvSource->Model().rowCount(), 3);
  form.imvSource->Grid().SetSelectedImage(-1);

  std::vector<Seen> seen;
  const TQVProgressView own = form.Commands().ProgressView();
  SpyOnProgress(form, seen, [&](int32_t done) {
    if (done == 13) photograph(QStringLiteral("window-ux-progress.png"));
  });
  form.btnLoadClick();
  form.Commands().SetProgressView(own);
  QCOMPARE(form.imvSource->Grid().ImageCount(), 43);
  boxToPhotograph = QStringLiteral("window-ux-failure.png");
  form.btnLoadClick();
  QVERIFY(QFile::exists(out + "/window-ux-failure.png"));
}

int RunEndToEndTests(int argc, char** argv) {
  EndToEndTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "end_to_end_test.moc"
