// varnokctl fillup and calibrate: fill-ups go into the trip log with the totals of the settings
// file, and the two calibration constants are worked out from the log and the file. Nothing is
// written to the settings file unless --write is given, and then only the one constant's value.
//
// The totals are those the settings file holds, i.e. those of the dashboard's last save (its exit
// picture, or a parked save where that is switched on): log a fill-up after the dashboard saved.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/drive_root.h"
#include "platform/exceptions.h"
#include "service/service_common.h"
#include "service/tanks.h"
#include "settings/save_request.h"
#include "settings/settings_batch.h"
#include "settings/trip_log.h"
#include "text/figure_text.h"
#include "text/number_format.h"
#include "text/utf8.h"

namespace {

// A new constant may differ from the old by this factor at most unless --force: beyond it the
// measurement is more likely wrong (a forgotten partial fill, the wrong trip) than the constant.
constexpr double kSaneFactorLow = 0.5;
constexpr double kSaneFactorHigh = 2.0;
// The litres, seconds and constants come as decimal texts of at most fifteen digits, and the
// division that makes the ratio rounds: 49.1 l over 1000 s against 0.02455 is exactly twice, yet
// divides to 2.0000000000000004. A ratio within a billionth of a bound is that bound.
constexpr double kRatioTolerance = 1e-9;

constexpr double kMaxFillUpLitres = 300;

// The same fill-up logged again within this time is taken for the same one entered twice (a
// repeated command, a second terminal), not a second fill: refused unless --again. A minute covers
// a retyped or recalled command; two fills of one size further apart are the driver's to tell.
constexpr std::time_t kRepeatedFillUpSeconds = 60;

bool beyondSaneFactor(double ratio)
{
    return ratio < kSaneFactorLow * (1 - kRatioTolerance) || ratio > kSaneFactorHigh * (1 + kRatioTolerance);
}

struct Options {
    std::vector<std::string> positional;
    bool write = false;
    bool force = false;
    bool partial = false;
    bool mark = false;
    bool again = false;
    std::optional<std::string> price;
    std::optional<std::string> odometer;
};

// The words after the command (and after calibrate's distance|fuel); main has refused options
// the command does not take.
Options parseOptions(const CommandLine& args, std::size_t skip)
{
    Options options;
    options.positional.assign(args.positional.begin() + static_cast<std::ptrdiff_t>(skip), args.positional.end());
    options.write = args.has("write");
    options.force = args.has("force");
    options.partial = args.has("partial");
    options.mark = args.has("mark");
    options.again = args.has("again");
    options.price = args.value("price");
    options.odometer = args.value("odometer");
    return options;
}

// The settings with the totals the dashboard shows now: a dashboard running on this drive root is
// asked to save them first (its unattended save) and waited for; one that does not save makes the
// command refuse, since the file's totals would be those of its last save.
constexpr int kSaveRequestTimeoutMs = 5000;

ToolSettings settingsWithCurrentTotals()
{
    const SaveRequestOutcome outcome = requestSave(driveRoot(), kSaveRequestTimeoutMs);
    switch (outcome.kind) {
    case SaveRequestOutcome::Kind::NoDashboard:
        break;
    case SaveRequestOutcome::Kind::Saved:
        std::fprintf(stderr, "varnokctl: the running dashboard saved its totals first\n");
        break;
    case SaveRequestOutcome::Kind::NotSaved:
    case SaveRequestOutcome::Kind::NoAnswer:
        throw ToolError{"a dashboard runs on this drive root and did not save its totals (" + outcome.text +
                        "): the settings file holds those of its last save, not the ones on its screen; "
                        "try again, or leave it through the exit picture first"};
    case SaveRequestOutcome::Kind::NotTrusted:
        throw ToolError{outcome.text + ": its answer is not taken, and a dashboard may run with totals newer than "
                        "the file's; end that process, or run the tool as the dashboard's user"};
    }
    return readToolSettings();
}

// A dashboard running on this drive root goes on with the constants it loaded until it is told:
// it takes the new ones from the file at once, its distance the pulse total times the new k_dist.
// One that does not is said on stderr with what to do; the file holds the new constant either way.
void tellRunningDashboard()
{
    const SaveRequestOutcome outcome =
        requestDashboard(driveRoot(), DashboardRequest::Calibration, kSaveRequestTimeoutMs);
    switch (outcome.kind) {
    case SaveRequestOutcome::Kind::NoDashboard:
        return;
    case SaveRequestOutcome::Kind::Saved:
        std::printf("the running dashboard took it: %s\n", outcome.text.c_str());
        return;
    case SaveRequestOutcome::Kind::NotSaved:
    case SaveRequestOutcome::Kind::NoAnswer:
    case SaveRequestOutcome::Kind::NotTrusted:
        break;
    }
    std::fprintf(stderr,
                 "varnokctl: the running dashboard did not take the new constant (%s): it counts with the old one "
                 "until it is started again (leave it through the exit picture, or restart its service)\n",
                 outcome.text.c_str());
}

TripLogRow rowWithTotals(const ToolSettings& settings, const char* event)
{
    TripLogRow row;
    row.time = tripLogTimeNow();
    row.event = event;
    row.dist = required(settings.dist, "dist");
    row.rashod = required(settings.rashod, "rashod");
    row.tim = required(settings.tim, "tim");
    row.impulsSpeed = static_cast<int64_t>(required(settings.impulsSpeed, "impuls_speed"));
    // A constant that does not convert (a root written under another locale) would log 0 and
    // spoil every later report and calibration from this row.
    row.kDist = required(settings.kDist, "k_dist");
    row.kRashod = required(settings.kRashod, "k_rashod");
    return row;
}

// Thrown under the trip log's lock when the log holds a reset the totals just read may predate.
struct ResetMeanwhile {};

std::size_t resetRows(const std::vector<std::string>& events)
{
    return static_cast<std::size_t>(std::count_if(events.begin(), events.end(), isResetEvent));
}

// Logs a row of `event` with the totals the dashboard shows now, `complete` adding what is the
// row's own (the litres) or refusing it (a ToolError, the log left as it was), and returns it as
// logged.
//
// The totals are read while the log's lock is held, so no row another writer logged before this
// one is newer than them. That alone does not do: the dashboard's reset logs the totals it clears
// and saves nothing, so the file holds the totals from before a reset logged after the dashboard
// saved for us, and a row of them below the reset's would cut the tanks on both sides. A reset
// that came into the log since this asked for the save therefore sends it back to ask again, with
// the lock let go: the dashboard's own rows take that lock.
TripLogRow appendWithCurrentTotals(const char* event, const std::function<void(TripLogRow&)>& complete = {})
{
    constexpr int kAttempts = 3;
    const std::string path = driveRootFile(kTripLogName);
    for (int attempt = 1;; ++attempt) {
        std::size_t resetsBefore = 0;
        try {
            resetsBefore = resetRows(readTripLogEvents(path));
        } catch (const std::exception& error) {
            throw ToolError{std::string("trip log not written: ") + error.what()};
        }
        // A value that does not convert is refused here, before the log is touched.
        rowWithTotals(settingsWithCurrentTotals(), event);
        TripLogRow logged;
        try {
            appendTripLog(path, [&](const std::vector<std::string>& events) {
                if (resetRows(events) != resetsBefore)
                    throw ResetMeanwhile{};
                logged = rowWithTotals(readToolSettings(), event);
                if (complete)
                    complete(logged);
                return logged;
            });
        } catch (const ResetMeanwhile&) {
            if (attempt == kAttempts)
                throw ToolError{"resets kept coming into " + path + " while this waited for it; try again"};
            std::fprintf(stderr, "varnokctl: a reset was logged while this waited for the trip log; the totals "
                                 "read were from before it, so the dashboard is asked again\n");
            continue;
        } catch (const std::exception& error) {
            throw ToolError{std::string("trip log not written: ") + error.what()};
        }
        return logged;
    }
}

std::vector<TripLogRow> tripLog(std::vector<TornTripLogLine>* torn = nullptr)
{
    try {
        return readTripLog(driveRootFile(kTripLogName), torn);
    } catch (const std::exception& error) {
        throw ToolError{error.what()};
    }
}

// Prints old, new and the change; refuses an insane change without --force; writes with --write.
int conclude(const char* key, const SettingValue& old, double fresh, const Options& options,
             const std::string& basis)
{
    if (!std::isfinite(fresh) || fresh <= 0)
        throw ToolError{std::string("the new ") + key + " would be " + settingsNumber(fresh)};
    const std::string freshText = settingsNumber(fresh);
    std::printf("%s\n", basis.c_str());
    if (old.number && *old.number > 0) {
        const double ratio = fresh / *old.number;
        const double percent = (ratio - 1) * 100;
        std::printf("%s: old %s, new %s, change %s%s %%\n", key, old.text.c_str(), freshText.c_str(),
                    percent < 0 ? "-" : "+", formatFixed(std::fabs(percent), 18, 1).c_str());
        if (beyondSaneFactor(ratio) && !options.force)
            throw ToolError{std::string("a change by a factor of ") + formatFixed(ratio, 18, 2) +
                            " is beyond x0.5 to x2: check the measurement, or give --force"};
    } else {
        std::printf("%s: old %s (%s), new %s\n", key, old.text.c_str(),
                    old.number ? "not positive" : old.error.c_str(), freshText.c_str());
        if (!options.force)
            throw ToolError{std::string("the old ") + key + " is no usable value to compare with: give --force"};
    }
    if (!options.write) {
        std::printf("not written (give --write to put it into the settings file)\n");
        return 0;
    }
    try {
        SettingsBatch batch(settingsPath());
        batch.writeString("const", key, freshText);
        batch.release();
    } catch (const EIniFileException& error) {
        throw ToolError{withReasons(error)};
    }
    std::printf("written: %s=%s in %s\n", key, freshText.c_str(), settingsPath().c_str());
    tellRunningDashboard();
    return 0;
}

int calibrateDistance(const Options& options)
{
    // The command line is checked before the dashboard is asked to save.
    if (options.mark && !options.positional.empty())
        throw UsageError{"--mark takes no KM"};
    if (!options.mark && options.positional.size() != 1)
        throw UsageError{"calibrate distance needs KM, or --mark"};
    const double km = options.mark ? 0 : parseUserNumber(options.positional[0], "KM");
    if (!options.mark && !(km > 0))
        throw UsageError{"the true distance must be more than 0 km"};
    if (options.mark) {
        const TripLogRow mark = appendWithCurrentTotals(TripEvent::Mark);
        std::printf("mark set at %lld pulses in %s: drive the measured distance, let the dashboard save, then "
                    "run: varnokctl calibrate distance KM\n",
                    static_cast<long long>(mark.impulsSpeed), driveRootFile(kTripLogName).c_str());
        return 0;
    }
    const ToolSettings settings = settingsWithCurrentTotals();
    const auto total = static_cast<int64_t>(required(settings.impulsSpeed, "impuls_speed"));

    // From the latest mark when no reset came after it, otherwise from the last reset.
    int64_t from = 0;
    std::string since = "since the last reset";
    // A single reset of the pulses after that start cuts the distance driven since it.
    const TripLogRow* cut = nullptr;
    const std::vector<TripLogRow> rows = tripLog();
    for (const TripLogRow& row : rows) {
        if (row.event == TripEvent::Mark) {
            from = row.impulsSpeed;
            since = "since the mark of " + row.time;
            cut = nullptr;
        } else if (row.event == TripEvent::ResetAll) {
            from = 0;
            since = "since the reset of " + row.time;
            cut = nullptr;
        } else if (resetClearsPulses(row.event)) {
            cut = &row;
        }
    }
    if (cut)
        throw ToolError{"the " + cut->event + " of " + cut->time + " (" + std::string(kTripLogName) + " line " +
                        std::to_string(cut->line) + ") cut the pulses " + since +
                        ": set a new mark (varnokctl calibrate distance --mark) and drive the distance again"};
    if (total < from)
        throw ToolError{"the pulse total (" + std::to_string(total) + ") is below the mark's (" +
                        std::to_string(from) + "): the pulses were reset in between; set a new mark"};
    const int64_t pulses = total - from;
    if (pulses == 0)
        throw ToolError{"no speed pulses " + since + " in the settings file (did the dashboard save?)"};
    return conclude("k_dist", settings.kDist, km * 1000.0 / static_cast<double>(pulses), options,
                    std::to_string(pulses) + " pulses " + since + " over " + settingsNumber(km) + " km");
}

int calibrateFuel(const Options& options)
{
    if (!options.positional.empty())
        throw UsageError{"calibrate fuel takes no number"};
    if (options.mark)
        throw UsageError{"--mark belongs to calibrate distance"};
    const ToolSettings settings = readToolSettings();
    std::vector<TornTripLogLine> torn;
    const std::vector<TripLogRow> rows = tripLog(&torn);
    // The last tank: the last two fills to full, and the partial ones between them.
    const std::vector<Tank> tanks = tanksOf(rows, torn);
    if (tanks.empty())
        throw ToolError{"needs two fill-ups to full in the trip log (varnokctl fillup LITRES), found " +
                        std::to_string(std::count_if(rows.begin(), rows.end(), [](const TripLogRow& row) {
                            return row.event == TripEvent::FillUp;
                        }))};
    const Tank& tank = tanks.back();
    const TripLogRow& first = tank.start;
    const TripLogRow& last = tank.end;
    // A reset of the pulses alone leaves the injector time whole: only those that clear it break the interval.
    for (const TripLogRow& row : rows) {
        if (row.line > first.line && row.line < last.line && resetClearsInjectorTime(row.event))
            throw ToolError{"the " + resetName(row.event) + " of " + row.time + " (" + kTripLogName + " line " +
                            std::to_string(row.line) +
                            ") lies between the two fill-ups and breaks the interval; fill up to full twice more"};
    }
    const double litres = tank.pumpLitres;
    const int partials = tank.partialFillUps;
    if (!(litres > 0))
        throw ToolError{"the litres pumped must be more than 0"};
    const double seconds = tank.injectorSeconds();
    if (seconds < 0)
        throw ToolError{"the injector time went back between the two fill-ups (a reset): the interval is broken"};
    if (seconds == 0)
        throw ToolError{"no injector time between the two fill-ups (" + first.time + " and " + last.time + ")"};
    std::string basis = settingsNumber(litres) + " l pumped";
    if (partials > 0)
        basis += " (" + std::to_string(partials) + " partial fill-ups summed in)";
    basis += " over " + settingsNumber(seconds) + " s of injector opening between the fill-ups of " + first.time +
             " and " + last.time;
    // A torn fill-up between them would put two tanks' fuel into one: the technician must know.
    for (const TornTripLogLine& line : tank.torn) {
        std::string text = utf8Prefix(line.text, 60);
        for (char& c : text)
            c = (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? '?' : c;  // no control bytes to the terminal
        basis += "\nwarning: " + std::string(kTripLogName) + " line " + std::to_string(line.line) +
                 " between them was torn by a power cut (\"" + text +
                 "\"); if it was a fill-up, these litres are two tanks'";
    }
    return conclude("k_rashod", settings.kRashod, litres / seconds, options, basis);
}

// Seconds since the epoch of a trip-log time ("2026-12-15T14:03:07+03:00"), or nothing for a text
// that is none.
std::optional<std::time_t> tripLogSeconds(const std::string& text)
{
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, offsetHours = 0, offsetMinutes = 0;
    char sign = 0;
    if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c%2d:%2d", &year, &month, &day, &hour, &minute, &second,
                    &sign, &offsetHours, &offsetMinutes) != 9 ||
        (sign != '+' && sign != '-'))
        return std::nullopt;
    std::tm utc{};
    utc.tm_year = year - 1900;
    utc.tm_mon = month - 1;
    utc.tm_mday = day;
    utc.tm_hour = hour;
    utc.tm_min = minute;
    utc.tm_sec = second;
    const std::time_t offset = (offsetHours * 3600 + offsetMinutes * 60) * (sign == '+' ? 1 : -1);
    return ::timegm(&utc) - offset;
}

