// varnokctl init-root [DIR] [--from TEMPLATE_DIR] [--force]: makes a drive root from a template
// folder. The settings are read with the locale's decimal separator, so the numbers of VARNOK.ini
// are written in the separator of the locale this runs under, by the program's own number
// formatting: a Russian or German driver's root then loads, and shows "0,00" as the car will.
// Run again under another locale, it rewrites the numbers of an existing root in the new separator.
//
// An existing root keeps its settings file's values (totals, calibration, port, times) and its
// other files; --force replaces them with the template's.
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include <unistd.h>

#include "platform/exceptions.h"
#include "platform/drive_root.h"
#include "service/service_common.h"
#include "settings/settings_batch.h"
#include "settings/settings_file.h"
#include "text/number_format.h"
#include "text/number_text.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kDefaultTemplate = "/usr/share/varnok/drive-root";
constexpr const char* kSettingsName = "VARNOK.ini";

// The decimal values of the file; the integers (impuls_speed, Gamma, park_save, term_save) read the
// same in every locale.
constexpr struct {
    const char* section;
    const char* key;
} kDecimalKeys[] = {
    {"const", "k_rashod"}, {"const", "k_dist"}, {"const", "price"}, {"data", "dist"}, {"data", "rashod"},
    {"data", "tim"},
};

constexpr const char* kTimeKeys[] = {"t_day", "t_night"};

// A value written under any locale: the separator of this one, a point or a comma.
std::optional<double> anySeparator(const std::string& text)
{
    for (const std::string& separator : {currentRegionalSettings().decimalSeparator, std::string("."), std::string(",")}) {
        try {
            return textToDouble(text, separator);
        } catch (const EConvertError&) {
        }
    }
    return std::nullopt;
}

// "8:00:00", "08.00" and the like, with the locale's time separator; nothing for other texts.
std::optional<std::string> localTime(const std::string& text)
{
    std::vector<std::string> parts(1);
    for (const char c : text) {
        if (c >= '0' && c <= '9')
            parts.back() += c;
        else if (c == ':' || c == '.')
            parts.emplace_back();
        else
            return std::nullopt;
    }
    if (parts.size() < 2 || parts.size() > 3)
        return std::nullopt;
    std::string result;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (parts[i].empty() || parts[i].size() > 2)
            return std::nullopt;
        result += (i ? currentRegionalSettings().timeSeparator : std::string()) + parts[i];
    }
    return result;
}

// Copies beside the name and renames over it: a symbolic link under the name is replaced itself,
// never followed (its target may lie outside the root, or nowhere yet).
void copyFile(const fs::path& from, const fs::path& to)
{
    const fs::path temporary = to.parent_path() / ("." + to.filename().string() + ".init-root-" + std::to_string(::getpid()));
    std::error_code error;
    fs::remove(temporary, error);
    fs::copy_file(from, temporary, error);
    if (!error)
        fs::rename(temporary, to, error);
    if (error) {
        std::error_code ignored;
        fs::remove(temporary, ignored);
        throw ToolError{"cannot copy " + from.string() + " to " + to.string() + ": " + error.message()};
    }
}

// Whether anything is under the name, a link that leads nowhere included.
bool present(const fs::path& path)
{
    std::error_code error;
    return fs::exists(fs::symlink_status(path, error));
}

}  // namespace

int runInitRoot(const CommandLine& args)
{
    const std::string from = args.value("from").value_or(kDefaultTemplate);
    const bool force = args.has("force");
    const std::string dir = args.positional.empty() ? driveRoot() : args.positional[0];
    const fs::path templateDir(from);
    const fs::path root(dir);
    if (!fs::is_regular_file(templateDir / kSettingsName))
        throw ToolError{"no template drive root at " + from + " (it needs a " + kSettingsName + ")"};
    std::error_code error;
    fs::create_directories(root, error);
    if (error)
        throw ToolError{"cannot make " + dir + ": " + error.message()};
    if (fs::equivalent(templateDir, root, error))
        throw ToolError{"the drive root and the template are the same folder"};

    // Every other file of the template: sounds, gamma tools.
    for (const fs::directory_entry& entry : fs::directory_iterator(templateDir)) {
        const std::string name = entry.path().filename().string();
        if (name == kSettingsName || !entry.is_regular_file())
            continue;
        const fs::path target = root / name;
        if (present(target) && !force) {
            std::printf("kept    %s\n", target.c_str());
            continue;
        }
        copyFile(entry.path(), target);
        std::printf("copied  %s\n", target.c_str());
    }

    const std::string settings = (root / kSettingsName).string();
    const bool keep = settingsfile::exists(settings) && !force;
    try {
        if (!keep) {
            // A root made afresh gets its own settings file: a link under the name is removed, not
            // written through (the saves of a kept root do follow it, as the dashboard's do).
            std::error_code error;
            if (fs::is_symlink(fs::symlink_status(settings, error)) && !fs::remove(settings, error))
                throw ToolError{"cannot remove the link " + settings + ": " + error.message()};
            const std::optional<settingsfile::Content> content = settingsfile::readAll((templateDir / kSettingsName).string());
            settingsfile::replaceAtomically(settings, content ? content->bytes : std::string());
        }
        // Its writes are the file's own values in another form: a dashboard save between the read
        // and the write would be undone, so the edit lock is held from the read on.
        SettingsBatch batch(settings, SettingsBatch::WholeSpan{});
        batch.checkReadable();
        // A value no key can hold: tells a missing key from an empty one.
        const std::string absent = "\n";
        for (const auto& [section, key] : kDecimalKeys) {
            const std::string text = batch.readString(section, key, absent);
            if (text == absent || text.empty())
                continue;
            const std::optional<double> value = anySeparator(text);
            if (!value) {
                std::fprintf(stderr, "varnokctl init-root: %s=%s is not a number; left as it is\n", key, text.c_str());
                continue;
            }
            const std::string local = formatGeneral(*value, 15);
            if (local != text)
                batch.writeString(section, key, local);
        }
        for (const char* key : kTimeKeys) {
            const std::string text = batch.readString("data", key, absent);
            if (text == absent)
                continue;
            const std::optional<std::string> local = localTime(text);
            if (local && *local != text)
                batch.writeString("data", key, *local);
        }
        batch.release();
    } catch (const Exception& e) {
        throw ToolError{e.message()};
    } catch (const SettingsFileError& e) {
        throw ToolError{e.what()};
    }
    std::printf("%s %s (numbers with '%s')\n", keep ? "updated" : "made   ", settings.c_str(),
                currentRegionalSettings().decimalSeparator.c_str());
    return 0;
}
