#include "settings/save_request.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include "text/utf8.h"

namespace {

// Longer answers are no answer of the dashboard's: reading stops there.
constexpr std::size_t kLongestAnswer = 4096;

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

// The drive root folder itself, for its lock (a folder opens read-only, which takes a read lock).
int openFolder(const std::string& folder)
{
    return ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// Open-file-description locks: they belong to the open folder, not to the process, so nothing else
// the dashboard opens or closes on the folder can drop it, and they go with the process's end.
struct flock wholeFile(short type)
{
    struct flock lock{};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    return lock;
}

// Whether some process holds the dashboards' lock on the folder; false when the folder cannot
// be opened (the settings file's own read then says why).
bool lockHeld(const std::string& folder)
{
    const int fd = openFolder(folder);
    if (fd < 0)
        return false;
    // A write lock conflicts with every read lock a dashboard holds; asking takes nothing.
    struct flock probe = wholeFile(F_WRLCK);
    const bool held = ::fcntl(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
    ::close(fd);
    return held;
}

// Whether one of the process's open files holds a lock on the file `id` (" MAJ:MIN:INODE ", as
// fdinfo's lock lines write it).
bool holdsLock(const std::string& process, const std::string& id)
{
    DIR* fds = ::opendir((process + "/fdinfo").c_str());
    if (!fds)
        return false;  // another account's process, or one that ended meanwhile
    bool holds = false;
    while (const dirent* entry = holds ? nullptr : ::readdir(fds)) {
        if (entry->d_name[0] == '.')
            continue;
        const int info = ::open((process + "/fdinfo/" + entry->d_name).c_str(), O_RDONLY | O_CLOEXEC);
        if (info < 0)
            continue;
        char buffer[4096];
        const ssize_t n = ::read(info, buffer, sizeof buffer - 1);
        ::close(info);
        if (n <= 0)
            continue;
        buffer[n] = '\0';
        for (const char* line = std::strstr(buffer, "lock:"); line && !holds; line = std::strstr(line + 1, "lock:")) {
            const char* end = std::strchr(line, '\n');
            holds = std::string(line, end ? static_cast<std::size_t>(end - line) : std::strlen(line)).find(id) !=
                    std::string::npos;
        }
    }
    ::closedir(fds);
    return holds;
}

bool trustedPeer(uid_t uid)
{
    return uid == 0 || uid == ::geteuid();
}

using Clock = std::chrono::steady_clock;

int remainingMs(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

std::string seconds(int ms)
{
    char text[32];
    if (ms % 1000 == 0)
        std::snprintf(text, sizeof text, "%d s", ms / 1000);
    else
        std::snprintf(text, sizeof text, "%.1f s", ms / 1000.0);
    return text;
}

}  // namespace

DriveRootHolders driveRootHolders(const std::string& folder)
{
    DriveRootHolders found;
    found.held = lockHeld(folder);
    struct stat st {};
    if (!found.held || ::stat(folder.c_str(), &st) != 0)
        return found;
    char id[64];
    std::snprintf(id, sizeof id, " %02x:%02x:%llu ", major(st.st_dev), minor(st.st_dev),
                  static_cast<unsigned long long>(st.st_ino));
    DIR* proc = ::opendir("/proc");
    if (!proc)
        return found;
    while (const dirent* entry = ::readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (pid <= 0 || *end != '\0')
            continue;
        const std::string process = std::string("/proc/") + entry->d_name;
        struct stat owner {};
        if (holdsLock(process, id) && ::stat(process.c_str(), &owner) == 0)
            found.holders.push_back({static_cast<pid_t>(pid), owner.st_uid});
    }
    ::closedir(proc);
    return found;
}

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

SaveRequestListener::SaveRequestListener(const std::string& driveRootFolder, std::string* error)
    : folder_(driveRootFolder)
{
    std::string why;
    lockFd_ = openFolder(folder_);
    struct flock lock = wholeFile(F_RDLCK);
    if (lockFd_ < 0 || ::fcntl(lockFd_, F_OFD_SETLK, &lock) != 0) {
        // Without the lock the tool cannot tell this dashboard from none once the name is lost;
        // with the name it still asks, so this is said and the dashboard goes on.
        why = std::string("the drive root's lock is not held: ") + std::strerror(errno) + "; ";
        closeFd(lockFd_);
        lockFd_ = -1;
    }
    std::string listenError;
    listenAgain(&listenError);
    why += listenError;
    if (error)
        *error = why;
}

SaveRequestListener::~SaveRequestListener()
{
    closeFd(listenFd_);
    closeFd(lockFd_);
}

bool SaveRequestListener::listenAgain(std::string* error)
{
    if (listenFd_ >= 0)
        return true;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *error = std::string("socket failed: ") + std::strerror(errno);
        return false;
    }
    socklen_t length = 0;
    const sockaddr_un address = addressOf(folder_, length);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0 || ::listen(fd, 8) != 0) {
        const int e = errno;
        *error = e == EADDRINUSE ? std::string("another process (another dashboard of this drive root?) holds the "
                                               "socket's name; tried again every few seconds")
                                 : std::string("bind failed: ") + std::strerror(e);
        closeFd(fd);
        return false;
    }
    listenFd_ = fd;
    error->clear();
    return true;
}

const char* requestWord(DashboardRequest request)
{
    switch (request) {
    case DashboardRequest::Save:
        return "save";
    case DashboardRequest::Totals:
        return "totals";
    case DashboardRequest::Calibration:
        return "calibration";
    case DashboardRequest::Unknown:
        break;
    }
    return "?";
}

namespace {

DashboardRequest requestOfLine(const std::string& line)
{
    for (const DashboardRequest request :
         {DashboardRequest::Save, DashboardRequest::Totals, DashboardRequest::Calibration}) {
        if (line == requestWord(request))
            return request;
    }
    return line.empty() ? DashboardRequest::Save : DashboardRequest::Unknown;
}

// Longer request lines are none of the tool's.
constexpr std::size_t kLongestRequest = 64;

struct Waiting {
    int fd;
    bool trusted;
    std::string received;
    bool complete = false;
};

// Reads what the connection sent so far; complete at the line's end, at the tool's end of writing,
// or when the line runs past any request's length.
void readSome(Waiting& request)
{
    char buffer[kLongestRequest];
    for (;;) {
        const ssize_t n = ::recv(request.fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        if (n <= 0) {
            request.complete = true;
            return;
        }
        request.received.append(buffer, static_cast<std::size_t>(n));
        if (request.received.find('\n') != std::string::npos || request.received.size() > kLongestRequest) {
            request.complete = true;
            return;
        }
    }
}

}  // namespace

int answerRequests(int listenFd, const std::function<std::string(DashboardRequest)>& answer)
{
    std::vector<Waiting> waiting;
    while (static_cast<int>(waiting.size()) < kSaveRequestsPerWake) {
        const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR)
                continue;
            break;  // none waiting (EAGAIN), or one that went away meanwhile
        }
        ucred peer{};
        socklen_t size = sizeof peer;
        const bool trusted = ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && trustedPeer(peer.uid);
        waiting.push_back({fd, trusted, {}, !trusted});
    }
    // The lines, read together within one bound: the tool wrote its line before the wake-up in
    // all but the rarest turns of the scheduler.
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kRequestLineWaitMs);
    for (;;) {
        std::vector<pollfd> open;
        for (Waiting& request : waiting) {
            if (!request.complete)
                readSome(request);
            if (!request.complete)
                open.push_back({request.fd, POLLIN, 0});
        }
        if (open.empty() || remainingMs(deadline) == 0)
            break;
        if (::poll(open.data(), open.size(), remainingMs(deadline)) < 0 && errno != EINTR)
            break;
    }
    std::map<DashboardRequest, std::string> answers;
    for (const Waiting& request : waiting) {
        std::string line;
        if (!request.trusted) {
            line = "not saved: only the dashboard's own user may ask\n";
        } else {
            // A connection that sent no line within the bound asks for a save, as an older tool's does.
            const std::string asked = request.received.substr(0, std::min(request.received.find('\n'), kLongestRequest));
            const DashboardRequest kind = requestOfLine(asked);
            if (kind == DashboardRequest::Unknown) {
                line = "not understood: " + printableAnswer(asked) + "\n";
            } else {
                auto found = answers.find(kind);
                if (found == answers.end())
                    found = answers.emplace(kind, answer(kind) + "\n").first;
                line = found->second;
            }
        }
        // A few bytes into an empty socket buffer: never blocks; a client gone meanwhile is no error.
        [[maybe_unused]] const ssize_t sent = ::send(request.fd, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        ::close(request.fd);
    }
    return static_cast<int>(waiting.size());
}

