#include "service/service_common.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <getopt.h>

#include "acquisition/measurement_store.h"
#include "platform/drive_root.h"
#include "platform/exceptions.h"
#include "settings/settings_batch.h"
#include "settings/settings_file.h"
#include "text/number_format.h"
#include "text/number_text.h"
#include "text/utf8.h"

namespace {

// A value written under a locale with the other separator reads as no number here, as the
// dashboard would read it: say so, and how to rewrite the root, rather than leave a bare "not valid".
std::string separatorHint(const std::string& text)
{
    const std::string& here = currentRegionalSettings().decimalSeparator;
    for (const std::string other : {".", ","}) {
        if (other == here || text.find(other) == std::string::npos)
            continue;
        try {
            textToDouble(text, other);
        } catch (const EConvertError&) {
            continue;
        }
        return "; it is written with '" + other + "' but this locale (" + localeName() + ") writes '" + here +
               "': run 'varnokctl init-root' under this locale to rewrite the drive root's numbers";
    }
    return "";
}

SettingValue decimalValue(const SettingsBatch& batch, const char* section, const char* key, const char* fallback)
{
    return settingValueOf(batch.readString(section, key, fallback), false);
}

SettingValue integerValue(const SettingsBatch& batch, const char* section, const char* key, const char* fallback)
{
    return settingValueOf(batch.readString(section, key, fallback), true);
}

}  // namespace

SettingValue settingValueOf(const std::string& text, bool integer)
{
    SettingValue value;
    value.text = text;
    try {
        value.number = integer ? textToInt32(value.text) : textToDouble(value.text, currentRegionalSettings().decimalSeparator);
    } catch (const EConvertError& error) {
        value.error = error.message() + (integer ? std::string() : separatorHint(value.text));
    }
    return value;
}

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
    throw UsageError{what + ": '" + text + "' is not a number"};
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

namespace {

// Letters inserted, removed or changed, and two neighbours swapped, each one step (the optimal
// string alignment distance): the slips of a hand on a keyboard.
std::size_t slips(const std::string& a, const std::string& b)
{
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i)
        d[i][0] = i;
    for (std::size_t j = 0; j <= b.size(); ++j)
        d[0][j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t changed = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + changed});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    }
    return d[a.size()][b.size()];
}

std::string lowerCase(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

}  // namespace

std::string didYouMean(const std::string& typed, const std::vector<std::string>& known)
{
    // Compared without the dashes of an option, and whatever the case: "--JSN" is near "--json".
    const auto bare = [](const std::string& word) {
        const std::size_t letters = word.find_first_not_of('-');
        return lowerCase(letters == std::string::npos ? std::string() : word.substr(letters));
    };
    const std::string word = bare(typed);
    std::vector<std::string> near;
    if (word.size() >= 2) {
        for (const std::string& name : known) {
            if (bare(name).rfind(word, 0) == 0)
                near.push_back(name);
        }
    }
    if (near.empty() && !word.empty()) {
        std::size_t best = word.size() <= 4 ? 1 : 2;
        for (const std::string& name : known) {
            const std::size_t distance = slips(word, bare(name));
            if (distance > best)
                continue;
            if (distance < best)
                near.clear();
            best = distance;
            near.push_back(name);
        }
    }
    if (near.empty())
        return "";
    std::string text = "; did you mean ";
    for (std::size_t i = 0; i < near.size(); ++i)
        text += (i == 0 ? "" : i + 1 == near.size() ? " or " : ", ") + ("'" + near[i] + "'");
    return text + "?";
}

std::optional<std::string> CommandLine::value(const std::string& option) const
{
    const auto found = values.find(option);
    if (found == values.end())
        return std::nullopt;
    return found->second;
}

