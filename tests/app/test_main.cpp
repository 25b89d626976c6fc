// The window's tests run on the offscreen platform, inside one application object.
#include <QApplication>
#include <QByteArray>
#include <QDir>
#include <cstdlib>
#include <string>

#include "app_tests.h"
#include "platform/settings.h"

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  // A private runtime folder keeps Qt from warning about a missing or shared one.
  std::string runtimeDir = "/tmp/quarvel-test-app-XXXXXX";
  if (::mkdtemp(runtimeDir.data())) qputenv("XDG_RUNTIME_DIR", QByteArray::fromStdString(runtimeDir));
  QApplication application(argc, argv);
  quarvel::QVInitEngine();
  int failures = 0;
  failures += RunCommandsTests(argc, argv);
  failures += RunViewTests(argc, argv);
  failures += RunFormTests(argc, argv);
  failures += RunEndToEndTests(argc, argv);
  QDir(QString::fromStdString(runtimeDir)).removeRecursively();
  return failures == 0 ? 0 : 1;
}
