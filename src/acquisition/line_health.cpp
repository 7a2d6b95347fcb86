/*
 * Keeps the latest state of the line device and writes a line to stderr when it changes. The three
 * reporting methods funnel into change(), which compares, stores and prints under one mutex, so
 * messages from the UI and monitor threads come out in the order of the changes. snapshot() copies
 * the state under the same mutex, so state and reason match.
 */
#include "acquisition/line_health.h"

#include <cstdio>

void LineHealth::noDevice(const std::string& name, const std::string& reason)
{
    change(State::NoDevice, name, reason);
}

void LineHealth::readsFailing(const std::string& name, const std::string& reason)
{
    change(State::ReadFailing, name, reason);
}

void LineHealth::reading(const std::string& name)
{
    change(State::Reading, name, {});
}

LineHealth::Snapshot LineHealth::snapshot() const
{
    std::lock_guard lock(mutex_);
    return now_;
}

void LineHealth::change(State state, const std::string& name, const std::string& reason)
{
    std::lock_guard lock(mutex_);
    // Set ahead of the early return and not cleared in this function: once a device has been read,
    // later failures leave it true.
    if (state == State::Reading)
        now_.everOpened = true;
    // Only state and reason are compared, so a new reason in the same state is said again, while a
    // new name alone is not.
    if (state == now_.state && reason == now_.reason)
        return;
    now_.state = state;
    now_.reason = reason;
    // The pointer stays valid while printing because setProgram needs the mutex held here.
    const char* const program = program_.c_str();
    switch (state) {
    case State::NoDevice:
        if (name.empty())
            std::fprintf(stderr, "%s: no line device: port= in section const is missing or empty; nothing is counted\n",
                         program);
        else
            std::fprintf(stderr,
                         "%s: line device \"%s\" is not open: %s; nothing is counted until it opens (tried again "
                         "every second)\n",
                         program, name.c_str(), reason.c_str());
        failureSaid_ = true;
        break;
    case State::ReadFailing:
        std::fprintf(stderr,
                     "%s: line device \"%s\" is open but its modem lines cannot be read: %s; nothing is counted "
                     "until they can\n",
                     program, name.c_str(), reason.c_str());
        failureSaid_ = true;
        break;
    // A first successful opening prints nothing, as no failure was said before it.
    case State::Reading:
        if (failureSaid_)
            std::fprintf(stderr, "%s: line device \"%s\" is read again\n", program, name.c_str());
        failureSaid_ = false;
        break;
    }
}