int answerSaveRequests(int listenFd, const std::function<std::string()>& save)
{
    return answerRequests(listenFd, [&save](DashboardRequest) { return save(); });
}

std::vector<std::pair<std::string, std::string>> totalsOfAnswer(const std::string& line)
{
    std::vector<std::pair<std::string, std::string>> totals;
    const std::string word = kTotalsAnswer;
    if (line.compare(0, word.size(), word) != 0 || (line.size() > word.size() && line[word.size()] != ' '))
        return totals;
    for (std::size_t at = line.find(' '); at != std::string::npos;) {
        const std::size_t next = line.find(' ', at + 1);
        const std::string pair = line.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1);
        if (const std::size_t equals = pair.find('='); equals != std::string::npos)
            totals.emplace_back(pair.substr(0, equals), pair.substr(equals + 1));
        at = next;
    }
    return totals;
}

std::string printableAnswer(const std::string& raw)
{
    std::string text;
    for (std::size_t i = 0; i < raw.size();) {
        const auto c = static_cast<unsigned char>(raw[i]);
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            text += raw[i++];
            continue;
        }
        if (const std::size_t length = c >= 0x80 ? utf8Sequence(raw, i) : 0) {
            text.append(raw, i, length);
            i += length;
            continue;
        }
        char escaped[8];
        std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
        text += escaped;
        ++i;
    }
    return text;
}

