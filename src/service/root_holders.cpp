#include "service/root_holders.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

// Whether any process holds a lock on the folder: a write lock asked for conflicts with every read
// lock a dashboard holds; asking takes nothing.
bool lockHeld(const std::string& folder)
{
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct flock probe{};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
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

}  // namespace

DriveRootHolders driveRootHolders(const std::string& folder)
{
    DriveRootHolders holders;
    holders.held = lockHeld(folder);
    struct stat st{};
    if (!holders.held || ::stat(folder.c_str(), &st) != 0)
        return holders;
    char id[64];
    std::snprintf(id, sizeof id, " %02x:%02x:%llu ", major(st.st_dev), minor(st.st_dev),
                  static_cast<unsigned long long>(st.st_ino));
    DIR* proc = ::opendir("/proc");
    if (!proc)
        return holders;
    while (const dirent* entry = ::readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (pid <= 0 || *end != '\0')
            continue;
        if (holdsLock(std::string("/proc/") + entry->d_name, id))
            holders.pids.push_back(static_cast<pid_t>(pid));
    }
    ::closedir(proc);
    return holders;
}
