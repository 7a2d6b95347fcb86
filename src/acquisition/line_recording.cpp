/*
 * Reads, checks, salvages, writes and replays text recordings of the modem lines. A recording is a
 * magic first line, optional comments, one line per status read and an end line holding the record
 * count, by which a finished file is told from a cut one. Loading goes from readRecordingBytes
 * through scanRecording, which both the strict parse and the salvage share, to the replay device.
 * That device hands out one record per status read and sets its clock to the record's time. The
 * writer produces the same format and must be finished explicitly to get the end line.
 */
#include "acquisition/line_recording.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "acquisition/system_clock.h"
#include "platform/drive_root.h"

namespace {

// The number must fill the whole text: "12x" fails because parsing stops before the end, and so do
// a leading space or plus sign. A minus sign is accepted, so callers check for negative values
// themselves.
bool parseInt(const std::string& text, int64_t& value, int base = 10)
{
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    return !text.empty() && error == std::errc() && end == text.data() + text.size();
}

// Splits at every single space, so two in a row give an empty word, which parseInt then refuses;
// one trailing space adds no word.
std::vector<std::string> words(const std::string& line)
{
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < line.size()) {
        const std::size_t end = line.find(' ', at);
        out.push_back(line.substr(at, end == std::string::npos ? std::string::npos : end - at));
        if (end == std::string::npos)
            break;
        at = end + 1;
    }
    return out;
}

// Returns false for use in a return statement; the error pointer may be null.
bool fail(std::string* error, const std::string& text)
{
    if (error)
        *error = text;
    return false;
}

}  // namespace

namespace {

// What the first bytes of a file say against the first line of a recording: nothing when they
// begin with it, or why the file is none. Needs only the first line, so a large file of something
// else is refused as that before it is read on.
std::optional<std::string> headError(std::string_view head)
{
    // The line ending is part of the comparison, so a first line that merely begins with the magic
    // does not pass.
    const std::string first = std::string(kLineRecordingMagic) + "\n";
    if (head.substr(0, first.size()) == first)
        return std::nullopt;
    if (head.empty())
        return std::string("empty file");
    // Here the file is shorter than the first line but agrees with it so far. The empty case has
    // to be taken out before, since every text begins with the empty one.
    if (first.rfind(head, 0) == 0)
        return std::string("truncated: the first line has no ending");
    if (head.rfind("varnok-lines ", 0) == 0)
        return std::string("not a line recording of this version (the first line is not \"") + kLineRecordingMagic + "\")";
    return std::string("not a line recording (the first line is not \"") + kLineRecordingMagic + "\")";
}

}  // namespace

