#include "platform/service_notify.h"

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <poll.h>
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

namespace {

// How long a state the manager must not miss (READY, STOPPING, the barrier) waits for room in its
// queue: short, as it holds the window's thread, yet enough for the manager to read a full queue.
constexpr int kRoomWaitMs = 1000;

// Sends one datagram to the kept socket, with `fd` passed along when it is not -1; 0 or an errno.
// Never blocks: the manager's queue is shared by all its units and holds only a few datagrams
// (net.unix.max_dgram_qlen), and a blocking send to a full one would hold the window's thread, and
// a stop with it, until the manager reads. With `roomWaitMs` 0 a full queue drops the datagram
// (EAGAIN); otherwise the send waits that long at most for room.
int sendToServiceManager(const char* state, int fd, int roomWaitMs)
{
    sockaddr_un address;
    const socklen_t length = unixAddress(channel().socket, address);
    if (length == 0)
        return EAFNOSUPPORT;
    const int sock = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (sock < 0)
        return errno;
    // Connected, a datagram socket's poll reports whether the peer's queue has room.
    int rc;
    do {
        rc = ::connect(sock, reinterpret_cast<const sockaddr*>(&address), length);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        const int error = errno;
        ::close(sock);
        return error;
    }
    iovec data{const_cast<char*>(state), std::strlen(state)};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    if (fd >= 0) {
        message.msg_control = control;
        message.msg_controllen = sizeof(control);
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(header), &fd, sizeof(int));
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(roomWaitMs);
    int error = 0;
    for (;;) {
        if (::sendmsg(sock, &message, MSG_NOSIGNAL | MSG_DONTWAIT) >= 0) {
            error = 0;
            break;
        }
        error = errno;
        if (error == EINTR)
            continue;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (error != EAGAIN || left <= 0)
            break;
        pollfd room{sock, POLLOUT, 0};
        ::poll(&room, 1, static_cast<int>(left));
    }
    ::close(sock);
    return error;
}

}  // namespace

void notifyServiceManager(const char* state)
{
    static bool reported = false;
    if (channel().socket.empty())
        return;
    // sd_notify reads the socket from the environment, where it is no longer: send the datagram
    // ourselves. The manager learns the sender from the credentials the kernel attaches. A ping
    // that finds the queue full is dropped (the next one comes at half the interval); other
    // states wait a little for room.
    const bool ping = std::strcmp(state, "WATCHDOG=1") == 0;
    const int error = sendToServiceManager(state, -1, ping ? 0 : kRoomWaitMs);
    if (error != 0 && !reported) {
        reported = true;
        std::fprintf(stderr, "varnok: sd_notify(%s) failed: %s\n", state, std::strerror(error));
    }
}

void notifyServiceManagerAndWait(const char* state)
{
    notifyServiceManager(state);
    if (channel().socket.empty())
        return;
    // sd_notify_barrier's protocol, on the kept socket (sd_notify_barrier itself reads the
    // environment): the manager closes its copy of the pipe's write end once it has processed
    // everything sent before it, which the read end sees as a hang-up.
    constexpr int kBoundMs = 5000;
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0) {
        std::fprintf(stderr, "varnok: the service manager did not confirm %s: pipe2: %s\n", state, std::strerror(errno));
        return;
    }
    const int error = sendToServiceManager("BARRIER=1", pipe[1], kRoomWaitMs);
    ::close(pipe[1]);
    int rc = 0;
    if (error == 0) {
        pollfd wait{pipe[0], 0, 0};
        do {
            rc = ::poll(&wait, 1, kBoundMs);
        } while (rc < 0 && errno == EINTR);
    }
    if (error != 0 || rc <= 0)
        std::fprintf(stderr, "varnok: the service manager did not confirm %s: %s\n", state,
                     error != 0 ? std::strerror(error) : rc == 0 ? "no answer within 5 s" : std::strerror(errno));
    ::close(pipe[0]);
}
