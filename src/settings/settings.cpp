#include "settings/settings.h"

#include "platform/exceptions.h"
#include "text/number_text.h"
#include "settings/dashboard_options.h"
#include "settings/save_request.h"
#include "settings/settings_file.h"
#include "settings/unattended_save.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <limits>
#include <string>
#include <utility>
#include <vector>

SettingsBatch guardedOpen(const std::string& path, Dialogs& dialogs, ProcessEnd& processEnd)
{
    int error = 0;
    if (!settingsfile::exists(path, &error)) {
        // The driver sees the missing-file box either way; whoever looks into a folder we may not
        // search, or a loop of links, needs the real reason.
        // The box keeps its designed words; stderr says where the file was looked for, since
        // the folder depends on VARNOK_ROOT and XDG_DATA_HOME.
        if (error != 0)
            std::fprintf(stderr, "varnok: %s: %s\n", path.c_str(), std::strerror(error));
        else
            std::fprintf(stderr, "varnok: no settings file at %s\n", path.c_str());
        dialogs.showMessage("Файл настроек не найден", "Ошибка", MessageIcon::None);
        processEnd.endProcess();
    }
    return SettingsBatch(path);
}

std::string LoadSettings(MeasurementStore& store, const std::string& path, Dialogs& dialogs,
                         ProcessEnd& processEnd, const RegionalSettings& regional, UnattendedSaving* saving,
                         DashboardOptions* options)
{
    SettingsBatch batch = guardedOpen(path, dialogs, processEnd);
    // A file we may not read would otherwise load as all defaults and be reported as "'' is not a
    // valid floating point value", which sends the driver after the wrong fault.
    batch.checkReadable();
    if (batch.linkCount() > 1)
        std::fprintf(stderr,
                     "varnok: %s has %lu names (hard links); a save replaces the file under this name "
                     "only, the other names keep the old content\n",
                     path.c_str(), batch.linkCount());
    const std::string& sep = regional.decimalSeparator;

    // The first value that does not convert ends the load and is reported. The totals are read
    // even after it, each where it converts: the exit picture writes the totals back, and totals
    // left at 0 by a typo in a calibration constant would erase the driver's odometer and fuel
    // record. A total that does not convert itself stays as it was.
    // A total that does not convert is marked unread: no save may put the 0 the store counts from
    // in the place of what the file holds (the driver's record, readable under the right locale).
    std::exception_ptr firstError;
    uint8_t unread = 0;
    const auto step = [&firstError, &unread](auto&& readAndStore, uint8_t total = 0) {
        try {
            readAndStore();
        } catch (const EConvertError&) {
            unread |= total;
            if (!firstError)
                firstError = std::current_exception();
        }
    };
    std::string port = batch.readString("const", "port", "");
    step([&] { store.litresPerSecond.store(textToDouble(batch.readString("const", "k_rashod", ""), sep)); });
    if (!firstError)
        step([&] { store.metresPerPulse.store(textToFloat(batch.readString("const", "k_dist", ""), sep)); });
    step([&] { store.distanceMetres.store(textToFloat(batch.readString("data", "dist", "0"), sep)); },
         UnreadTotal::Distance);
    step([&] { store.fuelLitres.store(textToFloat(batch.readString("data", "rashod", "0"), sep)); },
         UnreadTotal::Fuel);
    step([&] { store.injectorSecondsTotal.store(textToDouble(batch.readString("data", "tim", "0"), sep)); },
         UnreadTotal::InjectorTime);
    step([&] { store.speedPulseTotal.store(textToInt32(batch.readString("data", "impuls_speed", "0"))); },
         UnreadTotal::SpeedPulses);
    store.unreadTotals.store(unread);
    if (saving)
        *saving = readUnattendedSaving(batch);
    // After the designed keys, so that a price that does not convert costs nothing else.
    store.pricePerLitre.store(readPricePerLitre(batch, sep));
    if (options)
        *options = readDashboardOptions(batch);

    batch.release();
    // Said before any conversion error, which is most likely its consequence: with "[const" left
    // open the keys below it fall into no section, and the load would report an empty k_rashod
    // and open no port, pointing the driver at the wrong line.
    if (const std::vector<std::size_t> lines = batch.unclosedHeaderLines(); !lines.empty())
        throw EConvertError("Line " + std::to_string(lines.front()) + " of " + path +
                            " opens a section header without its closing ']'.");
    if (firstError)
        std::rethrow_exception(firstError);
    return port;
}

