// varnokctl, the service tool: status, live figures, recording of the two lines, fill-ups,
// calibration and making a drive root. It works on the drive root the dashboard uses
// ($VARNOK_ROOT, else $XDG_DATA_HOME/varnok, else ~/.local/share/varnok) and writes nothing there
// unless a command is asked to.
//
// Exit status: 0 done, 1 refused or failed, 2 the command line is wrong (nothing touched then).
//
// Threads: main thread; `watch` and `record` run a monitor thread beside it.
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "service/service_common.h"

#ifndef VARNOK_VERSION
// The fallback for a build that defines no VARNOK_VERSION: the version options then print
// "varnokctl (varnok) unknown".
#define VARNOK_VERSION "unknown"
#endif

namespace {

// Goes to stdout when help is asked for, and to stderr with status 2 when there is no command word
// at all. It is written by hand apart from kCommands, so a command or option changed in the table
// has to be changed here as well.
const char* const kUsage =
    "usage: varnokctl COMMAND [ARGUMENTS]\n"
    "       varnokctl COMMAND --help\n"
    "       varnokctl --version\n"
    "\n"
    "  status [--json]                 settings, port and totals as key=value lines;\n"
    "                                  exit status 0 when the port opens\n"
    "  watch [SECONDS]                 the dashboard's figures once a second (Ctrl+C ends)\n"
    "  record FILE [SECONDS] [--force] record the two lines of the configured port (or the\n"
    "                                  simulator) until Ctrl+C or SECONDS; play back with\n"
    "                                  port=replay:FILE\n"
    "  salvage CUT_FILE NEW_FILE       copy the whole records of a recording cut short (a\n"
    "                                  crash, a power cut) into a complete one\n"
    "  fillup LITRES [--partial] [--price P] [--odometer KM] [--again]\n"
    "                                  log a fill-up with the saved totals in trips.csv\n"
    "  calibrate distance KM [--write] [--force]\n"
    "  calibrate distance --mark       start a measured distance here\n"
    "  calibrate fuel [--write] [--force]\n"
    "                                  new k_dist / k_rashod; written only with --write\n"
    "  report [--from DATE] [--to DATE] [--png FILE] [--csv FILE] [--json]\n"
    "                                  fuel per tank by the pump and by the board; a chart,\n"
    "                                  the fill-ups for fuel-log apps\n"
    "  init-root [DIR] [--from TEMPLATE_DIR] [--force]\n"
    "                                  make a drive root with numbers in this locale's separator\n"
    "  help [COMMAND]                  this text, or what COMMAND --help prints\n"
    "\n"
    "The drive root is $VARNOK_ROOT, else $XDG_DATA_HOME/varnok, else ~/.local/share/varnok.\n"
    "Exit status: 0 done, 1 refused or failed, 2 a usage error. See varnokctl(1).\n";

// helpText puts these under each command's own help. The option tables in kCommands leave them
// out; main learns of them from the parsed line's `help` and `version`.
const char* const kCommonOptions =
    "  -h, --help       this help\n"
    "  -V, --version    the version\n";

// Declared ahead because kCommands holds its address, while its body needs findCommand, which
// walks kCommands.
int runHelp(const CommandLine& args);

// One row of the dispatch table: main picks the row by `name`, parses the words after it by
// `options`, checks how many arguments are left and only then calls `run`, whose result becomes
// the exit status.
struct Command {
    const char* name;
    int (*run)(const CommandLine&);
    // The last form needs its '\n' too: usageLines cuts at it, and without one its `start` would
    // wrap round to 0 and the loop would not end.
    const char* usage;  // one line per form, each "varnokctl ..."
    // Must end in '\n'. An options block is set off by an empty line and indented by two spaces,
    // which is how helpText recognises it.
    const char* help;   // what it does, its arguments and options
    // Names without the dashes; the second member is the value's placeholder as the usage shows
    // it, nullptr for a plain flag.
    std::vector<OptionRule> options;
    // Both bounds are inclusive and count the positional words after the command's name, not the
    // options.
    std::size_t minArguments, maxArguments;
};

// Names must be unique, since the first match wins. The argument bounds span all forms of a
// command: calibrate takes 1 ("fuel", or "distance" with --mark) to 2 ("distance KM"), so the
// count alone does not tell its forms apart.
const Command kCommands[] = {
    {"status", runStatus, "varnokctl status [--json]\n",
     "Settings, port, modem lines and totals as key=value lines, and whether the totals are the\n"
     "saved ones or those on a running dashboard's screen (it is asked to save first).\n"
     "Exit status 0 when the port opens, 1 when it does not.\n\n"
     "  --json           one JSON object instead, for scripts\n",
     {{"json", nullptr}}, 0, 0},
    {"watch", runWatch, "varnokctl watch [SECONDS]\n",
     "The live figures once a second in the dashboard's texts, on stdout, for SECONDS or until\n"
     "Ctrl+C; then the totals a dashboard's exit would save. Notes go to stderr. Writes nothing.\n",
     {}, 0, 1},
    {"record", runRecord, "varnokctl record FILE [SECONDS] [--force]\n",
     "Records the two lines of the configured port (or the simulator) into FILE until Ctrl+C,\n"
     "a hang-up or SECONDS; then prints the totals counted. Play back with port=replay:FILE.\n"
     "An existing FILE is replaced only with --force; never the recording the port replays,\n"
     "nor a file of the drive root that is no recording.\n\n"
     "  --force          replace an existing recording\n",
     {{"force", nullptr}}, 1, 2},
    {"salvage", runSalvage, "varnokctl salvage CUT_FILE NEW_FILE\n",
     "Copies the whole records of a recording cut short (a crash, a power cut) into NEW_FILE,\n"
     "a complete recording; CUT_FILE stays as it is and NEW_FILE must not exist.\n",
     {}, 2, 2},
    {"fillup", runFillUp, "varnokctl fillup LITRES [--partial] [--price P] [--odometer KM] [--again]\n",
     "Logs a fill-up in trips.csv with the totals of the settings file (a running dashboard is\n"
     "asked to save them first), and says in words what it logged. The same fill-up as the last,\n"
     "logged less than a minute before, is taken for one entered twice and refused. Numbers take a\n"
     "point or a comma.\n\n"
     "  LITRES           the litres pumped, more than 0 and at most 300\n"
     "  --partial        the tank was not filled to full\n"
     "  --price P        the price per litre\n"
     "  --odometer KM    the car's odometer reading (once is enough)\n"
     "  --again          log it even though the same fill-up (litres, full or partial) was\n"
     "                   logged less than a minute ago\n",
     {{"partial", nullptr}, {"price", "P"}, {"odometer", "KM"}, {"again", nullptr}}, 1, 1},
    {"calibrate", runCalibrate,
     "varnokctl calibrate distance KM [--write] [--force]\n"
     "varnokctl calibrate distance --mark\n"
     "varnokctl calibrate fuel [--write] [--force]\n",
     "A new k_dist from KM driven since the last --mark (or reset), or a new k_rashod from the\n"
     "litres of the last tank (two fill-ups to full) over its injector time.\n\n"
     "  --mark           start a measured distance here\n"
     "  --write          put the new value into the settings file\n"
     "  --force          take a change beyond x0.5 to x2, or an old value that is no number\n",
     {{"write", nullptr}, {"force", nullptr}, {"mark", nullptr}}, 1, 2},
    {"report", runReport, "varnokctl report [--from DATE] [--to DATE] [--png FILE] [--csv FILE] [--json]\n",
     "Fuel of each tank by the pump and by the board, as a table; tanks are chosen by the date\n"
     "of the fill-up that ended them.\n\n"
     "  --from DATE      from this date (YYYY-MM-DD) on\n"
     "  --to DATE        up to this date, included\n"
     "  --png FILE       also draw the tanks as a chart\n"
     "  --csv FILE       also write the fill-ups for fuel-log apps\n"
     "                   (FILE is replaced whole; never a file of the drive root)\n"
     "  --json           the table's rows as one JSON object instead of the table\n",
     {{"from", "DATE"}, {"to", "DATE"}, {"png", "FILE"}, {"csv", "FILE"}, {"json", nullptr}}, 0, 0},
    {"init-root", runInitRoot, "varnokctl init-root [DIR] [--from TEMPLATE_DIR] [--force]\n",
     "Makes a drive root in DIR (default: the dashboard's) from the template\n"
     "(/usr/share/varnok/drive-root), with the numbers of VARNOK.ini in this locale's separator;\n"
     "an existing root keeps its values and has its numbers rewritten.\n\n"
     "  --from TEMPLATE_DIR  the template folder\n"
     "  --force          replace the root's settings and files with the template's\n",
     {{"from", "TEMPLATE_DIR"}, {"force", nullptr}}, 0, 1},
    {"help", runHelp, "varnokctl help [COMMAND]\n",
     "The tool's usage, as varnokctl --help prints it, or COMMAND's help, as varnokctl COMMAND --help\n"
     "prints it.\n",
     {}, 0, 1},
};

// The candidates for didYouMean, taken from the table so that a new row is suggested without
// further work.
std::vector<std::string> commandNames()
{
    std::vector<std::string> names;
    for (const Command& command : kCommands)
        names.emplace_back(command.name);
    return names;
}

// Exact, case-sensitive match; nullptr for an unknown name. The pointer leads into the static
// table, so it stays good for the whole run.
const Command* findCommand(const std::string& name)
{
    for (const Command& command : kCommands) {
        if (name == command.name)
            return &command;
    }
    return nullptr;
}

// "usage: " before the first form, the further forms lined up under it.
std::string usageLines(const Command& command)
{
    std::string text;
    const std::string forms = command.usage;
    // With "a\nb\n": start 0 and end 1 give "usage: a\n", start 2 and end 3 give the indented
    // "b\n", then start is 4, the size, and the loop ends. The + 1 keeps each newline in its
    // piece.
    for (std::size_t start = 0; start < forms.size();) {
        const std::size_t end = forms.find('\n', start);
        text += (start == 0 ? "usage: " : "       ") + forms.substr(start, end - start + 1);
        start = end + 1;
    }
    return text;
}

std::string helpText(const Command& command)
{
    std::string help = command.help;
    // The options block, when there is one, goes on with the two every command takes.
    const bool listsOptions = help.find("\n\n  ") != std::string::npos;
    // `status` lists --json, so -h and -V follow it directly; `watch` has no such block, and the
    // extra newline puts an empty line between its text and these two.
    return usageLines(command) + "\n" + help + (listsOptions ? "" : "\n") + kCommonOptions;
}

// Prints only this command's forms, not the whole usage. It does not end the process: the caller
// has to return the 2 it gives back.
int usageError(const Command& command, const std::string& message)
{
    std::fprintf(stderr, "varnokctl %s: %s\n%sTry 'varnokctl %s --help' for more.\n", command.name, message.c_str(),
                 usageLines(command).c_str(), command.name);
    return 2;
}

// Prints to stdout, since the text was asked for: `help fillup` gives the same text as `fillup
// --help`, both through helpText.
int runHelp(const CommandLine& args)
{
    if (args.positional.empty()) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    const std::string& name = args.positional[0];
    const Command* command = findCommand(name);
    // main catches this while it is on the "help" row, so the message begins "varnokctl help:" and
    // the exit status is 2.
    if (!command)
        throw UsageError{"unknown command '" + name + "'" + didYouMean(name, commandNames())};
    std::fputs(helpText(*command).c_str(), stdout);
    return 0;
}

// A first word that is no command: what was wrong, in one line, and where the help is. The whole
// usage would bury the one line that matters (and a typo is the likeliest cause: the near name).
int unknownFirstWord(const std::string& word)
{
    // The order of the tests matters: "-x" is taken as a short option, while a lone "-" and words
    // such as "--hlep=1" fall through to the long-option branch. That one is cut before the '=',
    // so "--hlep" is what gets reported and compared; without an '=' find gives npos and the word
    // stays whole.
    std::string what;
    // Reached by an empty argument (varnokctl ""), for which argc is 2, so main does not answer
    // with the usage.
    if (word.empty())
        what = "unknown command ''";
    else if (word.size() > 1 && word[0] == '-' && word[1] != '-')
        what = "unknown option " + word;  // a short option: no guess from one letter
    else if (word[0] == '-')
        what = "unknown option " + word.substr(0, word.find('=')) +
               didYouMean(word.substr(0, word.find('=')), {"--help", "--version"});
    else
        what = "unknown command '" + word + "'" + didYouMean(word, commandNames());
    std::fprintf(stderr, "varnokctl: %s\nTry 'varnokctl --help' for more.\n", what.c_str());
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    // argv[1] is read only when there is one; the empty string otherwise is not looked at, as main
    // returns just below.
    const std::string first = argc < 2 ? std::string() : argv[1];
    if (argc < 2) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    // The long forms may be shortened, as every command's options may.
    const auto longOption = [&first](const char* name) {
        // The word without its dashes must be the beginning of the name: "--he" fits "help",
        // "--helpx" does not. The size test keeps out a bare "--", whose empty rest would be the
        // beginning of every name.
        return first.size() > 2 && first.rfind("--", 0) == 0 && std::string(name).rfind(first.substr(2), 0) == 0;
    };
    if (first == "-h" || longOption("help")) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (first == "-V" || longOption("version")) {
        std::printf("varnokctl (varnok) %s\n", VARNOK_VERSION);
        return 0;
    }
    for (const Command& command : kCommands) {
        if (first != command.name)
            continue;
        try {
            // Skips the program's name and the command; argc is at least 2 here, so the range is
            // valid and merely empty when nothing follows.
            const CommandLine line = parseCommandLine(Arguments(argv + 2, argv + argc), command.options);
            // Help and version come before the argument count, so that `fillup --help` works
            // without LITRES.
            if (line.help) {
                std::fputs(helpText(command).c_str(), stdout);
                return 0;
            }
            if (line.version) {
                std::printf("varnokctl (varnok) %s\n", VARNOK_VERSION);
                return 0;
            }
            // Checked before `run`, so a command may rely on having at least minArguments:
            // runInitRoot, with a minimum of 0, still has to test for an empty list.
            if (line.positional.size() < command.minArguments || line.positional.size() > command.maxArguments)
                return usageError(command, line.positional.size() < command.minArguments ? "too few arguments"
                                                                                         : "too many arguments");
            return command.run(line);
        } catch (const UsageError& error) {
            // Takes errors of the parser and those a command throws while it runs, as runHelp does
            // for an unknown name; both end with status 2.
            return usageError(command, error.message);
        } catch (const ToolError& error) {
            // The command line was well formed but the work was refused or failed: status 1 and no
            // usage lines.
            std::fprintf(stderr, "varnokctl %s: %s\n", command.name, error.message.c_str());
            return 1;
        } catch (const std::exception& error) {
            // The rest of the standard exceptions, such as a filesystem_error from the directory
            // walk in runInitRoot, end in a message and status 1 instead of std::terminate.
            std::fprintf(stderr, "varnokctl %s: %s\n", command.name, error.what());
            return 1;
        }
    }
    // Reached only when no row matched: a matching row returns from the try block or from one of
    // its handlers.
    return unknownFirstWord(first);
}
