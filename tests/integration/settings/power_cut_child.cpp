// Saves the totals in a loop until it is killed: each round opens a batch, writes the four totals
// (all equal to the round number, one more than the file held before) and releases. After its
// first save it writes one byte to stdout so the killer knows saving is under way.
#include "settings/settings.h"

#include <cstdio>
#include <unistd.h>

namespace {

class NoDialogs : public Dialogs {
public:
    void showMessage(const std::string& text, const std::string&, MessageIcon) override
    {
        std::fprintf(stderr, "%s\n", text.c_str());
    }
};

class ExitProcess : public ProcessEnd {
public:
    [[noreturn]] void endProcess() override { ::_exit(3); }
};

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2)
        return 2;
    const std::string path = argv[1];
    NoDialogs dialogs;
    ExitProcess processEnd;
    MeasurementStore store;
    RegionalSettings regional;
    LoadSettings(store, path, dialogs, processEnd, regional);
    bool toldReady = false;

    for (int32_t round = store.speedPulseTotal.load() + 1;; ++round) {
        store.fuelLitres.store(static_cast<float>(round));
        store.distanceMetres.store(static_cast<float>(round));
        store.injectorSecondsTotal.store(static_cast<double>(round));
        store.speedPulseTotal.store(round);
        SettingsBatch batch = guardedOpen(path, dialogs, processEnd);
        SaveTotals(batch, store, regional);
        batch.release();
        if (!toldReady) {
            toldReady = true;
            const char ready = 'r';
            if (::write(STDOUT_FILENO, &ready, 1) != 1)
                return 4;
        }
    }
}