namespace {

// The text a total is saved as, always one that LoadSettings converts back: the file must load at
// the next start, or the next save would lose every later total. A total that is not a number
// (only an absurd calibration gets there) is saved as 0; an infinite one as the largest value of
// its type whose fifteen-digit text still converts, since fifteen digits of the largest value
// itself round up past it.
template <typename T>
std::string totalText(T value, const RegionalSettings& regional, T (*convert)(std::string_view, std::string_view))
{
    if (std::isnan(value))
        value = 0;
    else if (std::isinf(value))
        value = std::copysign(std::numeric_limits<T>::max(), value);
    // Only values within a few steps of the type's largest fail to convert back (one step for
    // float, four for double); each step goes one value toward zero.
    for (int step = 0; step < 64; ++step) {
        std::string text = formatGeneral(value, 15, regional);
        try {
            convert(text, regional.decimalSeparator);
            return text;
        } catch (const EConvertError&) {
            value = std::nextafter(value, T(0));
        }
    }
    return formatGeneral(T(0), 15, regional);
}

}  // namespace

void SaveTotals(SettingsBatch& batch, const MeasurementStore& store, const RegionalSettings& regional)
{
    SaveTotals(batch, currentTotals(store), regional);
}

std::string unreadTotalNames(uint8_t unread)
{
    std::string names;
    for (const auto& [bit, key] : {std::pair{UnreadTotal::Fuel, "rashod"}, {UnreadTotal::Distance, "dist"},
                                   {UnreadTotal::InjectorTime, "tim"}, {UnreadTotal::SpeedPulses, "impuls_speed"}}) {
        if (unread & bit)
            names += (names.empty() ? "" : ", ") + std::string(key);
    }
    return names;
}

void SaveTotals(SettingsBatch& batch, const SavedTotals& totals, const RegionalSettings& regional)
{
    const auto written = [&totals](uint8_t total) { return (totals.unread & total) == 0; };
    if (written(UnreadTotal::Fuel))
        batch.writeString("data", "rashod", totalText(totals.fuelLitres, regional, textToFloat));
    if (written(UnreadTotal::Distance))
        batch.writeString("data", "dist", totalText(totals.distanceMetres, regional, textToFloat));
    if (written(UnreadTotal::InjectorTime))
        batch.writeString("data", "tim", totalText(totals.injectorSecondsTotal, regional, textToDouble));
    if (written(UnreadTotal::SpeedPulses))
        batch.writeString("data", "impuls_speed", formatInteger(totals.speedPulseTotal));
    if (totals.unread != 0)
        std::fprintf(stderr, "varnok: %s did not load at start; %s keeps what it holds for %s\n",
                     unreadTotalNames(totals.unread).c_str(), batch.path().c_str(),
                     (totals.unread & (totals.unread - 1)) != 0 ? "them" : "it");
}

std::string ReloadCalibration(MeasurementStore& store, const std::string& path, const RegionalSettings& regional)
{
    const std::string sep = regional.decimalSeparator;
    std::string kDistText, kRashodText;
    float metresPerPulse = 0;
    double litresPerSecond = 0;
    try {
        const SettingsBatch batch(path);
        batch.checkReadable();
        if (!batch.fileExists())
            return "calibration not taken: " + path + " is gone";
        kRashodText = batch.readString("const", "k_rashod", "");
        kDistText = batch.readString("const", "k_dist", "");
        litresPerSecond = textToDouble(kRashodText, sep);
        metresPerPulse = textToFloat(kDistText, sep);
    } catch (const Exception& e) {
        return "calibration not taken: " + e.message();
    }
    if (!(metresPerPulse > 0) || !(litresPerSecond > 0) || !std::isfinite(metresPerPulse) ||
        !std::isfinite(litresPerSecond))
        return "calibration not taken: k_dist=" + kDistText + " k_rashod=" + kRashodText + " are not both positive";
    store.litresPerSecond.store(litresPerSecond);
    store.metresPerPulse.store(metresPerPulse);
    if ((store.unreadTotals.load() & UnreadTotal::Distance) == 0)
        store.distanceMetres.store(
            static_cast<float>(static_cast<double>(store.speedPulseTotal.load()) * metresPerPulse));
    return std::string(kCalibrationTaken) + ": k_dist=" + kDistText + " k_rashod=" + kRashodText;
}

std::string totalsAnswer(const SavedTotals& totals, const RegionalSettings& regional)
{
    std::string line = kTotalsAnswer;
    const auto add = [&line, &totals](uint8_t total, const char* key, const std::string& text) {
        if ((totals.unread & total) == 0)
            line += std::string(" ") + key + "=" + text;
    };
    add(UnreadTotal::Fuel, "rashod", totalText(totals.fuelLitres, regional, textToFloat));
    add(UnreadTotal::Distance, "dist", totalText(totals.distanceMetres, regional, textToFloat));
    add(UnreadTotal::InjectorTime, "tim", totalText(totals.injectorSecondsTotal, regional, textToDouble));
    add(UnreadTotal::SpeedPulses, "impuls_speed", formatInteger(totals.speedPulseTotal));
    return line;
}
