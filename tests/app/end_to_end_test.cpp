// The window with the real engine behind it: a three-page TIFF through Load, then Stream twice.
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTest>

#include <cstdlib>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include "app/Unit1.h"
#include "app_fakes.h"
#include "app_tests.h"
#include "io/io_params.h"
#include "io/quarvel_mio.h"

using namespace quarvel;
using namespace quarvel::testing;

class EndToEndTest : public QObject {
  Q_OBJECT

 private slots:
  void loadThreePagesThenStreamTwice();
  void failedLoadSaysWhy();
};

void EndToEndTest::loadThreePagesThenStreamTwice() {
  if (std::system("command -v tiffcp >/dev/null && test -x /usr/bin/convert") != 0) QSKIP("tiffcp or ImageMagick missing");
  const QString dir = QDir::tempPath() + "/quarvel-e2e-" + QString::number(QCoreApplication::applicationPid());
  QDir().mkpath(dir);
  const std::string d = QFile::encodeName(dir).toStdString();
  const std::string make = "cd '" + d + "' && /usr/bin/convert -size 40x30 gradient:red-blue a.tif && " +
                           "/usr/bin/convert -size 30x20 xc:gray50 -type Grayscale b.tif && " +
                           "/usr/bin/convert -size 20x50 plasma:fractal -depth 8 c.tif && " +
                           "tiffcp a.tif b.tif c.tif m.tif";
  QCOMPARE(std::system(make.c_str()), 0);

  // Other tests swap in fake controllers; this one runs on the engine's own.
  QVRegisterMultiImageIO();
  QVSetSingleImageIOFactory(QVDefaultSingleImageIOFactory());
  TForm1 form;
  BoxRecorder boxes;
  ScriptedChooser chooser{{d + "/m.tif"}, {}, 0};
  form.Commands().SetNotifier(boxes.Notifier());
  form.Commands().SetChooser(chooser.Chooser());
  TQuarvelMView& grid = form.imvSource->Grid();
  form.btnLoadClick();
  QCOMPARE(grid.ImageCount(), 3);
  QTRY_COMPARE(form.imvSource->Model().rowCount(), 3);
  QCOMPARE(grid.GetQVMBitmap()->GetImageWidth(2), 20);
  for (int32_t i = 0; i < 3; ++i) {
    QVERIFY(grid.MIO()->Params(i) != nullptr);
    QCOMPARE(grid.MIO()->Params(i)->ImageIndex(), i);
  }
  form.btnToStreamClick();
  form.btnToStreamClick();
  QCOMPARE(Describe(boxes.boxes), Describe({{false, "Load ok"}, {false, "Stream ok"}, {false, "Stream ok"}}));
  for (int32_t i = 0; i < 3; ++i) QCOMPARE(grid.MIO()->Params(i)->TIFF_Compression(), ioTIFF_JPEG);
  QDir(dir).removeRecursively();
}

// The error box of a failed load ends with the engine's reason: here a page far over the
// pixel limit, and a file whose extension names no format.
void EndToEndTest::failedLoadSaysWhy() {
  const QString dir = QDir::tempPath() + "/quarvel-why-" + QString::number(QCoreApplication::applicationPid());
  QDir().mkpath(dir);
  const std::string d = QFile::encodeName(dir).toStdString();
  // One 100000 x 100000 gray page over 64 bytes of pixels.
  std::vector<uint8_t> tiff = {'I', 'I', 42, 0, 8, 0, 0, 0, 7, 0};
  const auto put = [&tiff](uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) tiff.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  const uint32_t data = 8 + 2 + 7 * 12 + 4;
  for (const auto& [tag, type, value] : std::vector<std::tuple<uint16_t, uint16_t, uint32_t>>{
           {256, 4, 100000}, {257, 4, 100000}, {258, 3, 8}, {259, 3, 1}, {262, 3, 1}, {273, 4, data}, {279, 4, 64}}) {
    put(tag, 2), put(type, 2), put(1, 4), put(value, 4);
  }
  put(0, 4);
  tiff.resize(tiff.size() + 64, 0x55);
  std::ofstream(d + "/huge.tif", std::ios::binary).write(reinterpret_cast<const char*>(tiff.data()),
                                                       static_cast<std::streamsize>(tiff.size()));
  std::ofstream(d + "/notes.xyz") << "not an image";

  QVRegisterMultiImageIO();
  QVSetSingleImageIOFactory(QVDefaultSingleImageIOFactory());
  TForm1 form;
  BoxRecorder boxes;
  ScriptedChooser chooser{{d + "/huge.tif", d + "/notes.xyz"}, {}, 0};
  form.Commands().SetNotifier(boxes.Notifier());
  form.Commands().SetChooser(chooser.Chooser());
  form.btnLoadClick();
  form.btnLoadClick();
  QCOMPARE(boxes.boxes.size(), size_t{2});
  const std::string huge = "Could not load \"" + d + "/huge.tif\": page 0: TIFF: page 0 is 100000 x 100000 pixels";
  QVERIFY2(boxes.boxes[0].error && boxes.boxes[0].text.rfind(huge, 0) == 0, boxes.boxes[0].text.c_str());
  const std::string notes =
      "Could not load \"" + d + "/notes.xyz\": the extension of \"" + d + "/notes.xyz\" names no known format";
  QVERIFY2(boxes.boxes[1].error && boxes.boxes[1].text == notes, boxes.boxes[1].text.c_str());
  QCOMPARE(form.imvSource->Grid().ImageCount(), 0);
  QDir(dir).removeRecursively();
}

int RunEndToEndTests(int argc, char** argv) {
  EndToEndTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "end_to_end_test.moc"
