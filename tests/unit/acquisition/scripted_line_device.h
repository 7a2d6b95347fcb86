// A line device that plays a script of status reads. Waits block until the test adds a step, so
// a monitor thread reading it sits still in between, as it would on a quiet port.
// Threads: the script is shared between the test and the monitor thread, under a mutex; it lives
// on the heap, shared with every device opened from it, because a monitor thread is never stopped.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "acquisition/line_device.h"

struct LineScript {
    struct Step {
        std::optional<uint32_t> status;    // nullopt is a failed status read
        std::optional<EdgeCounts> counts;  // what the device's edge counters show with it
    };
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Step> steps;
    // When set, waits and reads fail at once: the device is gone.
    bool gone = false;
    // When set, waits fail at once while reads go on: a driver that cannot wait for line changes.
    // Reads with no step left then show `heldLines`.
    bool waitsFail = false;
    uint32_t heldLines = 0;
    std::string identity;
    int waits = 0;
    int reads = 0;
    int waitMask = -1;

    void push(std::optional<uint32_t> status, std::optional<EdgeCounts> counts = std::nullopt)
    {
        {
            std::lock_guard lock(mutex);
            steps.push_back({status, counts});
        }
        changed.notify_all();
    }
    void setGone(bool value)
    {
        {
            std::lock_guard lock(mutex);
            gone = value;
        }
        changed.notify_all();
    }
    // Waits (bounded) until the reader has taken every step.
    bool waitDrained(std::chrono::milliseconds bound)
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, bound, [&] { return steps.empty(); });
    }
};

class ScriptedLineDevice : public LineDevice {
public:
    explicit ScriptedLineDevice(std::shared_ptr<LineScript> script) : script_(std::move(script)) {}

    void setWaitMask(uint32_t lines) override
    {
        std::lock_guard lock(script_->mutex);
        script_->waitMask = static_cast<int>(lines);
    }
    bool waitForChange() override
    {
        std::unique_lock lock(script_->mutex);
        ++script_->waits;
        script_->changed.notify_all();
        if (script_->waitsFail)
            return false;
        script_->changed.wait(lock, [&] { return script_->gone || !script_->steps.empty(); });
        return !script_->gone;
    }
    std::optional<uint32_t> readStatus() override
    {
        LineScript::Step step;
        {
            std::lock_guard lock(script_->mutex);
            ++script_->reads;
            if (script_->gone)
                return std::nullopt;
            if (script_->steps.empty())
                return script_->waitsFail ? std::optional<uint32_t>(script_->heldLines) : std::nullopt;
            step = script_->steps.front();
            script_->steps.pop_front();
        }
        script_->changed.notify_all();
        if (step.status)
            counts_ = step.counts;
        return step.status;
    }
    std::optional<EdgeCounts> edgeCounts() const override { return counts_; }
    std::string identity() const override
    {
        std::lock_guard lock(script_->mutex);
        return script_->identity;
    }

private:
    std::shared_ptr<LineScript> script_;
    std::optional<EdgeCounts> counts_;
};

// Opens names from a table of scripts; every other name opens nothing. Records each name asked.
class ScriptedOpener : public LineDeviceOpener {
public:
    void add(const std::string& name, std::shared_ptr<LineScript> script)
    {
        std::lock_guard lock(mutex_);
        scripts_.emplace_back(name, std::move(script));
    }
    // While set, every name opens nothing (the device is unplugged).
    void setRefusing(bool value)
    {
        std::lock_guard lock(mutex_);
        refusing_ = value;
    }
    // From now on `name` opens `script` (another device took the name).
    void replace(const std::string& name, std::shared_ptr<LineScript> script)
    {
        std::lock_guard lock(mutex_);
        for (auto& [known, s] : scripts_) {
            if (known == name)
                s = script;
        }
    }
    std::vector<std::string> asked()
    {
        std::lock_guard lock(mutex_);
        return asked_;
    }
    std::unique_ptr<LineDevice> open(const std::string& name) override
    {
        std::lock_guard lock(mutex_);
        asked_.push_back(name);
        if (refusing_)
            return nullptr;
        for (auto& [known, script] : scripts_) {
            if (known == name)
                return std::make_unique<ScriptedLineDevice>(script);
        }
        return nullptr;
    }

private:
    std::mutex mutex_;
    std::vector<std::pair<std::string, std::shared_ptr<LineScript>>> scripts_;
    std::vector<std::string> asked_;
    bool refusing_ = false;
};
