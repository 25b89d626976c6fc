#include "app/Unit1.h"

#include <QApplication>
#include <QFile>
#include <QFileDialog>
#include <QFontDatabase>
#include <QLabel>
#include <QMessageBox>
#include <QGridLayout>
#include <QProgressDialog>
#include <QPushButton>
#include <QSpacerItem>
#include <QCloseEvent>
#include <QResizeEvent>
#include <algorithm>
#include <exception>

#include "io/quarvel_mio.h"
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
  QStringList all, filters;
  for (const auto& format : QVFileFormats()) {
    QStringList patterns;
    for (const QString& pattern : Patterns(GetFileExtensionsOfType(format->FileType)).split(' ', Qt::SkipEmptyParts)) {
      // The load takes the format from the extension, which may name another entry.
      const TQVFileType type = QVFilenameToInternalFileType("file" + pattern.mid(1).toStdString(), true);
      if (type == ioUnknown || !TQuarvelMIO::CanLoad(type)) continue;
      patterns << pattern;
      if (!all.contains(pattern)) all << pattern;
    }
    if (patterns.isEmpty()) continue;
    const QString entry = QStringLiteral("%1 (%2)").arg(QString::fromStdString(format->FullName), patterns.join(' '));
    if (!filters.contains(entry)) filters << entry;
  }
  if (!all.isEmpty()) filters.prepend(QStringLiteral("All pictures (%1)").arg(all.join(' ')));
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
  notifier.Info = [this](const std::string& text) { ShowInfo(QString::fromStdString(text)); };
  notifier.Error = [this](const std::string& text) { ShowError(QString::fromStdString(text)); };
  const std::string executableDir = QFile::encodeName(QCoreApplication::applicationDirPath() + "/").toStdString();
  fCommands = std::make_unique<TQVShellCommands>(
      grid, executableDir, [this](const std::string& dir) { return OpenPictureDialog1->Execute(dir); }, notifier);
  fCommands->SetOnBusy([this](bool busy) { SetBusy(busy); });
  TQVProgressView progress;
  progress.Begin = [this](const std::string& text) { BeginProgress(text); };
  progress.Step = [this](const std::string& text, int32_t done, int32_t total) {
    return StepProgress(text, done, total);
  };
  progress.End = [this] { EndProgress(); };
  fCommands->SetProgressView(progress);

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
  // Kept in the gap between the grid and the buttons (at 513 at the layout's height): left
  // where it was, the growing grid or the rising buttons would cover it. Sized to its text,
  // which the fallback font makes wider than the layout's.
  Label2->adjustSize();
  Label2->move(16, clientHeight - 78);
  Label2->raise();
}

void TForm1::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  PlaceControls(event->size().height());
}

void TForm1::closeEvent(QCloseEvent* event) {
  if (fBusy) event->ignore();
  else QWidget::closeEvent(event);
}

void TForm1::SetBusy(bool busy) {
  // No command starts inside another: the progress dialog lets events through.
  fBusy = busy;
  for (QPushButton* button : {btnLoad, btnClear, btnToStream}) button->setEnabled(!busy);
  if (busy) QApplication::setOverrideCursor(Qt::WaitCursor);
  else QApplication::restoreOverrideCursor();
}

void TForm1::BeginProgress(const std::string& text) {
  EndProgress();
  fProgress = new QProgressDialog(QString::fromStdString(text), QStringLiteral("Cancel"), 0, 0, this);
  fProgress->setWindowTitle(MessageTitle());
  fProgress->setWindowModality(Qt::ApplicationModal);
  fProgress->setAutoReset(false);
  fProgress->setAutoClose(false);
  fProgress->setMinimumDuration(0);
  fProgress->setMinimumWidth(std::max(360, fProgress->fontMetrics().horizontalAdvance(MessageTitle()) + 160));
  // A plain wait cursor over the Cancel button would say it cannot be pressed.
  if (QApplication::overrideCursor()) QApplication::changeOverrideCursor(Qt::BusyCursor);
  fProgress->show();
  // The closed file dialog's area and the new dialog are painted before the work starts.
  QCoreApplication::processEvents();
}

bool TForm1::StepProgress(const std::string& text, int32_t done, int32_t total) {
  if (!fProgress) return false;
  fProgress->setLabelText(QString::fromStdString(text));
  if (fProgress->maximum() != total) fProgress->setMaximum(total);
  fProgress->setValue(std::clamp(done, 0, std::max(total, 0)));
  // The work runs on this thread: this is where the window repaints and Cancel is clicked.
  QCoreApplication::processEvents();
  return fProgress->wasCanceled();
}

void TForm1::EndProgress() {
  if (!fProgress) return;
  QProgressDialog* dialog = fProgress;
  fProgress = nullptr;
  dialog->hide();
  delete dialog;
  if (QApplication::overrideCursor()) QApplication::changeOverrideCursor(Qt::WaitCursor);
}

void QVShowMessageBox(QWidget* owner, QMessageBox::Icon icon, const QString& title, const QString& text) {
  QMessageBox box(icon, title, QString(), QMessageBox::Ok, owner);
  // A first paragraph and what follows it: the headline stays the command's own text.
  const qsizetype split = text.indexOf(QStringLiteral("\n\n"));
  box.setText(split < 0 ? text : text.left(split));
  if (split >= 0) box.setInformativeText(text.mid(split + 2));
  // The box sizes itself to its text alone; a short text would cut the title to "...".
  const int titleWidth = box.fontMetrics().horizontalAdvance(title) + 160;
  if (auto* grid = qobject_cast<QGridLayout*>(box.layout()))
    grid->addItem(new QSpacerItem(std::max(360, titleWidth), 0, QSizePolicy::Minimum, QSizePolicy::Fixed),
                  grid->rowCount(), 0, 1, grid->columnCount());
  box.exec();
}

void TForm1::ShowInfo(const QString& text) {
  QVShowMessageBox(this, QMessageBox::Information, MessageTitle(), text);
}

void TForm1::ShowError(const QString& text) { QVShowMessageBox(this, QMessageBox::Critical, MessageTitle(), text); }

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