namespace {

// What a pass over a recording found. With `stopAtDamage`, the first line that is not a whole
// record (or comment, or the end line) ends the pass instead of failing it: what came before
// it is kept, which is how a recording cut by a crash or a power cut is salvaged.
struct Scan {
    std::vector<LineRecord> records;
    std::vector<std::string> comments;
    bool sawEnd = false;
    std::string error;            // set when the pass failed
    std::size_t stoppedAt = 0;    // with stopAtDamage: the byte offset of the first line not taken
    // Tells a pass that met damage from one that ran to the end of the bytes; stoppedAt means
    // something only when this is set.
    bool stopped = false;
};

// One pass, line by line, for both callers. Strictly, damage sets the error; with stopAtDamage it
// sets stopped and leaves the error empty. Either way the records read before it stay in the
// result.
Scan scanRecording(const std::string& bytes, bool stopAtDamage)
{
    Scan scan;
    // A wrong first line is an error in both modes, so salvage refuses a foreign file instead of
    // returning nothing from it.
    if (const std::optional<std::string> head = headError(bytes)) {
        scan.error = *head;
        return scan;
    }
    std::vector<LineRecord>& records = scan.records;
    std::size_t at = 0;
    int lineNumber = 0;
    const auto where = [&] { return "line " + std::to_string(lineNumber) + ": "; };
    while (at < bytes.size()) {
        const std::size_t lineStart = at;
        const std::size_t end = bytes.find('\n', at);
        const auto damaged = [&](const std::string& text) {
            if (stopAtDamage) {
                scan.stopped = true;
                scan.stoppedAt = lineStart;
            } else {
                scan.error = text;
            }
            return scan;
        };
        // Refused even if it reads as a whole record: "1500 10 3 4" may be the start of "1500 10 3
        // 42".
        if (end == std::string::npos)
            return damaged("truncated: the last line has no ending");
        const std::string line = bytes.substr(at, end - at);
        at = end + 1;
        ++lineNumber;
        if (lineNumber == 1)
            continue;  // the first line, checked above
        // Nothing may follow the end line, not even a comment or an empty line.
        if (scan.sawEnd)
            return damaged(where() + "text after the end line");
        if (!line.empty() && line[0] == '#') {
            // Drops "# " or a bare "#", so a comment comes back as the text LineRecordingWriter
            // was given.
            scan.comments.push_back(line.substr(line.size() > 1 && line[1] == ' ' ? 2 : 1));
            continue;
        }
        const std::vector<std::string> w = words(line);
        if (w.size() == 2 && w[0] == "end") {
            int64_t count = 0;
            // The count catches whole lines lost from the middle, which no check on a single line
            // would notice.
            if (!parseInt(w[1], count) || count != static_cast<int64_t>(records.size()))
                return damaged(where() + "the end line counts " + w[1] + " records, the file has " +
                               std::to_string(records.size()));
            scan.sawEnd = true;
            continue;
        }
        LineRecord record;
        int64_t status = 0;
        // The status is exactly two hex digits with no bits outside ModemLine::All: "30" is CTS
        // and DSR together, while "31" is refused for its lowest bit.
        if (w.size() != 4 || !parseInt(w[0], record.microseconds) || record.microseconds < 0 ||
            w[1].size() != 2 || !parseInt(w[1], status, 16) || (status & ~int64_t(ModemLine::All)) != 0)
            return damaged(where() + "not a record: \"" + line + "\"");
        record.status = static_cast<uint32_t>(status);
        // Both counts are absent or both present; a single dash falls through to the number check
        // and is refused.
        if (w[2] == "-" && w[3] == "-") {
            record.counts = std::nullopt;
        } else {
            int64_t cts = 0, dsr = 0;
            // Parsed as 64-bit, so that a count above 2^32 - 1 is refused rather than wrapped into
            // a plausible one.
            if (!parseInt(w[2], cts) || !parseInt(w[3], dsr) || cts < 0 || dsr < 0 || cts > UINT32_MAX ||
                dsr > UINT32_MAX)
                return damaged(where() + "edge counts that are not counts: \"" + line + "\"");
            record.counts = EdgeCounts{static_cast<uint32_t>(cts), static_cast<uint32_t>(dsr)};
        }
        if (record.microseconds > kLongestRecordingMicroseconds)
            return damaged(where() + "a time beyond 366 days, which no drive records: \"" + line + "\"");
        // Equal times are allowed; only a step back is refused, as the replay waits for the
        // records in file order.
        if (!records.empty() && record.microseconds < records.back().microseconds)
            return damaged(where() + "time goes back");
        records.push_back(record);
    }
    return scan;
}

bool endsWithEndLine(const std::string& bytes)
{
    if (bytes.empty() || bytes.back() != '\n')
        return false;
    // Searching from the last but one byte skips the final newline: in "a\nend 3\n" it finds the
    // newline at offset 1, so the last line is "end 3\n". The count is not checked here.
    const std::size_t start = bytes.rfind('\n', bytes.size() - 2);
    const std::string last = bytes.substr(start == std::string::npos ? 0 : start + 1);
    return last.rfind("end ", 0) == 0;
}

std::string salvageHint(std::size_t records)
{
    return "; its " + std::to_string(records) + " whole records can be replayed after: varnokctl salvage FILE NEW_FILE";
}

}  // namespace

// Strict reading: the result is a complete recording or nothing. When the file seems cut short,
// the error also says how many records salvage would keep.
std::optional<std::vector<LineRecord>> parseLineRecording(const std::string& bytes, std::string* error)
{
    Scan scan = scanRecording(bytes, false);
    // The tests below go by the wording of headError's messages, so a change to that wording must
    // be made here too.
    if (!scan.error.empty()) {
        // Without its end line the file was cut short (a torn last line, or what a power cut left
        // behind the records); what came before the damage is whole.
        if (scan.error.rfind("not a line recording", 0) != 0 && scan.error != "empty file" &&
            !endsWithEndLine(bytes))
            scan.error += salvageHint(scan.records.size());
        fail(error, scan.error);
        return std::nullopt;
    }
    if (!scan.sawEnd) {
        fail(error, "truncated: no end line (the recording did not finish)" + salvageHint(scan.records.size()));
        return std::nullopt;
    }
    return std::move(scan.records);
}

