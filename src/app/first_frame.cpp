/*
 * Checks the environment switch and, after the first paint, prints a monotonic timestamp in
 * nanoseconds and ends the process.
 */
#include "app/first_frame.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/first_paint.h"

bool wantsFirstFrameExit()
{
    const char* value = std::getenv("VARNOK_FIRST_FRAME_EXIT");
    return value && std::strcmp(value, "1") == 0;
}

void exitAfterFirstFrame(QWidget& window)
{
    afterFirstPaint(window, [] {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        std::printf("first-frame %lld\n", static_cast<long long>(now.tv_sec) * 1'000'000'000LL + now.tv_nsec);
        // _Exit does not flush the standard streams.
        std::fflush(stdout);
        std::_Exit(0);
    });
}
