// Start-up: the application object, then the engine's process-wide set-up (settings,
// hooks, format registry), then the main window; the message loop runs until it closes.
#include <QApplication>
#include <cstdio>
#include <exception>

#include "app/Unit1.h"
#include "platform/settings.h"

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  try {
    quarvel::QVInitEngine();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "quarvel-app: engine start-up failed: %s\n", e.what());
    return 1;
  }
  // The form frees its controls when it goes; the grid frees its controllers, thumbnail
  // store and list in that order.
  quarvel::TForm1 form;
  quarvel::Form1 = &form;
  form.show();
  return application.exec();
}
