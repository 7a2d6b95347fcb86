// varnokctl, the service tool: status, live figures, recording of the two lines, fill-ups,
// calibration and making a drive root. It works on the drive root the dashboard uses
// ($VARNOK_ROOT, else $XDG_DATA_HOME/varnok, else ~/.local/share/varnok) and writes nothing there
// unless a command is asked to.
//
// Threads: main thread; `watch` and `record` run a monitor thread beside it.
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "service/service_common.h"

namespace {

const char* const kUsage =
    "usage: varnokctl COMMAND [ARGUMENTS]\n"
    "\n"
    "  status                          settings, port and totals as key=value lines;\n"
    "                                  exit status 0 when the port opens\n"
    "  watch [SECONDS]                 the dashboard's figures once a second (Ctrl+C ends)\n"
    "  record FILE [SECONDS]           record the two lines of the configured port (or the\n"
    "                                  simulator) until Ctrl+C or SECONDS; play back with\n"
    "                                  port=replay:FILE\n"
    "  salvage CUT_FILE NEW_FILE       copy the whole records of a recording cut short (a\n"
    "                                  crash, a power cut) into a complete one\n"
    "  fillup LITRES [--partial] [--price P] [--odometer KM]\n"
    "                                  log a fill-up with the saved totals in trips.csv\n"
    "  calibrate distance KM [--write] [--force]\n"
    "  calibrate distance --mark       start a measured distance here\n"
    "  calibrate fuel [--write] [--force]\n"
    "                                  new k_dist / k_rashod; written only with --write\n"
    "  report [--from DATE] [--to DATE] [--png FILE] [--csv FILE]\n"
    "                                  fuel per tank by the pump and by the board; a chart,\n"
    "                                  the fill-ups for fuel-log apps\n"
    "  init-root [DIR] [--from TEMPLATE_DIR] [--force]\n"
    "                                  make a drive root with numbers in this locale's separator\n"
    "\n"
    "The drive root is $VARNOK_ROOT, else $XDG_DATA_HOME/varnok, else ~/.local/share/varnok.\n";

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2 || std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
        std::fputs(kUsage, argc < 2 ? stderr : stdout);
        return argc < 2 ? 2 : 0;
    }
    const std::string command = argv[1];
    const Arguments args(argv + 2, argv + argc);
    using Runner = int (*)(const Arguments&);
    const struct {
        const char* name;
        Runner run;
    } commands[] = {
        {"status", runStatus},     {"watch", runWatch},         {"record", runRecord},
        {"salvage", runSalvage},   {"fillup", runFillUp},       {"calibrate", runCalibrate},
        {"init-root", runInitRoot}, {"report", runReport},
    };
    for (const auto& c : commands) {
        if (command != c.name)
            continue;
        try {
            return c.run(args);
        } catch (const ToolError& error) {
            std::fprintf(stderr, "varnokctl %s: %s\n", c.name, error.message.c_str());
            return 1;
        } catch (const std::exception& error) {
            std::fprintf(stderr, "varnokctl %s: %s\n", c.name, error.what());
            return 1;
        }
    }
    std::fprintf(stderr, "varnokctl: unknown command '%s'\n\n%s", command.c_str(), kUsage);
    return 2;
}
