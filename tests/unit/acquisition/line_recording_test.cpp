// Line recordings: the file format both ways, the refusals of a foreign, truncated or damaged file,
// and the replay device giving back exactly the recorded reads.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../support/temp_files.h"
#include "acquisition/line_recording.h"
#include "acquisition/measurement_store.h"
#include "acquisition/monitor_step.h"

namespace {

// Follows recordings from text to replay: bytes are parsed or salvaged into records, writer output
// goes through a real file and back, and records drive a ReplayLineDevice, in one test on into the
// monitor step. The sample below is the valid text the tests share: a version line, a comment,
// four records of time, status and two counts, and an end line whose number must equal the number
// of records. Refusals are matched by fragments of the error text, so rewording a message in the
// parser can fail these tests.
const std::string kGood =
    "varnok-lines 1\n"
    "# recorded from port sim\n"
    "100 20 0 1\n"
    "1900 00 0 2\n"
    "2500 10 1 2\n"
    "2600 f0 - -\n"
    "end 4\n";

TEST(LineRecording, ParsesRecordsCommentsAndCounts)
{
    std::string error;
    const auto records = parseLineRecording(kGood, &error);
    ASSERT_TRUE(records) << error;
    ASSERT_EQ(records->size(), 4u);
    EXPECT_EQ((*records)[0].microseconds, 100);
    // The status field is hexadecimal, so the text 20 means 0x20 (32), while times and counts are
    // decimal.
    EXPECT_EQ((*records)[0].status, 0x20u);
    ASSERT_TRUE((*records)[2].counts);
    EXPECT_EQ((*records)[2].counts->cts, 1u);
    EXPECT_EQ((*records)[2].counts->dsr, 2u);
    EXPECT_EQ((*records)[3].status, 0xF0u);
    EXPECT_FALSE((*records)[3].counts) << "'-' is a device without counters";
}

TEST(LineRecording, RefusesForeignTruncatedAndDamagedFiles)
{
    // Each row holds bytes to refuse and a fragment the message must contain. Status 21 sets bit
    // 0, outside the upper four bits that f0 fills. The limit on time is 31622400000000 us, which
    // is 366 days, so the row ending in 1 exceeds it by a single microsecond. 4294967296 is 2^32,
    // one more than a 32-bit count can hold.
    struct Case {
        const char* name;
        std::string bytes;
        const char* says;
    } cases[] = {
        {"empty", "", "empty"},
        {"foreign first line", "RIFF....WAVEfmt \n100 20 0 1\nend 1\n", "not a line recording"},
        {"a later version", "varnok-lines 2\nend 0\n", "not a line recording"},
        {"cut at a line end", "varnok-lines 1\n100 20 0 1\n1900 00 0 2\n", "no end line"},
        {"cut inside a line", "varnok-lines 1\n100 20 0 1\n19", "no ending"},
        {"end count differs", "varnok-lines 1\n100 20 0 1\nend 2\n", "end line counts"},
        {"text after the end", kGood + "100 20 0 1\n", "after the end"},
        {"status beyond the four lines", "varnok-lines 1\n100 21 0 1\nend 1\n", "not a record"},
        {"status not hex", "varnok-lines 1\n100 zz 0 1\nend 1\n", "not a record"},
        {"negative time", "varnok-lines 1\n-5 20 0 1\nend 1\n", "not a record"},
        {"missing field", "varnok-lines 1\n100 20 0\nend 1\n", "not a record"},
        {"counts not numbers", "varnok-lines 1\n100 20 x y\nend 1\n", "counts"},
        {"time goes back", "varnok-lines 1\n200 20 0 1\n100 00 0 2\nend 2\n", "time goes back"},
        // 9e18 us would overflow the replay's nanosecond counter and count a negative open time.
        {"time beyond any drive", "varnok-lines 1\n0 20 0 1\n9000000000000000000 00 0 2\nend 2\n", "beyond"},
        {"one past the longest drive", "varnok-lines 1\n31622400000001 20 0 1\nend 1\n", "beyond"},
        {"counts beyond 32 bits", "varnok-lines 1\n100 20 4294967296 0\nend 1\n", "counts"},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_FALSE(parseLineRecording(c.bytes, &error)) << c.name;
        // Ties the refusal to its rule: a row turned down for some other reason fails here.
        EXPECT_NE(error.find(c.says), std::string::npos) << c.name << ": " << error;
    }
}

TEST(LineRecording, ASalvageKeepsTheWholeRecordsOfACutRecordingOnly)
{
    // Two whole records and no end line, which is why each salvageable row below expects 2.
    const std::string head = "varnok-lines 1\n# recorded from port sim\n100 20 0 1\n1900 00 0 2\n";
    // Nothing after the first damaged line is kept, even if it is well formed: in the garbage row
    // the five null bytes make one bad line and the good record behind them is dropped too, giving
    // 2 dropped lines. The torn row loses only its "25", giving 1.
    struct Case {
        const char* name;
        std::string bytes;
        std::size_t records;  // kept; 0 with `says` for a refusal
        int64_t droppedLines;
        const char* says;
    } cases[] = {
        {"cut at a line end", head, 2, 0, ""},
        {"torn last line", head + "25", 2, 1, ""},
        {"power cut garbage after the records", head + std::string(5, '\0') + "\n2500 10 1 2\n", 2, 2, ""},
        {"complete", kGood, 0, 0, "complete"},
        {"foreign", "RIFF\n", 0, 0, "not a line recording"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        const auto salvaged = salvageLineRecording(c.bytes, &error);
        // A complete file is refused here as well as a foreign one, since salvage is only for
        // recordings that were cut.
        if (c.records == 0) {
            EXPECT_FALSE(salvaged);
            EXPECT_NE(error.find(c.says), std::string::npos) << error;
            continue;
        }
        ASSERT_TRUE(salvaged) << error;
        EXPECT_EQ(salvaged->records.size(), c.records);
        EXPECT_EQ(salvaged->droppedLines, c.droppedLines);
        EXPECT_EQ(salvaged->comments, std::vector<std::string>{"recorded from port sim"});
        // The default stays the refusal, saying how many whole records a salvage keeps.
        EXPECT_FALSE(parseLineRecording(c.bytes, &error));
        // The 2 is fixed in the text, so a new row that keeps another number of records needs this
        // check changed too.
        EXPECT_NE(error.find("its 2 whole records"), std::string::npos) << error;
    }
}

TEST(LineRecording, AReplayOfTheLongestDriveCountsItsOpenTimeAndNeverANegativeOne)
{
    // An opening at the start of the longest recording a drive can give, closed at its end.
    const std::string bytes = "varnok-lines 1\n0 20 0 1\n" + std::to_string(kLongestRecordingMicroseconds) +
                              " 00 0 2\nend 2\n";
    std::string error;
    const auto records = parseLineRecording(bytes, &error);
    ASSERT_TRUE(records) << error;
    ReplayLineDevice device(*records, "replay");
    MeasurementStore store;
    // The replay counts in nanoseconds, so the store needs 1e9 ticks per second to turn
    // differences into seconds. The longest drive comes to about 3.16e16 ns, well inside the
    // 9.22e18 an int64_t can hold.
    store.counterFrequency.store(1'000'000'000);
    store.litresPerSecond.store(0.02455);
    MonitorState state = monitorStartState(store);
    for (std::size_t i = 0; i < records->size(); ++i) {
        // The status is read in its own statement because the arguments of one call have no fixed
        // order of evaluation, and the counts and clock passed below must belong to this same
        // record.
        const std::optional<uint32_t> status = device.readStatus();  // no wait: the moments are in the records
        ASSERT_TRUE(status);
        monitorStepCounted(state, *status, device.edgeCounts(), store, *device.readClock(), {});
    }
    // The line is open from the first record (20) to the second (00), so the total is the whole
    // span: 31622400000000 / 1e6 = 31622400 s. Being a whole number, it can be compared exactly.
    EXPECT_EQ(store.injectorSecondsTotal.load(), kLongestRecordingMicroseconds / 1e6);
    EXPECT_GT(store.fuelLitres.load(), 0.0f);
}

TEST(LineRecording, WriterOutputReadsBackAndReplaysInOrder)
{
    testfiles::TempDir dir("varnok-recording");
    const std::string path = dir.file("drive.rec");
    // The counts follow the status changes: bit 0x10 is set at 0 and cleared at 300, so cts goes
    // 1, 1, 2, and bit 0x20 is set at 150, so dsr goes 0, 1, 1. The last record has no counts, so
    // that form makes the round trip as well.
    const std::vector<LineRecord> written = {
        {0, 0x10, EdgeCounts{1, 0}},
        {150, 0x30, EdgeCounts{1, 1}},
        {300, 0x20, EdgeCounts{2, 1}},
        {450, 0x00, std::nullopt},
    };
    {
        // The inner scope destroys the writer before the file is read. finish() has to follow the
        // last append, as a recording without its end line is refused.
        LineRecordingWriter writer(path, {"test drive"});
        for (const LineRecord& r : written)
            writer.append(r);
        writer.finish();
    }
    std::string error;
    const auto read = readLineRecording(path, &error);
    ASSERT_TRUE(read) << error;
    ASSERT_EQ(read->size(), written.size());

    ReplayLineDevice device(*read, "replay " + path);
    EXPECT_EQ(device.identity(), "replay " + path);
    for (const LineRecord& r : written) {
        ASSERT_FALSE(device.finished());
        EXPECT_TRUE(device.waitForChange());
        EXPECT_EQ(device.readStatus(), r.status);
        // edgeCounts() is called several times for one record, so asking for it must not move the
        // replay on.
        EXPECT_EQ(device.edgeCounts().has_value(), r.counts.has_value());
        if (r.counts && device.edgeCounts()) {
            EXPECT_EQ(device.edgeCounts()->cts, r.counts->cts);
            EXPECT_EQ(device.edgeCounts()->dsr, r.counts->dsr);
        }
    }
    EXPECT_TRUE(device.finished());
}

TEST(LineRecording, OpenReplayNamesTheFileAndTheReason)
{
    testfiles::TempDir dir("varnok-recording");
    const std::string path = dir.file("cut.rec");
    // A valid record but no end line, so the refusal has to speak of truncation as well as name
    // the path.
    testfiles::writeFile(path, "varnok-lines 1\n100 20 0 1\n");
    std::string failure;
    EXPECT_EQ(openReplay(path, &failure), nullptr);
    EXPECT_NE(failure.find(path), std::string::npos) << failure;
    EXPECT_NE(failure.find("truncated"), std::string::npos) << failure;

    EXPECT_EQ(openReplay(dir.file("missing.rec"), &failure), nullptr);
    EXPECT_NE(failure.find("cannot open"), std::string::npos) << failure;

    // The same path now holds a complete recording, which shows that the earlier refusal came from
    // the contents.
    testfiles::writeFile(path, kGood);
    EXPECT_NE(openReplay(path, &failure), nullptr);
}

}  // namespace
