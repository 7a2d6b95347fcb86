// Waiting for what another thread does: a condition checked until it holds or a bound passes,
// never a fixed sleep.
#pragma once

#include <chrono>
#include <thread>

namespace testwait {

// Whether `done` came to hold within `bound`.
template <typename Predicate>
bool eventually(Predicate done, std::chrono::milliseconds bound = std::chrono::seconds(10))
{
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::yield();
    }
    return true;
}

}  // namespace testwait
