// Whether the line device is being read, and if not, why: the dashboard shows the driver that the
// figures are not live, and the reason goes to stderr once per change for whoever reads the log.
//
// Threads: changed by the UI thread (opening) and the monitor thread (reads, reopening), read by
// the UI thread. A mutex guards it; the monitor takes it only when the state changes, never for a
// read that goes as the one before it did.
#pragma once

#include <mutex>
#include <string>

class LineHealth {
public:
    enum class State {
        NoDevice,     // nothing open under the name (never opened, or gone and not back)
        ReadFailing,  // open, but its modem lines cannot be read
        Reading,      // open, and its latest read (if any) went through
    };
    struct Snapshot {
        State state = State::NoDevice;
        std::string reason;  // empty while Reading
        bool everOpened = false;
    };

    // `program` starts each line said on stderr.
    explicit LineHealth(std::string program = "varnok") : program_(std::move(program)) {}
    void setProgram(std::string program)
    {
        std::lock_guard lock(mutex_);
        program_ = std::move(program);
    }

    // Each says, on stderr, what changed when the state or its reason did; coming back to Reading
    // is said only after a failure was.
    void noDevice(const std::string& name, const std::string& reason);
    void readsFailing(const std::string& name, const std::string& reason);
    void reading(const std::string& name);

    Snapshot snapshot() const;

private:
    void change(State state, const std::string& name, const std::string& reason);

    std::string program_;
    mutable std::mutex mutex_;
    Snapshot now_;
    bool failureSaid_ = false;
};
