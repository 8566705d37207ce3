/*
 * Checks that porcelain lines become the right typed CliEvent, first with literal lines and then
 * with the output of the engine binary. parse throws on a line it refuses, while tryParse returns
 * a MalformedLine with the text and the reason; a name without a type of its own becomes an
 * UnknownEvent. The RealEngineOutput fixture runs a command in a temporary directory and checks
 * each output line as it parses it. Its tests then require hello first and done last, with done
 * carrying the exit status of the process.
 */
#include "core/cli_event.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "core/test_process.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;

TEST(CliEvent, TypedFieldsReadLenientlyWithDefaults) {
    {
        const auto e = CliEvent::parse(R"({"e":"progress","phase":"imaging","pct":45})");
        ASSERT_TRUE(e.is<ProgressEvent>());
        EXPECT_EQ(e.as<ProgressEvent>()->pct, 45.0);
        EXPECT_EQ(e.as<ProgressEvent>()->done, 0u);
        EXPECT_EQ(e.as<ProgressEvent>()->phase, "imaging");
    }
    EXPECT_EQ(CliEvent::parse(R"({"e":"phase","name":"x"})").as<PhaseEvent>()->index, 0);
    EXPECT_EQ(CliEvent::parse(R"({"e":"phase","name":"x","index":2.0})").as<PhaseEvent>()->index, 2);
    // A number counts as a truth value here, so 1 is true, but the string "true" is not converted
    // and leaves the field false.
    EXPECT_TRUE(CliEvent::parse(R"({"e":"file","partial":1})").as<FileEvent>()->partial);
    EXPECT_FALSE(CliEvent::parse(R"({"e":"file","partial":"true"})").as<FileEvent>()->partial);
    {
        // 4294967808 is 2^32 + 512. The 32-bit field keeps the low 32 bits, which gives 512, not a
        // default or the largest value. Entries of notes that are not strings are dropped and the
        // rest keep their order.
        const auto e = CliEvent::parse(R"({"e":"drive","sector_size":4294967808,"notes":["a",3,"b"]})");
        ASSERT_TRUE(e.is<DriveEvent>());
        EXPECT_EQ(e.as<DriveEvent>()->sectorSize, 512u);
        EXPECT_EQ(e.as<DriveEvent>()->notes, (std::vector<std::string>{"a", "b"}));
    }
    EXPECT_EQ(CliEvent::parse(R"({"e":"capture-state","state":"x"})").as<CaptureStateEvent>()->archiveId(),
              "");
    EXPECT_EQ(
        CliEvent::parse(R"({"e":"capture-state","archive_id":"ab12"})").as<CaptureStateEvent>()->archiveId(),
        "ab12");
    EXPECT_EQ(CliEvent::parse(R"({"e":"capture-state","archive_id":5})").as<CaptureStateEvent>()->archiveId(),
              "");
    EXPECT_EQ(CliEvent::parse(R"({"e":"hello","protocol":2})").as<HelloEvent>()->protocolVersion, 2);
    EXPECT_EQ(CliEvent::parse(R"({"e":"hello","tool":"t"})").as<HelloEvent>()->protocolVersion, 0);
    EXPECT_EQ(CliEvent::parse(R"({"e":"done","exit_code":4})").as<DoneEvent>()->exitCode, 4);
    // The offset is 2^64 - 1, the largest unsigned 64-bit value. It has to be read as an integer,
    // since a double has 53 bits of precision and would round it.
    EXPECT_EQ(CliEvent::parse(R"({"e":"read-error","offset":18446744073709551615,"count":-1})")
                  .as<ReadErrorEvent>()
                  ->offset,
              18446744073709551615ULL);
    // A negative number in this unsigned field becomes 0 rather than wrapping round to a huge
    // count.
    EXPECT_EQ(CliEvent::parse(R"({"e":"read-error","count":-1})").as<ReadErrorEvent>()->count, 0u);
}

TEST(CliEvent, UnknownNamesKeepTheWholeObject) {
    const auto volume = CliEvent::parse(R"({"e":"image-volume","index":1,"fs":"FAT"})");
    ASSERT_TRUE(volume.is<UnknownEvent>());
    EXPECT_EQ(volume.as<UnknownEvent>()->type, "image-volume");
    EXPECT_EQ(volume.as<UnknownEvent>()->raw.string("fs"), "FAT");
    EXPECT_EQ(volume.as<UnknownEvent>()->raw.string("e"), "image-volume");
    // An empty name is still a string, so it gives an unknown event and not a malformed line.
    // Names match by exact case, so Hello is not hello.
    EXPECT_EQ(CliEvent::parse(R"({"e":""})").as<UnknownEvent>()->type, "");
    EXPECT_EQ(CliEvent::parse(R"({"e":"Hello"})").as<UnknownEvent>()->type, "Hello");
}

