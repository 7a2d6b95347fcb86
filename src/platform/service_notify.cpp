#include "platform/service_notify.h"

#include <algorithm>
#include <atomic>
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
    // Whether a "READY=1" has gone into the manager's queue (written from any thread).
    std::atomic<bool> readySaid{false};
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
constexpr std::chrono::milliseconds kRoomWait{1000};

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
    const int error = sendToServiceManager(state, -1, ping ? 0 : static_cast<int>(kRoomWait.count()));
    if (error == 0 && std::strcmp(state, "READY=1") == 0)
        channel().readySaid = true;
    if (error != 0 && !reported) {
        reported = true;
        std::fprintf(stderr, "varnok: sd_notify(%s) failed: %s\n", state, std::strerror(error));
    }
}

namespace {

// The kept socket, the steady clock and poll(2).
class SocketLink : public ServiceManagerLink {
public:
    ~SocketLink() override
    {
        if (answer_ >= 0)
            ::close(answer_);
    }
    std::chrono::milliseconds now() override
    {
        using std::chrono::steady_clock;
        return std::chrono::duration_cast<std::chrono::milliseconds>(steady_clock::now().time_since_epoch());
    }
    int send(const char* state, std::chrono::milliseconds roomWait) override
    {
        const int error = sendToServiceManager(state, -1, static_cast<int>(roomWait.count()));
        if (error == 0 && std::strcmp(state, "READY=1") == 0)
            channel().readySaid = true;
        return error;
    }
    // sd_notify_barrier's protocol, on the kept socket (sd_notify_barrier itself reads the
    // environment, and waits as long as it is told whatever came before).
    int sendBarrier(std::chrono::milliseconds roomWait) override
    {
        int pipe[2];
        if (::pipe2(pipe, O_CLOEXEC) != 0)
            return errno;
        const int error = sendToServiceManager("BARRIER=1", pipe[1], static_cast<int>(roomWait.count()));
        ::close(pipe[1]);
        if (error != 0) {
            ::close(pipe[0]);
            return error;
        }
        answer_ = pipe[0];
        return 0;
    }
    int awaitBarrier(std::chrono::milliseconds wait) override
    {
        if (answer_ < 0)
            return EBADF;
        // The manager's copy of the write end closed is a hang-up at the read end. poll counts its
        // own time: an interrupted one is asked again for what is left.
        const auto deadline = now() + wait;
        for (;;) {
            pollfd hangUp{answer_, 0, 0};
            const auto left = std::max(std::chrono::milliseconds{0}, deadline - now());
            const int rc = ::poll(&hangUp, 1, static_cast<int>(left.count()));
            if (rc > 0)
                return 0;
            if (rc == 0)
                return ETIMEDOUT;
            if (errno != EINTR)
                return errno;
        }
    }

private:
    int answer_ = -1;
};

}  // namespace

std::string sayEnd(ServiceManagerLink& link, bool readySaid, std::chrono::milliseconds budget)
{
    // One deadline for every wait: a manager that reads slowly costs each step a little, and the
    // steps must not add up past the stop time-out, where the manager kills the process and
    // counts the unit failed although the save is done.
    const auto deadline = link.now() + budget;
    const auto left = [&] { return std::max(std::chrono::milliseconds{0}, deadline - link.now()); };
    const auto roomWait = [&] { return std::min(kRoomWait, left()); };
    std::string problems;
    const auto note = [&](const std::string& what) { problems += (problems.empty() ? "" : "; ") + what; };
    // A dashboard that ends before its window came up has said nothing yet: READY first, so that
    // the end is "started, and stopping on purpose", not a failed start. Two messages: with both
    // lines in one, systemd 252 still counts the end a failed start.
    if (!readySaid) {
        if (const int error = link.send("READY=1", roomWait()))
            note(std::string("sd_notify(READY=1) failed: ") + std::strerror(error));
    }
    if (const int error = link.send("STOPPING=1", roomWait()))
        note(std::string("sd_notify(STOPPING=1) failed: ") + std::strerror(error));
    if (const int error = link.sendBarrier(roomWait())) {
        note(std::string("the service manager did not confirm STOPPING=1: ") + std::strerror(error));
        return problems;
    }
    if (const int error = link.awaitBarrier(left())) {
        note("the service manager did not confirm STOPPING=1: " +
             (error == ETIMEDOUT ? "no answer within the " + std::to_string(budget.count()) + " ms the end may take"
                                 : std::string(std::strerror(error))));
    }
    return problems;
}

void notifyServiceManagerOfEnd(std::chrono::milliseconds budget)
{
    if (channel().socket.empty())
        return;
    SocketLink link;
    const std::string problems = sayEnd(link, channel().readySaid, budget);
    if (!problems.empty())
        std::fprintf(stderr, "varnok: %s\n", problems.c_str());
}