// Keeps the records and comments before the first damage. A file cut exactly between two lines has
// no damage, only no end line: it keeps everything and the dropped counts are left as they start.
std::optional<SalvagedRecording> salvageLineRecording(const std::string& bytes, std::string* error)
{
    Scan scan = scanRecording(bytes, true);
    if (!scan.error.empty()) {
        fail(error, scan.error);
        return std::nullopt;
    }
    // An end line with more text after it also sets stopped, so such a file is still salvaged.
    if (scan.sawEnd && !scan.stopped) {
        fail(error, "the recording is complete (it has its end line): replay it as it is");
        return std::nullopt;
    }
    SalvagedRecording salvaged;
    salvaged.records = std::move(scan.records);
    salvaged.comments = std::move(scan.comments);
    if (scan.stopped) {
        salvaged.droppedBytes = bytes.size() - scan.stoppedAt;
        const std::string_view rest = std::string_view(bytes).substr(scan.stoppedAt);
        // Counts a last line without its newline as one more: "5 10 - -\n7 2" is two dropped
        // lines.
        salvaged.droppedLines = static_cast<int64_t>(std::count(rest.begin(), rest.end(), '\n')) +
                                (rest.empty() || rest.back() == '\n' ? 0 : 1);
    }
    return salvaged;
}

std::optional<std::string> readRecordingBytes(const std::string& path, std::string* error)
{
    // Without blocking: a FIFO with no writer would hold the opening (and with it the dashboard's
    // start) for good. Only a regular file is read further.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        // Saved first, because building the message may itself change errno.
        const int e = errno;
        fail(error, std::string("cannot open: ") + std::strerror(e));
        return std::nullopt;
    }
    // Closes the descriptor on each way out of the function, the early refusals included.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    // Asks about the open descriptor, not the path, so the file checked is the file read even if
    // the name is replaced meanwhile.
    struct stat st{};
    if (::fstat(fd, &st) != 0) {
        const int e = errno;
        fail(error, std::string("fstat failed: ") + std::strerror(e));
        return std::nullopt;
    }
    if (!S_ISREG(st.st_mode)) {
        const char* what = S_ISFIFO(st.st_mode)                          ? "a FIFO"
                           : S_ISDIR(st.st_mode)                         ? "a folder"
                           : S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) ? "a device"
                           : S_ISSOCK(st.st_mode)                        ? "a socket"
                                                                         : "not a file";
        fail(error, std::string("not a regular file (") + what + ")");
        return std::nullopt;
    }
    // Comes before the reserve below, which would otherwise ask for as much memory as the file
    // claims.
    if (st.st_size > kLargestRecordingBytes) {
        fail(error, std::to_string(st.st_size) + " bytes, more than a recording can hold (" +
                        std::to_string(kLargestRecordingBytes) + ")");
        return std::nullopt;
    }
    // Read up to one byte past the bound, so that a file that grows meanwhile is still caught.
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(st.st_size));
    char buffer[65536];
    // A file shorter than this gets no check in the loop; scanRecording checks the first line
    // again in every case.
    constexpr std::size_t kHeadBytes = 64;
    bool headChecked = false;
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            const int e = errno;
            fail(error, std::string("read failed: ") + std::strerror(e));
            return std::nullopt;
        }
        if (n == 0)
            break;
        bytes.append(buffer, static_cast<std::size_t>(n));
        // The first line decides whether the rest is worth reading.
        if (!headChecked && bytes.size() >= kHeadBytes) {
            headChecked = true;
            if (const std::optional<std::string> head = headError(bytes)) {
                fail(error, *head);
                return std::nullopt;
            }
        }
        // Tested after each chunk, so the text passes the bound by at most one buffer before the
        // reading is given up.
        if (bytes.size() > static_cast<std::size_t>(kLargestRecordingBytes)) {
            fail(error, "more than a recording can hold (" + std::to_string(kLargestRecordingBytes) + " bytes)");
            return std::nullopt;
        }
    }
    return bytes;
}

std::optional<std::vector<LineRecord>> readLineRecording(const std::string& path, std::string* error)
{
    const std::optional<std::string> bytes = readRecordingBytes(path, error);
    if (!bytes)
        return std::nullopt;
    return parseLineRecording(*bytes, error);
}

// Pins the replay's zero to the host's clock; recorded offsets are counted from this moment.
void RecordedClock::begin()
{
    SystemClock system;
    tickAtBegin_ = system.tickMs();
    counterAtBegin_ = system.counter();
    offset_ = 0;
}

int64_t RecordedClock::offsetNow() const
{
    // Dividing by 1000 takes the counter to be in nanoseconds and gives microseconds, the unit of
    // the recorded times.
    return (SystemClock().counter() - counterAtBegin_) / 1000;
}