TEST(CliEvent, EqualityIncludesMembersOnlyRawHolds) {
    // a and b differ only in t, which is read below through raw, so equality has to take raw into
    // account. c holds the same members in another order, and that does not count.
    const auto a = CliEvent::parse(R"({"e":"log","level":"info","msg":"m","t":1})");
    const auto b = CliEvent::parse(R"({"e":"log","level":"info","msg":"m","t":2})");
    const auto c = CliEvent::parse(R"({"msg":"m","t":1,"e":"log","level":"info"})");
    EXPECT_NE(a, b);
    EXPECT_EQ(a, c);
    EXPECT_EQ(a.as<LogEvent>()->message, "m");
    EXPECT_EQ(a.as<LogEvent>()->raw.int64("t"), 1);
    EXPECT_NE(CliEvent(StderrLine{"x"}), CliEvent(MalformedLine{"x", ""}));
}

// The three reasons follow the steps of parsing. A cut-off object, or text after a complete one,
// is not JSON; valid JSON such as 42 or [1,2] is not an object; and an object whose e is missing
// or not a string has no event type.
TEST(CliEventParser, RefusedLinesBecomeMalformedWithTheirReason) {
    const struct {
        std::string line;
        std::string error;  // exact, or a prefix when it ends in ": "
    } cases[] = {
        {"", "porcelain line is not JSON: "},
        {"   ", "porcelain line is not JSON: "},
        {R"({"e":"progress","pct":4)", "porcelain line is not JSON: "},
        {R"({"e":"log"} trailing)", "porcelain line is not JSON: "},
        {"42", "porcelain line is not a JSON object"},
        {"\"text\"", "porcelain line is not a JSON object"},
        {"null", "porcelain line is not a JSON object"},
        {"[1,2]", "porcelain line is not a JSON object"},
        {"{}", "porcelain line has no event type"},
        {R"({"level":"info"})", "porcelain line has no event type"},
        {R"({"e":5})", "porcelain line has no event type"},
        {R"({"e":null})", "porcelain line has no event type"},
        {R"({"e":["log"]})", "porcelain line has no event type"},
    };
    for (const auto& c : cases) {
        const auto event = CliEvent::tryParse(c.line);
        ASSERT_TRUE(event.is<MalformedLine>()) << c.line;
        const auto& m = *event.as<MalformedLine>();
        EXPECT_EQ(m.line, c.line);
        if (c.error.ends_with(": ")) {
            EXPECT_TRUE(m.error.starts_with(c.error) && m.error.size() > c.error.size()) << m.error;
        } else {
            EXPECT_EQ(m.error, c.error) << c.line;
        }
    }
    // parse throws where tryParse returns a MalformedLine, and kind() names the reason without
    // comparing text.
    EXPECT_THROW(CliEvent::parse("{}"), CliEventParseError);
    try {
        CliEvent::parse("[]");
    } catch (const CliEventParseError& e) {
        EXPECT_EQ(e.kind(), CliEventParseError::Kind::NotAnObject);
    }
}

TEST(CliEventParser, AcceptsSpacesAroundTheObject) {
    const auto e = CliEvent::tryParse(R"(   {"e":"done","exit_code":0}  )");
    ASSERT_TRUE(e.is<DoneEvent>());
    EXPECT_EQ(e.as<DoneEvent>()->exitCode, 0);
}

