#include "service/service_common.h"

#include "acquisition/measurement_store.h"
#include "platform/drive_root.h"
#include "platform/exceptions.h"
#include "settings/settings_batch.h"
#include "settings/settings_file.h"
#include "text/number_format.h"
#include "text/number_text.h"

namespace {

SettingValue decimalValue(const SettingsBatch& batch, const char* section, const char* key, const char* fallback)
{
    SettingValue value;
    value.text = batch.readString(section, key, fallback);
    try {
        value.number = textToDouble(value.text, currentRegionalSettings().decimalSeparator);
    } catch (const EConvertError& error) {
        value.error = error.message();
    }
    return value;
}

SettingValue integerValue(const SettingsBatch& batch, const char* section, const char* key, const char* fallback)
{
    SettingValue value;
    value.text = batch.readString(section, key, fallback);
    try {
        value.number = textToInt32(value.text);
    } catch (const EConvertError& error) {
        value.error = error.message();
    }
    return value;
}

}  // namespace

std::string withReasons(const std::exception& error)
{
    std::string text = error.what();
    try {
        std::rethrow_if_nested(error);
    } catch (const std::exception& inner) {
        text += ": " + withReasons(inner);
    } catch (...) {
    }
    return text;
}

ToolSettings readToolSettings()
{
    ToolSettings settings;
    settings.path = settingsPath();
    if (!settingsfile::exists(settings.path))
        throw ToolError{"no settings file at " + settings.path +
                        " (make a drive root with: varnokctl init-root; VARNOK_ROOT chooses another)"};
    const SettingsBatch batch(settings.path);
    try {
        batch.checkReadable();
    } catch (const EIniFileException& error) {
        throw ToolError{withReasons(error)};  // "Unable to read …: open failed: Permission denied"
    }
    settings.port = batch.readString("const", "port", "");
    settings.kRashod = decimalValue(batch, "const", "k_rashod", "");
    settings.kDist = decimalValue(batch, "const", "k_dist", "");
    settings.dist = decimalValue(batch, "data", "dist", "0");
    settings.rashod = decimalValue(batch, "data", "rashod", "0");
    settings.tim = decimalValue(batch, "data", "tim", "0");
    settings.impulsSpeed = integerValue(batch, "data", "impuls_speed", "0");
    return settings;
}

double required(const SettingValue& value, const std::string& key)
{
    if (!value.number)
        throw ToolError{key + " in the settings file: " + value.error};
    return *value.number;
}

double parseUserNumber(const std::string& text, const std::string& what)
{
    // Without digit grouping a comma or a point can only be the decimal separator.
    for (const std::string& separator :
         {currentRegionalSettings().decimalSeparator, std::string("."), std::string(",")}) {
        try {
            return textToDouble(text, separator);
        } catch (const EConvertError&) {
        }
    }
    throw ToolError{what + ": '" + text + "' is not a number"};
}

bool loadCalibration(const ToolSettings& settings, MeasurementStore& store)
{
    if (!settings.kDist.number || !settings.kRashod.number)
        return false;
    // Rounded straight from the text to single precision, as the dashboard's load does.
    store.metresPerPulse.store(textToFloat(settings.kDist.text, currentRegionalSettings().decimalSeparator));
    store.litresPerSecond.store(*settings.kRashod.number);
    return true;
}

std::string settingsNumber(double value)
{
    return formatGeneral(value, 15);
}
