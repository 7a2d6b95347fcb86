// A process that leaves the monitor thread where the end of the process finds it: suspended
// ("suspended") or resumed and blocked in a wait on a quiet device ("waiting"). It must still end
// with status 0 when main returns. "holding" keeps the suspended thread until stdin closes, for
// tests that look at it from another process.
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "acquisition/measurement_store.h"
#include "acquisition/monitor_thread.h"
#include "acquisition/system_clock.h"
#include "../../unit/acquisition/scripted_line_device.h"

int main(int argc, char** argv)
{
    TMyThread& thread = monitorThread();
    if (argc > 1 && std::strcmp(argv[1], "holding") == 0) {
        char byte;
        while (read(STDIN_FILENO, &byte, 1) > 0) {
        }
        return 0;
    }
    if (argc > 1 && std::strcmp(argv[1], "waiting") == 0) {
        auto port = std::make_shared<LineScript>();
        auto opener = std::make_shared<ScriptedOpener>();
        opener->add("quiet", port);
        SerialLineMonitor monitor(measurementStore(), std::make_shared<SystemClock>(), opener, thread);
        if (!monitor.OpenPort("quiet"))
            return 2;
        // Return only once the thread sits in its wait.
        std::unique_lock lock(port->mutex);
        if (!port->changed.wait_for(lock, std::chrono::seconds(10), [&] { return port->waits > 0; }))
            return 3;
    }
    return 0;
}