// The engine's own writer, run for real: every line it writes must become the
// event of its name, with the fields the engine meant.
class RealEngineOutput : public ::testing::Test {
protected:
    // Each run overwrites status, so callers must check it before the next one. lines, when given,
    // receives the raw text in the order of the returned events, index for index.
    static std::vector<CliEvent> run(const std::vector<std::string>& words, const fs::path& dir, int& status,
                                     std::vector<std::string>* lines = nullptr) {
        std::vector<std::string> argv{TVN_CLI_PATH, "--porcelain"};
        argv.insert(argv.end(), words.begin(), words.end());
        const auto result = test::runProgram(argv, dir);
        status = result.status;
        std::vector<CliEvent> events;
        if (lines != nullptr) *lines = test::splitLines(result.out);
        for (const auto& line : test::splitLines(result.out)) {
            auto event = CliEvent::tryParse(line);
            EXPECT_FALSE(event.is<MalformedLine>()) << line;
            // The name is read again from the raw line, so the check does not rest on the event
            // under test. It works both ways: a listed name that comes out unknown fails, and so
            // does a typed event whose name is not in kKnown. A new event type therefore needs an
            // entry there.
            const auto name = JSONValue::parse(line).string("e");
            EXPECT_EQ(event.is<UnknownEvent>(), !kKnown.contains(name)) << line;
            events.push_back(std::move(event));
        }
        return events;
    }
    // Copies the events of one type in the order they were written, so back() on the result is the
    // latest one. The result is empty when none match.
    template <typename T>
    static std::vector<T> all(const std::vector<CliEvent>& events) {
        std::vector<T> out;
        for (const auto& e : events)
            if (const T* p = e.as<T>()) out.push_back(*p);
        return out;
    }
    // front() and back() need a non-empty vector, hence the size check first; 2 is the least that
    // holds both a hello and a done. A failed ASSERT leaves only this helper, so the calling test
    // goes on.
    static void expectFramed(const std::vector<CliEvent>& events, int status) {
        ASSERT_GE(events.size(), 2u);
        const auto* hello = events.front().as<HelloEvent>();
        ASSERT_NE(hello, nullptr);
        EXPECT_EQ(hello->tool, "tolvane-cli");
        EXPECT_EQ(hello->protocolVersion, CliEvent::supportedProtocol);
        EXPECT_FALSE(hello->version.empty());
        const auto* done = events.back().as<DoneEvent>();
        ASSERT_NE(done, nullptr);
        EXPECT_EQ(done->exitCode, status);
    }

    static inline const std::set<std::string> kKnown{
        "hello",         "log",    "problem",          "phase", "progress", "read-error",
        "capture-state", "file",   "scheduled-health", "drive", "check",    "update-check",
        "settings",      "result", "mounted",          "done"};
};

TEST_F(RealEngineOutput, ArchiveAndVerifyOfASmallImage) {
    test::TempDir dir;
    constexpr std::size_t kImageSize = 1 << 20;
    test::writeText(dir / "disk.raw", test::imageBytes(kImageSize));
    int status = -1;
    // The label holds a newline. Wherever the engine repeats it in an event it has to be escaped,
    // or the event would be split over two lines and run would meet a malformed one.
    const auto events = run({"archive", "--from-image", (dir / "disk.raw").string(), "--out",
                             (dir / "out").string(), "--zstd-level", "1", "--label", "two\nlines"},
                            dir.path(), status);
    ASSERT_EQ(status, 0);
    expectFramed(events, 0);

    std::vector<std::string> phases;
    for (const auto& p : all<PhaseEvent>(events)) {
        phases.push_back(p.name);
        EXPECT_GT(p.total, 0) << p.name;
        EXPECT_GE(p.index, 0) << p.name;
    }
    for (const char* expected : {"imaging", "verify"}) {
        EXPECT_NE(std::find(phases.begin(), phases.end(), expected), phases.end()) << expected;
    }
    // Later events overwrite earlier ones, leaving the last progress of each phase. contains is
    // asked before operator[], which would insert an empty event for a missing phase.
    std::map<std::string, ProgressEvent> lastProgress;
    for (const auto& p : all<ProgressEvent>(events)) {
        EXPECT_GE(p.pct, 0.0);
        EXPECT_LE(p.pct, 100.0);
        EXPECT_LE(p.done, p.total) << p.phase;
        lastProgress[p.phase] = p;
    }
    ASSERT_TRUE(lastProgress.contains("imaging"));
    EXPECT_EQ(lastProgress["imaging"].total, kImageSize);
    EXPECT_EQ(lastProgress["imaging"].done, kImageSize);
    EXPECT_EQ(lastProgress["imaging"].pct, 100.0);

    // The last capture-state describes the finished capture: rawCommitted must equal the 1048576
    // bytes of the image, and its archiveDir is what verify is given below.
    const auto states = all<CaptureStateEvent>(events);
    ASSERT_FALSE(states.empty());
    EXPECT_TRUE(fs::is_directory(states.back().archiveDir)) << states.back().archiveDir;
    EXPECT_EQ(states.back().rawCommitted, kImageSize);
    const auto results = all<ResultEvent>(events);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].cmd, "archive");
    EXPECT_FALSE(all<LogEvent>(events).empty());
    for (const auto& log : all<LogEvent>(events)) {
        EXPECT_TRUE(log.level == "info" || log.level == "warn" || log.level == "error") << log.level;
        EXPECT_FALSE(log.message.empty());
    }

    const std::string archive = states.back().archiveDir;
    const auto verify = run({"verify", archive}, dir.path(), status);
    ASSERT_EQ(status, 0);
    expectFramed(verify, 0);
    const auto verifyResults = all<ResultEvent>(verify);
    ASSERT_EQ(verifyResults.size(), 1u);
    EXPECT_EQ(verifyResults[0].cmd, "verify");
    EXPECT_NE(verifyResults[0].raw.string("health"), "fail");
    const auto verifyProgress = all<ProgressEvent>(verify);
    ASSERT_FALSE(verifyProgress.empty());
    for (const auto& p : verifyProgress) EXPECT_LE(p.done, p.total) << p.phase;
    // At least one verify event must reach its total; the loop above would also accept progress
    // that stopped half-way.
    EXPECT_NE(std::find_if(verifyProgress.begin(), verifyProgress.end(),
                           [](const ProgressEvent& p) { return p.phase == "verify" && p.done == p.total; }),
              verifyProgress.end());

    // A damaged chunk makes verify report its health as failed with status 2.
    for (const auto& entry : fs::directory_iterator(archive)) {
        const std::string name = entry.path().filename().string();
        // Halving one data piece is damage enough. Names ending in .par2 are skipped because those
        // are recovery files, and cutting one would leave the archived data whole. The break keeps
        // it to a single file, and directory order decides which.
        if (name.find(".zst.part") != std::string::npos && !name.ends_with(".par2")) {
            fs::resize_file(entry.path(), fs::file_size(entry.path()) / 2);
            break;
        }
    }
    const auto damaged = run({"verify", archive}, dir.path(), status);
    EXPECT_EQ(status, 2);
    expectFramed(damaged, 2);
    const auto damagedResults = all<ResultEvent>(damaged);
    ASSERT_FALSE(damagedResults.empty());
    EXPECT_EQ(damagedResults.back().raw.string("health"), "fail");
    EXPECT_FALSE(damagedResults.back().raw.string("failure").empty());
}

