#include "platform/service_notify.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <systemd/sd-daemon.h>

bool serviceManagerListening()
{
    const char* socket = std::getenv("NOTIFY_SOCKET");
    return socket && *socket;
}

std::chrono::microseconds serviceWatchdogInterval()
{
    uint64_t usec = 0;
    // 0: the environment stays as it is, so every later send still finds the socket.
    if (::sd_watchdog_enabled(0, &usec) <= 0)
        return std::chrono::microseconds{0};
    return std::chrono::microseconds{usec};
}

void notifyServiceManager(const char* state)
{
    static bool reported = false;
    const int rc = ::sd_notify(0, state);
    if (rc < 0 && !reported) {
        reported = true;
        std::fprintf(stderr, "varnok: sd_notify(%s) failed: %s\n", state, std::strerror(-rc));
    }
}

void notifyServiceManagerAndWait(const char* state)
{
    notifyServiceManager(state);
    constexpr uint64_t kBoundUsec = 5'000'000;
    if (const int rc = ::sd_notify_barrier(0, kBoundUsec); rc < 0)
        std::fprintf(stderr, "varnok: the service manager did not confirm %s: %s\n", state, std::strerror(-rc));
}
