// A measuring aid for start-up benchmarks: with VARNOK_FIRST_FRAME_EXIT=1 in its environment the
// program prints the monotonic time at which its window's first frame was painted
// ("first-frame <ns>") and ends at once, so a harness that noted the time before starting it gets
// the start-to-first-frame time.
//
// Threads: UI thread.
#pragma once

class QWidget;

// The dashboard takes no arguments, so the benchmark asks through the environment.
bool wantsFirstFrameExit();
// Ends the process (status 0) right after the first paint of `window` has been delivered.
void exitAfterFirstFrame(QWidget& window);