TEST_F(RealEngineOutput, ListDrivesAndAUsageError) {
    test::TempDir dir;
    int status = -1;
    std::vector<std::string> lines;
    // status need not be 0 here, only match the code in done, since the outcome depends on the
    // machine. One without drives gives the loop below nothing to compare.
    const auto drives = run({"list-drives"}, dir.path(), status, &lines);
    expectFramed(drives, status);
    // Each drive's fields against an independent reading of the same line.
    ASSERT_EQ(lines.size(), drives.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const auto* d = drives[i].as<DriveEvent>();
        if (d == nullptr) continue;
        // at() throws when a key is missing, so a renamed or absent field fails here, where the
        // lenient CliEvent would give a default.
        const auto j = nlohmann::json::parse(lines[i]);
        EXPECT_EQ(d->number, j.at("number").get<std::int64_t>());
        EXPECT_EQ(d->model, j.at("model").get<std::string>());
        EXPECT_EQ(d->serial, j.at("serial").get<std::string>());
        EXPECT_EQ(d->bus, j.at("bus").get<std::string>());
        EXPECT_EQ(d->sizeBytes, j.at("size_bytes").get<std::uint64_t>());
        EXPECT_EQ(d->sectorSize, j.at("sector_size").get<std::uint32_t>());
        EXPECT_EQ(d->removable, j.at("removable").get<bool>());
        EXPECT_EQ(d->isSystemDrive, j.at("is_system_drive").get<bool>());
        EXPECT_EQ(d->unresponsive, j.at("unresponsive").get<bool>());
        EXPECT_EQ(d->media, j.at("media").get<std::string>());
        EXPECT_EQ(d->retentionAdvice, j.at("retention_advice").get<std::string>());
        EXPECT_EQ(d->emptyAdvice, j.at("empty_advice").get<std::string>());
        EXPECT_EQ(d->adapterAdvice, j.at("adapter_advice").get<std::string>());
        EXPECT_EQ(d->notes, j.at("notes").get<std::vector<std::string>>());
        EXPECT_EQ(d->raw.string("usb_speed"), j.at("usb_speed").get<std::string>());
    }
    // A refused option still has to produce a hello and a done, so a reader of the protocol sees
    // an ordinary ending with a non-zero code.
    const auto usage = run({"archive", "--bogus"}, dir.path(), status);
    EXPECT_NE(status, 0);
    expectFramed(usage, status);
}

}  // namespace
}  // namespace tolvane
