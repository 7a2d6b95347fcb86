// Recordings of the two lines: what a line device showed at each status read, with the time and
// the driver's edge counters, so that a driver's complaint can be brought home and played back on
// a desk through the same monitor ("port=replay:FILE").
//
// The file (version 1) is text, one record per line, '\n' endings:
//
//   varnok-lines 1
//   # any comment lines (what was recorded, from which port, with which calibration)
//   <microseconds since the recording began> <status bits, 2 hex digits> <CTS edges> <DSR edges>
//   ...
//   end <number of records>
//
// The status bits are those of acquisition/line_device.h (CTS 10, DSR 20, RING 40, DCD 80). The
// edge counts are the driver's counters at that read (32 bits), or "-" for a device that keeps
// none. Times never go back and stay within kLongestRecordingMicroseconds. The end line is written when the recording stops; a file without it (cut short by
// a crash or a full disk), with another first line, or with a record that does not parse is
// refused as a whole.
//
// Threads: LineRecordingWriter belongs to whoever records; ReplayLineDevice is a line device and is
// used by the monitor thread alone, like the others.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "acquisition/line_device.h"
#include "platform/platform.h"

inline constexpr const char* kLineRecordingMagic = "varnok-lines 1";

// The longest a recording can run: 366 days. A later time cannot come from a drive, and would
// overflow the replay's nanosecond counter (a time near 9.2e15 us does) into negative open times.
inline constexpr int64_t kLongestRecordingMicroseconds = 366LL * 24 * 3600 * 1'000'000;

struct LineRecord {
    int64_t microseconds = 0;
    uint32_t status = 0;
    std::optional<EdgeCounts> counts;
};

// The largest recording a replay reads: 256 MiB, some eight hours of reads at top speed. It is
// read into memory whole, so a larger file (or one that never ends) is refused, never read.
inline constexpr int64_t kLargestRecordingBytes = 256LL << 20;

// The records of a recording, or nothing with `error` saying what is wrong with it.
std::optional<std::vector<LineRecord>> parseLineRecording(const std::string& bytes, std::string* error);

// The whole records of a recording cut short (by a crash, a power cut, a full disk): every record
// up to the first line that is not a whole one, which ends it with all that follows. Nothing with
// `error` saying why for a file that is no recording, or a complete one (it needs no salvage).
struct SalvagedRecording {
    std::vector<std::string> comments;  // without their '#'
    std::vector<LineRecord> records;
    int64_t droppedLines = 0;           // from the first damaged line on, a torn last one counted
    int64_t droppedBytes = 0;
};
std::optional<SalvagedRecording> salvageLineRecording(const std::string& bytes, std::string* error);

// Reads a whole file under the same bounds as readLineRecording; nothing with `error` saying why.
std::optional<std::string> readRecordingBytes(const std::string& path, std::string* error);

// Reads and parses a whole file; `error` also names a file that cannot be read. Only a regular file
// of at most kLargestRecordingBytes is read, opened without blocking (a FIFO, a device or a folder
// is refused at once), and a file whose first line is not a recording's is refused before the rest
// is read.
std::optional<std::vector<LineRecord>> readLineRecording(const std::string& path, std::string* error);

// The time of a recorded read in the system clock's units (acquisition/system_clock.h): the
// clock's readings when the recording, or its replay, began, plus the read's recorded offset. The
// recorder times its own count by it as the replay does, so both measure the same open times.
class RecordedClock : public Clock {
public:
    // Takes the system clock's readings now as the moment the recording began.
    void begin();
    void setOffset(int64_t microseconds) { offset_ = microseconds; }
    int64_t offsetNow() const;  // microseconds since begin(), by the system clock

    uint32_t tickMs() override { return tickAtBegin_ + static_cast<uint32_t>(offset_ / 1000); }
    int64_t counter() override { return counterAtBegin_ + offset_ * 1000; }
    int64_t counterFrequency() override { return 1'000'000'000; }
    double now() override;

private:
    uint32_t tickAtBegin_ = 0;
    int64_t counterAtBegin_ = 0;
    int64_t offset_ = 0;
};

class LineRecordingWriter {
public:
    // Creates (or truncates) the file and writes the first line and the comment lines given (each
    // without its '#'). Throws std::runtime_error when the file cannot be made.
    LineRecordingWriter(const std::string& path, const std::vector<std::string>& comments);
    ~LineRecordingWriter();
    LineRecordingWriter(const LineRecordingWriter&) = delete;
    LineRecordingWriter& operator=(const LineRecordingWriter&) = delete;

    void append(const LineRecord& record);
    // Writes the end line and closes the file. Throws std::runtime_error when a write failed at any
    // point of the recording (the file is then incomplete and will be refused).
    void finish();
    int64_t records() const { return records_; }

private:
    std::FILE* file_ = nullptr;
    std::string path_;
    int64_t records_ = 0;
    bool failed_ = false;
};

// Plays a recording back in real time: each wait lasts until the next record's moment since the
// first wait, and each status read gives the next record, so the monitor sees exactly the reads
// that were recorded, in their order and at their pace. The monitor times them by readClock(), the
// moments they were recorded at: a replay on a busy desk machine that reads a little late measures
// the same open times and speed windows as the car did. After the last record the lines
// stay quiet: waits block for good, as on a parked car.
class ReplayLineDevice : public LineDevice {
public:
    ReplayLineDevice(std::vector<LineRecord> records, std::string identity);

    void setWaitMask(uint32_t lines) override;
    bool waitForChange() override;
    std::optional<uint32_t> readStatus() override;
    std::optional<EdgeCounts> edgeCounts() const override { return counts_; }
    std::string identity() const override { return identity_; }
    Clock* readClock() override { return &clock_; }

    // Whether every record has been read.
    bool finished() const { return next_ >= records_.size(); }

private:
    std::vector<LineRecord> records_;
    std::string identity_;
    std::size_t next_ = 0;
    bool started_ = false;
    std::chrono::steady_clock::time_point start_;
    std::optional<EdgeCounts> counts_;
    RecordedClock clock_;
};

// "replay:FILE": FILE relative to the drive root unless absolute. nullptr with `failure` saying why
// when the file is missing, foreign or truncated.
std::unique_ptr<LineDevice> openReplay(const std::string& file, std::string* failure = nullptr);