// Refuses a fill-up the log's last one repeats: the same litres, the same kind, logged less than
// kRepeatedFillUpSeconds ago. Run under the log's lock, so two commands at once cannot both pass.
// A log that does not read is left to the commands that read it (report, calibrate fuel) to name.
void refuseRepeatedFillUp(const std::string& path, const TripLogRow& row)
{
    std::vector<TripLogRow> rows;
    try {
        rows = readTripLog(path);
    } catch (const std::exception&) {
        return;
    }
    const auto last = std::find_if(rows.rbegin(), rows.rend(), [](const TripLogRow& r) {
        return r.event == TripEvent::FillUp || r.event == TripEvent::PartialFillUp;
    });
    if (last == rows.rend() || last->event != row.event || !last->litres || !row.litres ||
        std::fabs(*last->litres - *row.litres) > 1e-9)
        return;
    const std::optional<std::time_t> then = tripLogSeconds(last->time);
    const std::time_t now = std::time(nullptr);
    if (!then || now < *then || now - *then >= kRepeatedFillUpSeconds)
        return;
    throw ToolError{"the same fill-up (" + settingsNumber(*row.litres) + " l, " +
                    (row.event == TripEvent::FillUp ? "to full" : "partial") + ") was logged " +
                    std::to_string(now - *then) + " s ago (" + kTripLogName + " line " + std::to_string(last->line) +
                    "): not logged twice; if this is another fill-up, give --again"};
}