// Unlike the offsets, this is the host's present time, not the time of the recording.
double RecordedClock::now()
{
    return SystemClock().now();
}

// Replaces an existing file and throws when it cannot be opened. A comment must hold no newline:
// the rest of it would become a line of its own, which the reader takes for a damaged record.
LineRecordingWriter::LineRecordingWriter(const std::string& path, const std::vector<std::string>& comments)
    : path_(path)
{
    file_ = std::fopen(path.c_str(), "w");
    if (!file_) {
        const int e = errno;
        throw std::runtime_error(path + ": " + std::strerror(e));
    }
    std::string head = std::string(kLineRecordingMagic) + "\n";
    for (const std::string& c : comments)
        head += "# " + c + "\n";
    failed_ = std::fputs(head.c_str(), file_) < 0;
}

// Without finish() the file is closed with no end line, so parseLineRecording reports it as
// truncated and salvage can still take it.
LineRecordingWriter::~LineRecordingWriter()
{
    if (file_)
        std::fclose(file_);
}

// A failed write is only remembered, and finish() reports it. Not to be called after finish(),
// which leaves no open file. The status is padded to two digits because the reader insists on
// them.
void LineRecordingWriter::append(const LineRecord& record)
{
    char line[96];
    int n;
    if (record.counts)
        n = std::snprintf(line, sizeof line, "%lld %02x %u %u\n", static_cast<long long>(record.microseconds),
                          record.status, record.counts->cts, record.counts->dsr);
    else
        n = std::snprintf(line, sizeof line, "%lld %02x - -\n", static_cast<long long>(record.microseconds),
                          record.status);
    if (std::fwrite(line, 1, static_cast<std::size_t>(n), file_) != static_cast<std::size_t>(n))
        failed_ = true;
    ++records_;
}

void LineRecordingWriter::finish()
{
    const std::string end = "end " + std::to_string(records_) + "\n";
    if (std::fputs(end.c_str(), file_) < 0)
        failed_ = true;
    // Closing flushes what is still buffered, so a full disk may show only here. The pointer is
    // cleared before the throw to keep the destructor from closing the file again.
    const int closed = std::fclose(file_);
    file_ = nullptr;
    if (closed != 0 || failed_)
        throw std::runtime_error(path_ + ": the recording could not be written completely");
}

ReplayLineDevice::ReplayLineDevice(std::vector<LineRecord> records, std::string identity)
    : records_(std::move(records)), identity_(std::move(identity))
{
}

void ReplayLineDevice::setWaitMask(uint32_t)
{
    // The recording holds what the reads showed; which lines end a wait was decided when it was made.
}

// Paces the replay without using up a record; readStatus moves on to the next. Time starts at the
// first wait, not at opening, so a delay between the two does not make the first records late.
bool ReplayLineDevice::waitForChange()
{
    if (!started_) {
        start_ = std::chrono::steady_clock::now();
        clock_.begin();
        started_ = true;
    }
    if (finished()) {
        // Nothing more will ever change: a quiet line, as a wait on a parked car.
        for (;;)
            std::this_thread::sleep_for(std::chrono::hours(1));
    }
    // Waits for a moment counted from the start, not for the gap since the last record, so small
    // delays do not add up: a record at 250000 is due 0.25 s after the first wait. One already
    // overdue returns at once.
    std::this_thread::sleep_until(start_ + std::chrono::microseconds(records_[next_].microseconds));
    return true;
}

// Each call takes one record with its counts and its time, which keeps edgeCounts() and
// readClock() in step with the lines returned. After the last record the same status is repeated
// and counts and clock stay put; an empty recording reads as no lines set.
std::optional<uint32_t> ReplayLineDevice::readStatus()
{
    if (finished())
        return records_.empty() ? std::optional<uint32_t>(0u) : std::optional<uint32_t>(records_.back().status);
    const LineRecord& record = records_[next_++];
    counts_ = record.counts;
    clock_.setOffset(record.microseconds);
    return record.status;
}

// A path without a leading slash is taken from driveRoot(), not from the working directory. The
// identity is built from the full path, so reopening the same file gives the same identity.
std::unique_ptr<LineDevice> openReplay(const std::string& file, std::string* failure)
{
    const std::string path = (!file.empty() && file[0] == '/') ? file : driveRoot() + "/" + file;
    std::string error;
    std::optional<std::vector<LineRecord>> records = readLineRecording(path, &error);
    if (!records) {
        if (failure)
            *failure = path + ": " + error;
        return nullptr;
    }
    return std::make_unique<ReplayLineDevice>(std::move(*records), "replay " + path);
}