SaveRequestOutcome requestSave(const std::string& driveRootFolder, int timeoutMs)
{
    return requestDashboard(driveRootFolder, DashboardRequest::Save, timeoutMs);
}

SaveRequestOutcome requestDashboard(const std::string& driveRootFolder, DashboardRequest request, int timeoutMs)
{
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    SaveRequestOutcome outcome;
    const auto noAnswer = [&outcome, timeoutMs] {
        outcome.kind = SaveRequestOutcome::Kind::NoAnswer;
        outcome.text = "no answer within " + seconds(timeoutMs);
    };
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        outcome.kind = SaveRequestOutcome::Kind::NotSaved;
        outcome.text = std::string("socket failed: ") + std::strerror(errno);
        return outcome;
    }
    socklen_t length = 0;
    const sockaddr_un address = addressOf(driveRootFolder, length);
    // A listener whose backlog is full makes a non-blocking connect fail with EAGAIN (a local
    // socket never says EINPROGRESS, and no poll wakes when room comes): it is tried again a few
    // times a second until the deadline.
    int connected = -1;
    while ((connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), length)) != 0) {
        const int e = errno;
        if (e == EINTR)
            continue;
        if (e == EAGAIN && remainingMs(deadline) > 0) {
            ::poll(nullptr, 0, std::min(50, remainingMs(deadline)));
            continue;
        }
        ::close(fd);
        if (e == EAGAIN) {
            noAnswer();
        } else if (e == ECONNREFUSED || e == ENOENT) {
            // Nothing listens. That is no dashboard only when none holds the drive root: one that
            // lost the socket's name to another process runs on, and its totals are not the file's.
            // Only a lock of this user's or root's is taken for a dashboard's: any account that can
            // open the folder can lock it, and would otherwise make every fill-up refuse.
            if (const DriveRootHolders found = driveRootHolders(driveRootFolder); found.held) {
                const std::vector<LockHolder>& holders = found.holders;
                const auto trusted = std::find_if(holders.begin(), holders.end(),
                                                  [](const LockHolder& h) { return trustedPeer(h.uid); });
                if (trusted != holders.end()) {
                    outcome.kind = SaveRequestOutcome::Kind::NoAnswer;
                    outcome.text = "a dashboard (pid " + std::to_string(trusted->pid) +
                                   ") holds the drive root but does not listen for requests (its stderr says why)";
                } else if (!holders.empty()) {
                    outcome.kind = SaveRequestOutcome::Kind::NotTrusted;
                    outcome.text = "the drive root's lock is held by uid " + std::to_string(holders.front().uid) +
                                   " (pid " + std::to_string(holders.front().pid) + "), neither this user nor root";
                } else {
                    outcome.text = "a lock on the drive root is held by a process of another account, not taken "
                                   "for a dashboard of this user's";
                }
            }
        } else {
            outcome.kind = SaveRequestOutcome::Kind::NotSaved;
            outcome.text = std::string("connect failed: ") + std::strerror(e);
        }
        return outcome;
    }

    // The listener's credentials, as the kernel took them when it began to listen.
    ucred server{};
    socklen_t size = sizeof server;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &server, &size) != 0 || !trustedPeer(server.uid)) {
        outcome.kind = SaveRequestOutcome::Kind::NotTrusted;
        outcome.text = "the save socket of this drive root is held by uid " + std::to_string(server.uid) + " (pid " +
                       std::to_string(server.pid) + "), neither this user nor root";
        ::close(fd);
        return outcome;
    }

    // The request line, into an empty socket buffer: it does not block. A listener that answered
    // and closed before reading it (one that answers every connection alike) has still answered:
    // its line is read below.
    const std::string ask = std::string(requestWord(request)) + "\n";
    if (::send(fd, ask.data(), ask.size(), MSG_NOSIGNAL | MSG_DONTWAIT) != static_cast<ssize_t>(ask.size()) &&
        errno != EPIPE && errno != ECONNRESET) {
        outcome.kind = SaveRequestOutcome::Kind::NotSaved;
        outcome.text = std::string("send failed: ") + std::strerror(errno);
        ::close(fd);
        return outcome;
    }
    std::string line;
    bool ended = false;
    while (!ended) {
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, remainingMs(deadline));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0) {
            noAnswer();
            ::close(fd);
            return outcome;
        }
        char buffer[256];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n > 0)
            line.append(buffer, static_cast<std::size_t>(n));
        ended = n <= 0 || line.find('\n') != std::string::npos || line.size() >= kLongestAnswer;
    }
    ::close(fd);
    line = line.substr(0, std::min(line.find('\n'), kLongestAnswer));
    const auto begins = [&line](const char* word) { return line.rfind(word, 0) == 0; };
    bool done = false;
    switch (request) {
    case DashboardRequest::Save:
        done = line == kSavedAnswer;
        break;
    case DashboardRequest::Totals:
        done = line == kTotalsAnswer || begins((std::string(kTotalsAnswer) + " ").c_str());
        break;
    case DashboardRequest::Calibration:
        done = begins(kCalibrationTaken);
        break;
    case DashboardRequest::Unknown:
        break;
    }
    outcome.kind = done ? SaveRequestOutcome::Kind::Saved : SaveRequestOutcome::Kind::NotSaved;
    outcome.text = line.empty() ? std::string("the dashboard closed the request without an answer") : printableAnswer(line);
    return outcome;
}
