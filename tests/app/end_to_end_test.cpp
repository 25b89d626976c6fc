// The window with the real engine behind it: a three-page TIFF through Load, then Stream twice.
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTest>

#include <cstdlib>
#include <string>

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

int RunEndToEndTests(int argc, char** argv) {
  EndToEndTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "end_to_end_test.moc"
