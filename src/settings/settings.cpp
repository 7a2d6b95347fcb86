#include "settings/settings.h"

#include "text/number_text.h"
#include "settings/settings_file.h"

SettingsBatch guardedOpen(const std::string& path, Dialogs& dialogs, ProcessEnd& processEnd)
{
    if (!settingsfile::exists(path)) {
        dialogs.showMessage("Файл настроек не найден", "Ошибка", MessageIcon::None);
        processEnd.endProcess();
    }
    return SettingsBatch(path);
}

std::string LoadSettings(MeasurementStore& store, const std::string& path, Dialogs& dialogs,
                         ProcessEnd& processEnd, const RegionalSettings& regional)
{
    SettingsBatch batch = guardedOpen(path, dialogs, processEnd);
    const std::string& sep = regional.decimalSeparator;

    std::string port = batch.readString("const", "port", "");
    store.litresPerSecond.store(textToDouble(batch.readString("const", "k_rashod", ""), sep));
    store.metresPerPulse.store(textToFloat(batch.readString("const", "k_dist", ""), sep));
    store.distanceMetres.store(textToFloat(batch.readString("data", "dist", "0"), sep));
    store.fuelLitres.store(textToFloat(batch.readString("data", "rashod", "0"), sep));
    store.injectorSecondsTotal.store(textToDouble(batch.readString("data", "tim", "0"), sep));
    store.speedPulseTotal.store(textToInt32(batch.readString("data", "impuls_speed", "0")));

    batch.release();
    return port;
}

void SaveTotals(SettingsBatch& batch, const MeasurementStore& store, const RegionalSettings& regional)
{
    batch.writeString("data", "rashod", formatGeneral(store.fuelLitres.load(), 15, regional));
    batch.writeString("data", "dist", formatGeneral(store.distanceMetres.load(), 15, regional));
    batch.writeString("data", "tim", formatGeneral(store.injectorSecondsTotal.load(), 15, regional));
    batch.writeString("data", "impuls_speed", formatInteger(store.speedPulseTotal.load()));
}
