#include "service/output_files.h"

#include <cerrno>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/drive_root.h"
#include "service/service_common.h"
#include "settings/settings_file.h"

std::optional<std::string> driveRootFileAt(const std::string& path)
{
    struct stat target{};
    if (::stat(path.c_str(), &target) != 0 || S_ISDIR(target.st_mode))
        return std::nullopt;
    const std::string root = driveRoot();
    DIR* folder = ::opendir(root.c_str());
    if (!folder)
        return std::nullopt;
    std::optional<std::string> found;
    while (const dirent* entry = ::readdir(folder)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        struct stat held{};
        if (::fstatat(::dirfd(folder), entry->d_name, &held, 0) == 0 && !S_ISDIR(held.st_mode) &&
            held.st_dev == target.st_dev && held.st_ino == target.st_ino) {
            found = name;
            break;
        }
    }
    ::closedir(folder);
    return found;
}

void checkOutputFile(const std::string& option, const std::string& path)
{
    if (const std::optional<std::string> name = driveRootFileAt(path))
        throw ToolError{option + " " + path + " is the drive root's " + *name + " (" + driveRootFile(*name) +
                        "): name a file of your own"};
    struct stat st{};
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        throw ToolError{option + " " + path + " is a folder: name a file"};
}

void writeOutputFile(const std::string& path, const std::string& bytes)
{
    struct stat st{};
    const bool stream = ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
    if (!stream) {
        try {
            settingsfile::replaceAtomically(path, bytes);
        } catch (const SettingsFileError& error) {
            throw ToolError{"cannot write " + path + ": " + error.what()};
        }
        return;
    }
    const int fd = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        const int e = errno;
        throw ToolError{"cannot write " + path + ": " + std::strerror(e)};
    }
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            const int e = n < 0 ? errno : EIO;
            ::close(fd);
            throw ToolError{"cannot write " + path + ": " + std::strerror(e)};
        }
        done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) {
        const int e = errno;
        throw ToolError{"cannot write " + path + ": " + std::strerror(e)};
    }
}