CommandLine parseCommandLine(const Arguments& args, const std::vector<OptionRule>& options)
{
    // getopt_long: the C library's own reading of GNU options, so --opt=value, abbreviations and
    // "--" behave as in every other command of the system. It wants a mutable argv.
    //
    // A negative number is an argument (refused then by its bound), not the option "-3": such words
    // get a leading unit separator, which no option starts with, and lose it again below.
    constexpr char kHidden = '\x1f';
    const auto negativeNumber = [](const std::string& word) {
        const std::size_t digit = word.size() > 1 && (word[1] == '.' || word[1] == ',') ? 2 : 1;
        return word.size() > digit && word[0] == '-' && std::isdigit(static_cast<unsigned char>(word[digit]));
    };
    std::vector<std::string> words;
    words.emplace_back("varnokctl");
    bool optionsEnded = false;
    for (const std::string& arg : args) {
        words.push_back(!optionsEnded && negativeNumber(arg) ? kHidden + arg : arg);
        optionsEnded = optionsEnded || arg == "--";
    }
    const auto typed = [&](const char* word) { return std::string(word[0] == kHidden ? word + 1 : word); };
    std::vector<char*> argv;
    for (std::string& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);

    std::vector<option> longOptions;
    for (std::size_t i = 0; i < options.size(); ++i)
        longOptions.push_back({options[i].name, options[i].valueName ? required_argument : no_argument, nullptr,
                               static_cast<int>(1000 + i)});
    longOptions.push_back({"help", no_argument, nullptr, 'h'});
    longOptions.push_back({"version", no_argument, nullptr, 'V'});
    longOptions.push_back({nullptr, 0, nullptr, 0});

    CommandLine line;
    const int argc = static_cast<int>(argv.size()) - 1;
    opterr = 0;  // the messages are ours
    optind = 0;  // a full restart of the parser's state
    for (;;) {
        // "-" first: words that are no option come back in order (code 1); ":" a missing value
        // comes back as ':'.
        const int code = getopt_long(argc, argv.data(), "-:hV", longOptions.data(), nullptr);
        if (code == -1)
            break;
        const std::string word = argv[optind - 1] ? argv[optind - 1] : "";
        if (code == 1) {
            line.positional.push_back(typed(optarg));
        } else if (code == 'h') {
            line.help = true;
            return line;
        } else if (code == 'V') {
            line.version = true;
            return line;
        } else if (code == ':') {
            if (optopt >= 1000) {
                const OptionRule& option = options[static_cast<std::size_t>(optopt - 1000)];
                throw UsageError{std::string("option --") + option.name + " needs a value (" + option.valueName + ")"};
            }
            throw UsageError{"option " + word + " needs a value"};
        } else if (code == '?') {
            if (word.rfind("--", 0) == 0 && word.find('=') != std::string::npos && optopt >= 1000)
                throw UsageError{std::string("option --") + options[static_cast<std::size_t>(optopt - 1000)].name +
                                 " takes no value"};
            if (word.rfind("--", 0) == 0 || optopt == 0) {
                const std::string name = word.substr(0, word.find('='));
                std::string matches;
                for (const option& o : longOptions) {
                    if (o.name && name.size() > 2 && std::string(o.name).rfind(name.substr(2), 0) == 0)
                        matches += (matches.empty() ? "--" : ", --") + std::string(o.name);
                }
                if (matches.find(',') != std::string::npos)
                    throw UsageError{"option " + name + " is ambiguous: " + matches};
                std::vector<std::string> known;
                for (const option& o : longOptions) {
                    if (o.name)
                        known.push_back(std::string("--") + o.name);
                }
                throw UsageError{"unknown option " + name + didYouMean(name, known)};
            }
            throw UsageError{std::string("unknown option -") + static_cast<char>(optopt)};
        } else if (code >= 1000) {
            const OptionRule& option = options[static_cast<std::size_t>(code - 1000)];
            if (option.valueName)
                line.values[option.name] = typed(optarg);
            else
                line.flags.insert(option.name);
        }
    }
    for (int i = optind; i < argc; ++i)
        line.positional.push_back(typed(argv[i]));
    return line;
}

std::string localeName()
{
    for (const char* variable : {"LC_ALL", "LC_NUMERIC", "LANG"}) {
        const char* value = std::getenv(variable);
        if (value && *value)
            return value;
    }
    return "C";
}

std::string jsonString(const std::string& text)
{
    // The bytes quoted come from files and ports, not all of them UTF-8 (a settings value in the
    // code page, a foreign log's first line cut for a message): a JSON reader refuses the whole
    // object for one such byte, so each becomes U+FFFD and the rest stays readable.
    std::string out = "\"";
    const auto escape = [&out](unsigned int code) {
        char escaped[8];
        std::snprintf(escaped, sizeof escaped, "\\u%04x", code);
        out += escaped;
    };
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            if (const std::size_t length = utf8Sequence(text, i)) {
                out.append(text, i, length);
                i += length;
            } else if (isC1Control(text, i)) {
                escape(static_cast<unsigned char>(text[i + 1]));  // U+0080..U+009F, kept but harmless
                i += 2;
            } else {
                out += "\xEF\xBF\xBD";
                ++i;
            }
            continue;
        }
        ++i;
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (c < 0x20)
                escape(c);
            else
                out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string jsonNumber(std::optional<double> value)
{
    if (!value || !std::isfinite(*value))
        return "null";
    return formatGeneral(*value, 15, RegionalSettings());
}
