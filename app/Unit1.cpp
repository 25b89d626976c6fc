#include "app/Unit1.h"

#include <QApplication>
#include <QFile>
#include <QFileDialog>
#include <QFontDatabase>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QResizeEvent>
#include <algorithm>
#include <exception>

#include "io/registry.h"
#include "platform/settings.h"

namespace quarvel {

TForm1* Form1 = nullptr;

namespace {

QString FromBytes(const std::string& s) { return QFile::decodeName(QByteArray::fromStdString(s)); }

// "*.tif;*.tiff" as a dialog pattern list: "*.tif *.tiff".
QString Patterns(const std::string& extensions) { return QString::fromStdString(extensions).replace(';', ' '); }

QString MessageTitle() { return QCoreApplication::applicationName(); }

}  // namespace

// ---------------------------------------------------------------------------------------

QString TQVOpenPictureDialog::Filter() {
  QStringList filters;
  const std::string all = GetAllSupportedFileExtensions(true, false, false);
  if (!all.empty()) filters << QStringLiteral("All pictures (%1)").arg(Patterns(all));
  for (const auto& format : QVFileFormats()) {
    if (!format->HasReader) continue;
    const std::string extensions = GetFileExtensionsOfType(format->FileType);
    if (extensions.empty()) continue;
    const QString entry = QStringLiteral("%1 (%2)").arg(QString::fromStdString(format->FullName), Patterns(extensions));
    if (!filters.contains(entry)) filters << entry;
  }
  filters << QStringLiteral("All files (*)");
  return filters.join(QStringLiteral(";;"));
}

std::optional<std::string> TQVOpenPictureDialog::Execute(const std::string& initialDir) {
  const QString name = QFileDialog::getOpenFileName(fOwner, QString(), FromBytes(initialDir), Filter());
  if (name.isEmpty()) return std::nullopt;
  return QFile::encodeName(name).toStdString();
}

// ---------------------------------------------------------------------------------------

TForm1::TForm1(QWidget* parent) : QWidget(parent) {
  setWindowTitle(QStringLiteral("Form1"));
  // The layout's font where it is installed; the platform's default otherwise.
  if (QFontDatabase::families().contains(QStringLiteral("Tahoma"))) setFont(QFont(QStringLiteral("Tahoma"), 8));

  btnLoad = new QPushButton(QStringLiteral("Load"), this);
  btnClear = new QPushButton(QStringLiteral("Clear"), this);
  btnToStream = new QPushButton(QStringLiteral("Stream"), this);
  OpenPictureDialog1 = std::make_unique<TQVOpenPictureDialog>(this);
  imvSource = new TQVThumbnailView(this);
  Label2 = new QLabel(QStringLiteral("Load tiff-file and click Stream"), this);
  btnLoad->setObjectName(QStringLiteral("btnLoad"));
  btnClear->setObjectName(QStringLiteral("btnClear"));
  btnToStream->setObjectName(QStringLiteral("btnToStream"));
  imvSource->setObjectName(QStringLiteral("imvSource"));
  Label2->setObjectName(QStringLiteral("Label2"));

  TQuarvelMView& grid = imvSource->Grid();
  grid.SetStoreType(qvtNormal);  // full images, so Stream encodes them whole
  grid.SetThumbWidth(150);
  grid.SetThumbHeight(150);
  grid.SetEnableMultiSelect(true);
  imvSource->ApplyGridSettings();

  setTabOrder(btnLoad, btnClear);
  setTabOrder(btnClear, btnToStream);
  setTabOrder(btnToStream, imvSource);

  TQVNotifier notifier;
  notifier.Info = [this](const std::string& text) {
    QMessageBox::information(this, MessageTitle(), QString::fromStdString(text));
  };
  notifier.Error = [this](const std::string& text) { ShowError(QString::fromStdString(text)); };
  const std::string executableDir = QFile::encodeName(QCoreApplication::applicationDirPath() + "/").toStdString();
  fCommands = std::make_unique<TQVShellCommands>(
      grid, executableDir, [this](const std::string& dir) { return OpenPictureDialog1->Execute(dir); }, notifier);
  fCommands->SetOnBusy([](bool busy) {
    if (busy) QApplication::setOverrideCursor(Qt::WaitCursor);
    else QApplication::restoreOverrideCursor();
  });

  connect(btnLoad, &QPushButton::clicked, this, &TForm1::btnLoadClick);
  connect(btnToStream, &QPushButton::clicked, this, &TForm1::btnToStreamClick);
  connect(btnClear, &QPushButton::clicked, this, &TForm1::btnClearClick);

  resize(kClientWidth, kClientHeight);
  PlaceControls(kClientHeight);
}

TForm1::~TForm1() {
  if (Form1 == this) Form1 = nullptr;
}

void TForm1::PlaceControls(int32_t clientHeight) {
  constexpr int32_t kButtonWidth = 56, kButtonHeight = 25;
  imvSource->setGeometry(2, 8, 351, std::max(0, clientHeight - 98));
  btnLoad->setGeometry(16, clientHeight - 55, kButtonWidth, kButtonHeight);
  btnToStream->setGeometry(78, clientHeight - 55, kButtonWidth, kButtonHeight);
  btnClear->setGeometry(152, clientHeight - 32, kButtonWidth, kButtonHeight);
  // Not anchored: it stays where it is and the buttons may cover it. Sized to its text,
  // which the fallback font makes wider than the layout's.
  Label2->adjustSize();
  Label2->move(16, 513);
}

void TForm1::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  PlaceControls(event->size().height());
}

void TForm1::ShowError(const QString& text) { QMessageBox::critical(this, MessageTitle(), text); }

void TForm1::Guarded(const std::function<void()>& command) {
  try {
    command();
  } catch (const std::exception& e) {
    ShowError(QString::fromUtf8(e.what()));
  } catch (...) {
    ShowError(QStringLiteral("Unknown error"));
  }
}

void TForm1::btnLoadClick() {
  Guarded([this] { fCommands->Load(); });
}

void TForm1::btnToStreamClick() {
  Guarded([this] { fCommands->Stream(); });
}

void TForm1::btnClearClick() {
  Guarded([this] { fCommands->Clear(); });
}

}  // namespace quarvel
