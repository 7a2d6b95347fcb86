#include "settings/save_request.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

sockaddr_un addressOf(const std::string& driveRootFolder, socklen_t& length)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string name = saveRequestAddress(driveRootFolder);
    // Abstract: a leading NUL, then the name; no file, so nothing to clean up after a crash.
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    return address;
}

void closeFd(int fd)
{
    if (fd >= 0)
        ::close(fd);
}

}  // namespace

std::string saveRequestAddress(const std::string& driveRootFolder)
{
    std::string folder = driveRootFolder;
    if (char* real = ::realpath(driveRootFolder.c_str(), nullptr)) {
        folder = real;
        std::free(real);
    }
    // FNV-1a: the same on every build, and short enough for any folder's name.
    uint64_t hash = 14695981039346656037ull;
    for (const unsigned char c : folder) {
        hash ^= c;
        hash *= 1099511628211ull;
    }
    char text[40];
    std::snprintf(text, sizeof text, "varnok-save-%016llx", static_cast<unsigned long long>(hash));
    return text;
}

int listenForSaveRequests(const std::string& driveRootFolder, std::string* error)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *error = std::string("socket failed: ") + std::strerror(errno);
        return -1;
    }
    socklen_t length = 0;
    const sockaddr_un address = addressOf(driveRootFolder, length);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0 || ::listen(fd, 8) != 0) {
        const int e = errno;
        *error = e == EADDRINUSE ? std::string("another dashboard of this drive root answers them")
                                 : std::string("bind failed: ") + std::strerror(e);
        closeFd(fd);
        return -1;
    }
    return fd;
}

void answerSaveRequests(int listenFd, const std::function<std::string()>& save)
{
    for (;;) {
        const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR)
                continue;
            return;  // none waiting (EAGAIN), or one that went away meanwhile
        }
        ucred peer{};
        socklen_t size = sizeof peer;
        std::string answer;
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || (peer.uid != 0 && peer.uid != ::geteuid()))
            answer = "not saved: only the dashboard's own user may ask";
        else
            answer = save();
        answer += "\n";
        // A few bytes into an empty socket buffer: never blocks; a client gone meanwhile is no error.
        [[maybe_unused]] const ssize_t sent = ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        ::close(fd);
    }
}

SaveRequestOutcome requestSave(const std::string& driveRootFolder, int timeoutMs)
{
    SaveRequestOutcome outcome;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        outcome.kind = SaveRequestOutcome::Kind::NotSaved;
        outcome.text = std::string("socket failed: ") + std::strerror(errno);
        return outcome;
    }
    socklen_t length = 0;
    const sockaddr_un address = addressOf(driveRootFolder, length);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
        const int e = errno;
        ::close(fd);
        if (e == ECONNREFUSED || e == ENOENT)
            return outcome;  // nothing listens
        outcome.kind = SaveRequestOutcome::Kind::NotSaved;
        outcome.text = std::string("connect failed: ") + std::strerror(e);
        return outcome;
    }
    std::string line;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, timeoutMs);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0) {
            outcome.kind = SaveRequestOutcome::Kind::NoAnswer;
            outcome.text = "no answer within " + std::to_string(timeoutMs / 1000.0).substr(0, 3) + " s";
            break;
        }
        char buffer[256];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n > 0) {
            line.append(buffer, static_cast<std::size_t>(n));
            if (line.find('\n') == std::string::npos && line.size() < 4096)
                continue;
        }
        line = line.substr(0, line.find('\n'));
        outcome.kind = line == kSavedAnswer ? SaveRequestOutcome::Kind::Saved : SaveRequestOutcome::Kind::NotSaved;
        outcome.text = line.empty() ? std::string("the dashboard closed the request without an answer") : line;
        break;
    }
    ::close(fd);
    return outcome;
}
