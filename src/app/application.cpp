#include "app/application.h"

#include <csignal>
#include <cstdio>
#include <exception>

#include <QSocketNotifier>
#include <QWidget>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/platform.h"

VarnokApplication::VarnokApplication(int& argc, char** argv) : QApplication(argc, argv) {}

bool VarnokApplication::notify(QObject* receiver, QEvent* event)
{
    try {
        return QApplication::notify(receiver, event);
    } catch (...) {
        if (!handler_)
            throw;
        handler_(std::current_exception());
    }
    return true;
}

void handleEscapedError(std::exception_ptr error, const ErrorReport& report, ProcessEnd& processEnd)
{
    try {
        std::rethrow_exception(error);
    } catch (const std::exception&) {
        report.show(error);
    } catch (...) {
        report.showMessage({});
        processEnd.endProcess();
    }
}

namespace {

int signalPipe[2] = {-1, -1};

void onTerminationSignal(int)
{
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(signalPipe[1], &byte, 1);
}

}  // namespace

void closeOnTerminationSignals(QWidget& window, std::function<void()> onSignal)
{
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, signalPipe) != 0) {
        std::perror("varnok: socketpair for the termination signals");
        return;
    }
    auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, &window);
    QObject::connect(notifier, &QSocketNotifier::activated, &window, [onSignal = std::move(onSignal)] {
        char buffer[16];
        while (::read(signalPipe[0], buffer, sizeof buffer) > 0) {
        }
        onSignal();
    });
    struct sigaction action = {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int sig : {SIGTERM, SIGINT, SIGHUP})
        sigaction(sig, &action, nullptr);
}
