#include "platform/frontend/window_qt.h"

#include <stdlib.h>
#include <unistd.h>

#include <QApplication>
#include <QCloseEvent>
#include <QEventLoop>
#include <QKeySequence>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QThread>
#include <QTimer>
#include <iostream>

#include "lib/exceptions.h"
#include "lib/log.h"
#include "lib/platform_lib.h"
#include "platform/frontend/guarded.h"

namespace vellumtide {

namespace {

using vellumtide::Guarded;

constexpr int kClientWidth = 600;
constexpr int kClientHeight = 71;
constexpr int kTickMs = 10;

QString FromText(const std::string& text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

QtMessageHandler defaultQtMessages = nullptr;

// Qt ends the process when it cannot reach the display it was given (a
// DISPLAY left over from an ended session, say). The player's log must say
// why, as on Windows, and the end is a plain exit, not an abort.
void EndOnFatalQtMessage(QtMsgType type, const QMessageLogContext& context,
                         const QString& message) {
  if (defaultQtMessages != nullptr) defaultQtMessages(type, context, message);
  if (type != QtFatalMsg) return;
  ForceLogMessage("The updater's window cannot be created");
  _exit(1);
}

std::unique_ptr<QApplication> MakeApplication(int& argc, char** argv) {
  defaultQtMessages = qInstallMessageHandler(EndOnFatalQtMessage);
  auto app = std::make_unique<QApplication>(argc, argv);
  qInstallMessageHandler(defaultQtMessages);
  return app;
}

bool EnvSet(const char* name) {
  const char* value = getenv(name);
  return value != nullptr && *value != '\0';
}

QMessageBox::Icon IconFor(unsigned style) {
  switch (style & 0xF0) {
    case 0x10:
      return QMessageBox::Critical;
    case 0x20:
      return QMessageBox::Question;
    case 0x30:
      return QMessageBox::Warning;
    case 0x40:
      return QMessageBox::Information;
    default:
      return QMessageBox::NoIcon;
  }
}

}  // namespace

QFont TahomaFont(int pixelSize) {
  QFont font(QStringLiteral("Tahoma"));
  font.setStyleHint(QFont::SansSerif);
  font.setPixelSize(pixelSize);
  return font;
}

TUpdateWindow::TUpdateWindow(const UpdateSettings& settings, UpdateEnv& env)
    : QWidget(nullptr, Qt::Window | Qt::CustomizeWindowHint |
                           Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                           Qt::MSWindowsFixedSizeDialogHint) {
  setWindowTitle(QStringLiteral("Updating Vellumtide"));
  setFixedSize(kClientWidth, kClientHeight);
  setFont(TahomaFont(11));
  QPalette face = palette();
  face.setColor(QPalette::Window, face.color(QPalette::Button));
  setPalette(face);
  setAutoFillBackground(true);

  lab_ = new QLabel(this);
  lab_->setGeometry(8, 9, 584, 22);
  lab_->setFont(TahomaFont(12));
  lab_->setTextFormat(Qt::PlainText);
  lab_->setAlignment(Qt::AlignCenter);
  lab_->setWordWrap(true);

  progress_ = new QProgressBar(this);
  progress_->setGeometry(8, 38, 495, 25);
  progress_->setRange(0, 100);
  progress_->setValue(0);
  progress_->setTextVisible(false);

  btn_ = new QPushButton(QStringLiteral("Cancel"), this);
  btn_->setGeometry(509, 38, 83, 25);
  btn_->setFont(TahomaFont(13));
  btn_->setDefault(true);
  btn_->setFocus();

  form_ = std::make_unique<TMainForm>(*this, settings, env);
  QObject::connect(btn_, &QPushButton::clicked, this,
                   [this] { Guarded([this] { form_->PressButton(); }); });
  // Enter presses the default button, Esc the cancel button: both are btn.
  for (QKeySequence key :
       {QKeySequence(Qt::Key_Return), QKeySequence(Qt::Key_Enter),
        QKeySequence(Qt::Key_Escape)}) {
    auto* shortcut = new QShortcut(key, this);
    QObject::connect(shortcut, &QShortcut::activated, btn_,
                     &QPushButton::click);
  }

  // Started when the window is first shown, right after the activation, so
  // that the run's first tick finds "updating.log" already started.
  timer_ = new QTimer(this);
  timer_->setTimerType(Qt::PreciseTimer);
  timer_->setInterval(kTickMs);
  QObject::connect(timer_, &QTimer::timeout, this,
                   [this] { Guarded([this] { form_->Tick(); }); });
}

TUpdateWindow::~TUpdateWindow() = default;

void TUpdateWindow::SetLabel(const std::string& text) {
  lab_->setText(FromText(text));
}

void TUpdateWindow::SetProgress(int percent) { progress_->setValue(percent); }

void TUpdateWindow::SetButtonCaption(const std::string& caption) {
  btn_->setText(FromText(caption));
}

void TUpdateWindow::Close() { close(); }

void TUpdateWindow::showEvent(QShowEvent* e) {
  if (const QScreen* screen = this->screen()) {
    const QRect area = screen->availableGeometry();
    const QSize outer = frameGeometry().size();
    move(area.x() + (area.width() - outer.width()) / 2,
         area.y() + (area.height() - outer.height()) / 2);
  }
  QWidget::showEvent(e);
  // The form's activation: once, as the window first appears. Qt's own
  // WindowActivate comes only when a window manager grants focus (late, or
  // never) and again on every switch back from another program; each would
  // start "updating.log" afresh and lose the run's lines.
  if (!activated_) {
    activated_ = true;
    Guarded([this] { form_->Activate(); });
    timer_->start();
  }
}

void TUpdateWindow::closeEvent(QCloseEvent* e) {
  Guarded([this] { form_->Closing(); });
  e->accept();
}

int RunUpdateWindow(int& argc, char** argv, const UpdateSettings& settings,
                    UpdateEnv& env) {
  std::unique_ptr<QApplication> app;
  if (QApplication::instance() == nullptr) {
    // Sizes are pixels, as the layout was drawn; the desktop's scale factor
    // must not stretch them.
    qputenv("QT_ENABLE_HIGHDPI_SCALING", "0");
    app = MakeApplication(argc, argv);
  }
  QApplication::setApplicationDisplayName(QStringLiteral("Vellumtide Updater"));
  TUpdateWindow window(settings, env);
  window.show();
  return QApplication::exec();
}

bool DisplayAvailable() {
  const char* platform = getenv("QT_QPA_PLATFORM");
  return EnvSet("DISPLAY") || EnvSet("WAYLAND_DISPLAY") ||
         (platform != nullptr &&
          std::string(platform).rfind("offscreen", 0) == 0);
}

namespace {

int ShowBoxOnThisThread(const std::string& text, const std::string& caption,
                        unsigned style) {
  QMessageBox box(IconFor(style), FromText(caption), FromText(text),
                  QMessageBox::Ok);
  // Like a box without an owner window: it blocks this call, not the
  // other windows.
  box.setWindowModality(Qt::NonModal);
  QEventLoop loop;
  QObject::connect(&box, &QMessageBox::finished, &loop, &QEventLoop::quit);
  box.show();
  loop.exec();
  return kIdOk;
}

}  // namespace

int QtMessageBox(const std::string& text, const std::string& caption,
                 unsigned style) {
  QCoreApplication* running = QApplication::instance();
  if (running != nullptr && QThread::currentThread() != running->thread()) {
    // Widgets belong to the GUI thread; a worker that fails to log waits
    // there for the player's answer, as it would for a Win32 box.
    int result = kIdOk;
    QMetaObject::invokeMethod(
        running, [&] { result = ShowBoxOnThisThread(text, caption, style); },
        Qt::BlockingQueuedConnection);
    return result;
  }
  std::unique_ptr<QApplication> app;
  if (running == nullptr) {
    // Only the main thread may create the application.
    if (!DisplayAvailable() ||
        CurrentThreadId() != static_cast<std::uint32_t>(getpid())) {
      std::cerr << caption << ": " << text << std::endl;
      return kIdOk;
    }
    static int argc = 1;
    static char name[] = "vellumtide-updater";
    static char* argv[] = {name, nullptr};
    app = MakeApplication(argc, argv);
  }
  return ShowBoxOnThisThread(text, caption, style);
}

}  // namespace vellumtide