// The row logged, in words: what was pumped, and the board's totals it was logged with, in the
// dashboard's own texts.
std::string fillUpWords(const TripLogRow& row, const std::string& path)
{
    std::string text = row.event == TripEvent::FillUp ? "logged a fill-up to full of " : "logged a partial fill-up of ";
    text += settingsNumber(row.litres.value_or(0)) + " l";
    if (row.price)
        text += " at " + formatFixed(*row.price, 18, 2) + " a litre";
    if (row.odometer)
        text += ", odometer " + settingsNumber(*row.odometer) + " km";
    text += ", with the board's totals " + distanceText(static_cast<float>(row.dist)) + " km, " +
            fuelText(static_cast<float>(row.rashod)) + " l, " + injectorTotalText(row.tim) + " s of injector time and " +
            std::to_string(row.impulsSpeed) + " pulses, in " + path;
    return text;
}

}  // namespace

int runFillUp(const CommandLine& args)
{
    const Options options = parseOptions(args, 0);
    const double litres = parseUserNumber(options.positional[0], "LITRES");
    if (!(litres > 0))
        throw UsageError{"LITRES must be more than 0"};
    // The largest tanks of cars and vans hold well under this; more is a slip of the keys
    // (99999 for 99.9), and one such row spoils every later report.
    if (litres > kMaxFillUpLitres)
        throw UsageError{"LITRES: " + settingsNumber(litres) + " l is more than a car's tank takes (at most " +
                         settingsNumber(kMaxFillUpLitres) + ")"};
    std::optional<double> price;
    if (options.price) {
        price = parseUserNumber(*options.price, "--price");
        if (!(*price >= 0))
            throw UsageError{"the price must not be negative"};
    }
    std::optional<double> odometer;
    if (options.odometer) {
        odometer = parseUserNumber(*options.odometer, "--odometer");
        if (!(*odometer >= 0))
            throw UsageError{"the odometer must not be negative"};
    }
    const TripLogRow logged =
        appendWithCurrentTotals(options.partial ? TripEvent::PartialFillUp : TripEvent::FillUp, [&](TripLogRow& row) {
            row.litres = litres;
            row.price = price;
            row.odometer = odometer;
            if (!options.again)
                refuseRepeatedFillUp(driveRootFile(kTripLogName), row);
        });
    std::printf("%s\n", fillUpWords(logged, driveRootFile(kTripLogName)).c_str());
    return 0;
}

int runCalibrate(const CommandLine& args)
{
    const Options options = parseOptions(args, 1);
    const std::string& what = args.positional[0];
    if (what == "distance")
        return calibrateDistance(options);
    if (what == "fuel")
        return calibrateFuel(options);
    throw UsageError{"calibrate what? 'distance' or 'fuel', not '" + what + "'" + didYouMean(what, {"distance", "fuel"})};
}
