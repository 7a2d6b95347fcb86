/*
 * Deals with what can end the program from outside its normal flow: errors escaping event
 * handlers, a display that cannot be opened or breaks later, and termination signals. The
 * toolkit's message hook, the exit hook and the signal handler are plain functions, so they reach
 * their state through the file-level pointers and the socket pair. For messages and signals that
 * state is made before the hook is installed; the exit hook accepts a null pointer instead.
 */
#include "app/application.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include <QGuiApplication>
#include <QSocketNotifier>
#include <QWidget>
#include <dlfcn.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/platform.h"

VarnokApplication::VarnokApplication(int& argc, char** argv) : QApplication(argc, argv) {}

bool VarnokApplication::notify(QObject* receiver, QEvent* event)
{
    try {
        return QApplication::notify(receiver, event);
    } catch (...) {
        // Without a handler, as during start-up, the error travels on to whoever called the event
        // loop.
        if (!handler_)
            throw;
        handler_(std::current_exception());
    }
    // A swallowed error still counts as a handled event.
    return true;
}

void handleEscapedError(std::exception_ptr error, const ErrorReport& report, ProcessEnd& processEnd)
{
    // Rethrowing is the way to learn the type behind an exception_ptr; the catch clauses then
    // choose the policy.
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

QtMessageHandler passedOn = nullptr;
// The context's strings are the toolkit's static ones, so their pointers stay good.
struct HeldMessage {
    QtMsgType type;
    const char* file;
    int line;
    const char* function;
    const char* category;
    QString text;
};
std::vector<HeldMessage>* heldMessages = nullptr;

bool named(const char* variable)
{
    // A variable set to an empty string counts as not set.
    const char* value = std::getenv(variable);
    return value && *value;
}

[[noreturn]] void endWithoutDisplay(const std::string& why)
{
    std::fprintf(stderr,
                 "varnok: no display to show the dashboard on (%s); start it in the car PC's graphical session, "
                 "or set DISPLAY\n",
                 why.c_str());
    std::fflush(stderr);
    // Skips exit handlers and static destructors, hence the explicit flush before it.
    std::_Exit(1);
}

void holdStartMessage(QtMsgType type, const QMessageLogContext& context, const QString& text)
{
    if (type != QtFatalMsg) {
        heldMessages->push_back({type, context.file, context.line, context.function, context.category, text});
        return;
    }
    // The first thing the toolkit said is the cause ("could not connect to display :9"); its
    // fatal line only lists plugins.
    QString cause = heldMessages->empty() ? text : heldMessages->front().text;
    // Only the first line of the cause is kept, so the report stays on one line.
    endWithoutDisplay(cause.section(QLatin1Char('\n'), 0, 0).toStdString());
}

LostDisplayEnd* lostDisplayEnd = nullptr;

// Whether the process runs on an X display whose connection has broken. The toolkit's X plugin
// has loaded the X client library already; it is looked up here rather than linked, so the
// program needs no X headers to build and other platforms (offscreen) never match.
bool displayConnectionBroken()
{
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    if (!x11 || !x11->connection())
        return false;
    // RTLD_NOLOAD gives a handle only if the library is already in the process, but still takes a
    // reference, which dlclose returns.
    void* library = ::dlopen("libxcb.so.1", RTLD_NOW | RTLD_NOLOAD);
    if (!library)
        return false;
    using HasError = int (*)(xcb_connection_t*);
    const auto hasError = reinterpret_cast<HasError>(::dlsym(library, "xcb_connection_has_error"));
    const bool broken = hasError && hasError(x11->connection()) != 0;
    ::dlclose(library);
    return broken;
}

int signalPipe[2] = {-1, -1};

void onTerminationSignal(int)
{
    // Only write() is called here because a signal handler may use just async-signal-safe
    // functions; the real work waits for the event loop.
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(signalPipe[1], &byte, 1);
}

}  // namespace

void endUnlessADisplayIsNamed()
{
    if (!named("QT_QPA_PLATFORM") && !named("DISPLAY") && !named("WAYLAND_DISPLAY"))
        endWithoutDisplay("DISPLAY is not set");
}

DisplayStartGuard::DisplayStartGuard()
{
    // The list must exist before the hook goes in, since the hook dereferences it unchecked.
    heldMessages = new std::vector<HeldMessage>;
    passedOn = qInstallMessageHandler(holdStartMessage);
}

DisplayStartGuard::~DisplayStartGuard()
{
    // The previous handler is restored before the replay, so the held messages reach it instead of
    // being collected again.
    qInstallMessageHandler(passedOn);
    std::vector<HeldMessage>* held = std::exchange(heldMessages, nullptr);
    for (const HeldMessage& m : *held)
        qt_message_output(m.type, QMessageLogContext(m.file, m.line, m.function, m.category), m.text);
    delete held;
}

LostDisplayEnd::LostDisplayEnd(std::function<void()> onLoss, ProcessEnd& processEnd)
    : onLoss_(std::move(onLoss)), processEnd_(processEnd)
{
    // An exit handler cannot be unregistered, so it is registered once per process, and
    // lostDisplayEnd tells it which object, if any, is alive.
    static const bool registered = std::atexit(&LostDisplayEnd::atExit) == 0;
    if (!registered)
        std::fprintf(stderr, "varnok: atexit failed: a lost display will not save the totals\n");
    lostDisplayEnd = this;
}

LostDisplayEnd::~LostDisplayEnd()
{
    lostDisplayEnd = nullptr;
}

void LostDisplayEnd::atExit()
{
    LostDisplayEnd* self = lostDisplayEnd;
    if (!self || !displayConnectionBroken())
        return;
    // Cleared first, so that an exit handler running again finds nothing to do.
    lostDisplayEnd = nullptr;
    std::fprintf(stderr, "varnok: the display is gone; ending\n");
    self->onLoss_();
    self->processEnd_.endProcess();
}

void closeOnTerminationSignals(QWidget& window, std::function<void()> onSignal)
{
    // Non-blocking at both ends: the handler never stalls on a full buffer, and the draining loop
    // stops when nothing is left. If this fails, the signals keep their previous actions.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, signalPipe) != 0) {
        std::perror("varnok: socketpair for the termination signals");
        return;
    }
    auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, &window);
    QObject::connect(notifier, &QSocketNotifier::activated, &window, [onSignal = std::move(onSignal)] {
        char buffer[16];
        // Emptying the socket folds signals that arrived close together into one onSignal call.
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
