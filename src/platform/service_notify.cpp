#include "platform/service_notify.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <systemd/sd-daemon.h>

namespace {

// Written once at the start of main, before any other thread; read-only afterwards.
struct Channel {
    std::string socket;
    std::chrono::microseconds watchdog{0};
};

Channel& channel()
{
    static Channel kept;
    return kept;
}

// The socket's address as sd_notify(3) reads $NOTIFY_SOCKET: a path, or "@name" in the abstract
// namespace. Returns the address length, 0 for an address this process cannot send to.
socklen_t unixAddress(const std::string& name, sockaddr_un& address)
{
    address = {};
    address.sun_family = AF_UNIX;
    const size_t room = sizeof(address.sun_path) - (name.empty() || name[0] == '/' ? 1 : 0);  // a path ends in NUL
    if (name.size() < 2 || name.size() > room || (name[0] != '/' && name[0] != '@'))
        return 0;
    std::memcpy(address.sun_path, name.data(), name.size());
    if (name[0] == '@')
        address.sun_path[0] = '\0';
    return socklen_t(offsetof(sockaddr_un, sun_path) + name.size() + (name[0] == '/' ? 1 : 0));
}

}  // namespace

void takeServiceManagerChannel()
{
    Channel& kept = channel();
    if (const char* socket = std::getenv("NOTIFY_SOCKET"))
        kept.socket = socket;
    uint64_t usec = 0;
    // 1: read, then unset WATCHDOG_USEC and WATCHDOG_PID, as a child must not take them for its own.
    if (::sd_watchdog_enabled(1, &usec) > 0)
        kept.watchdog = std::chrono::microseconds{usec};
    ::unsetenv("NOTIFY_SOCKET");
}

bool serviceManagerListening()
{
    return !channel().socket.empty();
}

std::chrono::microseconds serviceWatchdogInterval()
{
    return channel().watchdog;
}

void notifyServiceManager(const char* state)
{
    static bool reported = false;
    const std::string& name = channel().socket;
    if (name.empty())
        return;
    // sd_notify reads the socket from the environment, where it is no longer: send the datagram
    // ourselves. The manager learns the sender from the credentials the kernel attaches.
    int error = 0;
    sockaddr_un address;
    const socklen_t length = unixAddress(name, address);
    if (length == 0) {
        error = EAFNOSUPPORT;
    } else {
        const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            error = errno;
        } else {
            const size_t size = std::strlen(state);
            ssize_t sent;
            do {
                sent = ::sendto(fd, state, size, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&address), length);
            } while (sent < 0 && errno == EINTR);
            if (sent < 0)
                error = errno;
            ::close(fd);
        }
    }
    if (error != 0 && !reported) {
        reported = true;
        std::fprintf(stderr, "varnok: sd_notify(%s) failed: %s\n", state, std::strerror(error));
    }
}

void notifyServiceManagerAndWait(const char* state)
{
    notifyServiceManager(state);
    constexpr uint64_t kBoundUsec = 5'000'000;
    if (const int rc = ::sd_notify_barrier(0, kBoundUsec); rc < 0)
        std::fprintf(stderr, "varnok: the service manager did not confirm %s: %s\n", state, std::strerror(-rc));
}
