/*
 * Turns environment variables into one folder and joins plain file names onto it. driveRoot reads
 * the variables, driveRootFrom chooses between the values it is given without touching the
 * environment, and driveRootFile checks the name before any lookup.
 */
#include "platform/drive_root.h"

#include <cstdlib>
#include <pwd.h>
#include <stdexcept>
#include <unistd.h>

namespace {

std::string withoutTrailingSlashes(std::string path)
{
    // Stops at one character, so "/" stays "/" while "/data//" becomes "/data".
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

std::string homeFolder()
{
    if (const char* home = std::getenv("HOME"); home && *home)
        return home;
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir)
        return pw->pw_dir;
    return "/";
}

}  // namespace

std::string driveRootFrom(const char* varnokRoot, const char* xdgDataHome, const std::string& home)
{
    if (varnokRoot && *varnokRoot)
        return withoutTrailingSlashes(varnokRoot);
    // A relative XDG_DATA_HOME is invalid and must be ignored (XDG Base Directory rules).
    if (xdgDataHome && xdgDataHome[0] == '/')
        return withoutTrailingSlashes(xdgDataHome) + "/varnok";
    return withoutTrailingSlashes(home) + "/.local/share/varnok";
}

std::string driveRoot()
{
    const char* varnokRoot = std::getenv("VARNOK_ROOT");
    const char* xdg = std::getenv("XDG_DATA_HOME");
    // Repeats the tests of driveRootFrom so that the home folder, and with it the password
    // database, is looked up only when neither variable applies.
    if ((varnokRoot && *varnokRoot) || (xdg && xdg[0] == '/'))
        return driveRootFrom(varnokRoot, xdg, {});
    return driveRootFrom(nullptr, nullptr, homeFolder());
}

std::string settingsPath()
{
    return driveRootFile("VARNOK.ini");
}

std::string driveRootFile(std::string_view name)
{
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos
        || name.find('\0') != std::string_view::npos)
        throw std::invalid_argument("not a plain file name: " + std::string(name));
    const std::string root = driveRoot();
    // A root of "/" would otherwise give "//VARNOK.ini".
    return (root == "/" ? std::string() : root) + "/" + std::string(name);
}
