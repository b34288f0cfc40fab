#include "app/WindowGlue.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QCoreApplication>
#include <QSocketNotifier>
#include <QWidget>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "platform/trace/Trace.h"

namespace lumetra::app {

// ---- BusPresence ----

BusPresence::BusPresence(platform::WindowBus& bus, std::string_view windowClass,
                         std::string_view caption, platform::WindowHandlers handlers)
    : window_(bus.Register(windowClass, caption, std::move(handlers))) {
    const int fd = window_->ReadyFd();
    if (fd < 0)
        return;
    notifier_ = new QSocketNotifier(fd, QSocketNotifier::Read);
    QObject::connect(notifier_, &QSocketNotifier::activated, notifier_, [this] { HandleReady(); });
}

BusPresence::~BusPresence() {
    if (notifier_ != nullptr) {
        notifier_->setEnabled(false);
        QObject::disconnect(notifier_, nullptr, nullptr, nullptr);
        notifier_->deleteLater();
    }
    window_.reset();
}

void BusPresence::HandleReady() {
    // A handler may close the window and with it this object; the registered window returns at
    // once when that happens, and nothing here is touched afterwards.
    window_->HandleReady();
}

void BringToFront(QWidget& window, bool maximised) {
    if (maximised) {
        window.showMaximized();
    } else if (window.isMinimized()) {
        window.showNormal();
    } else {
        window.show();
    }
    window.raise();
    window.activateWindow();
}

void TraceFocusChanges() {
    static bool traced = false;
    if (traced)
        return;
    traced = true;
    QObject::connect(qApp, &QApplication::focusChanged, qApp, [](QWidget*, QWidget* now) {
        if (now != nullptr)
            platform::Trace("focus", now->objectName().toStdString());
    });
}

// ---- TerminationSignals ----

namespace {

// The signals that end a session or a terminal, or that a user sends to end a program.
constexpr int kTerminationSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};

int signalPipe[2] = {-1, -1};

extern "C" void OnTerminationSignal(int) {
    const int saved = errno;
    const char byte = 1;
    // Nothing to do about a full pipe: a signal is already waiting to be handled.
    [[maybe_unused]] const auto written = write(signalPipe[1], &byte, 1);
    errno = saved;
}

void SetHandler(int signalNumber, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(signalNumber, &action, nullptr);
}

}  // namespace

TerminationSignals::TerminationSignals(std::function<void()> onSignal)
    : onSignal_(std::move(onSignal)) {
    if (signalPipe[0] >= 0)
        throw std::logic_error("TerminationSignals made twice");
    if (pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        throw std::runtime_error("cannot make the signal pipe");
    notifier_ = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read);
    QObject::connect(notifier_, &QSocketNotifier::activated, notifier_, [this] {
        char bytes[16];
        while (read(signalPipe[0], bytes, sizeof bytes) > 0) {
        }
        platform::Trace("signal", "close requested");
        onSignal_();
    });
    for (const int signalNumber : kTerminationSignals)
        SetHandler(signalNumber, OnTerminationSignal);
}

TerminationSignals::~TerminationSignals() {
    for (const int signalNumber : kTerminationSignals) SetHandler(signalNumber, SIG_DFL);
    delete notifier_;
    close(signalPipe[0]);
    close(signalPipe[1]);
    signalPipe[0] = signalPipe[1] = -1;
}

// ---- The event loop ----

void PreferGlibEventLoop() {
    unsetenv("QT_NO_GLIB");
}

bool RunsGlibEventLoop() {
    const QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance();
    return dispatcher != nullptr && dispatcher->inherits("QEventDispatcherGlib");
}

}  // namespace lumetra::app
