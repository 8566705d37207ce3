/*
 * Checks the HFS reader against volumes whose contents are known and against listings printed by
 * other tools. Images from the shared fixtures are opened through the driver's probe and open;
 * walk flattens the tree into a map by path, and contents fetches bytes from the source at the
 * places a layout names. The classic tests compare with hls and also patch bytes of an in-memory
 * image to see how losses are reported or refused. The HFS+ tests run twice, once per volume kind,
 * and compare path sets with fls, 7zz and fshfsinfo.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>

#include "filesystems/common/portable_name.h"
#include "filesystems/drivers.h"
#include "filesystems/hfs/hfs_fixture.h"
#include "filesystems/hfs/hfs_reader.h"

namespace tvn {
namespace {

namespace fs = std::filesystem;

std::string asText(const std::vector<std::byte>& b) {
    return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

// A length of 0 stands for the rest of the source after offset, so this helper cannot describe an
// empty volume.
std::unique_ptr<FilesystemReader> openImage(ImageSource& source, std::uint64_t offset = 0,
                                            std::uint64_t length = 0) {
    ImageVolume v;
    v.number = 1;
    v.offset = offset;
    v.length = length ? length : source.size() - offset;
    return hfsDriver().open(source, v);
}

// The map sorts by path and holds one entry per path, which lets callers compare it with a peer's
// listing whatever order that tool prints in.
std::map<std::string, ImageFile> walk(FilesystemReader& reader) {
    std::map<std::string, ImageFile> out;
    test::walkTree(reader, reader.find(""), out);
    return out;
}

// Only the layout comes from the reader; the bytes are read from source itself. A wrong extent
// therefore shows up as wrong contents.
std::string contents(ImageSource& source, FilesystemReader& reader, const ImageFile& f) {
    return asText(test::readThroughLayout(source, reader.layout(f), f.size));
}

// ---- classic HFS (hfsutils, genisoimage) ----

// hls -laR of the mounted image: path -> (directory, data size, resource size).
struct HlsEntry {
    // For a folder both sizes stay 0, here and in the entries the test builds from the reader, so
    // the two sides compare equal.
    bool directory = false;
    std::uint64_t dataSize = 0;
    std::uint64_t resourceSize = 0;
};
// hfsutils lock the image while one of them has it open, so tests running at the
// same time each list a private copy.
std::map<std::string, HlsEntry> hlsListing(const fs::path& image, const fs::path& home) {
    const fs::path copy = home / image.filename();
    fs::copy_file(image, copy, fs::copy_options::overwrite_existing);
    test::hfsutil(home, {"hmount", copy.string()});
    const std::string out = test::hfsutil(home, {"hls", "-laRU"});
    test::hfsutil(home, {"humount"});
    std::map<std::string, HlsEntry> listing;
    // Group 1 is the resource fork's size and group 2 the data fork's, the reverse of HlsEntry's
    // order. The date ends in a time or a year, and the name takes the rest of the line, so spaces
    // in it survive.
    const std::regex file(R"(^f\S*\s+\S+/\S+\s+(\d+)\s+(\d+) \w{3} [ \d]\d\s+(?:\d\d:\d\d|\d{4}) (.*)$)");
    const std::regex dir(R"(^d\s+\d+ items?\s+\w{3} [ \d]\d\s+(?:\d\d:\d\d|\d{4}) (.*)$)");
    // Stays empty until the first folder heading, so entries of the root get bare names.
    std::string prefix;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        // Entry lines start with f or d, so a leading colon can only be a heading. The length test
        // keeps a lone ":" from reaching the substr below.
        if (line.size() > 1 && line.front() == ':' && line.back() == ':') {
            // ":Docs:Sub:" heads the listing of that folder.
            prefix.clear();
            // ":Docs:Sub:" has 10 characters; the 8 from position 1 are "Docs:Sub", which become
            // the prefix "Docs/Sub/".
            std::string path = line.substr(1, line.size() - 2);
            for (char& c : path) c = c == ':' ? '/' : c;
            prefix = path + "/";
        } else if (std::regex_match(line, m, file)) {
            const std::string name = m[3];
            // hls prints the stored name bytes, so they are put into the portable form before they
            // serve as a key that can match a reader path.
            listing[prefix + portableLegacyName(name.data(), name.size(), "x")] = {false, std::stoull(m[2]),
                                                                                   std::stoull(m[1])};
        } else if (std::regex_match(line, m, dir)) {
            const std::string name = m[1];
            listing[prefix + portableLegacyName(name.data(), name.size(), "x")] = {true, 0, 0};
        }
    }
    // Lines that fit none of the three forms, such as blank ones between folders, have been
    // skipped.
    return listing;
}

// Builds the same path-to-sizes map from both sides and compares them entry by entry. Literal
// names follow, because both sides hold escaped names and agreement alone would not pin the
// escaped form.
TEST(HfsClassic, ListsLikeHlsWithResourceForksAsStreams) {
    const fs::path dir = test::classicFixture();
    test::TempDir home;
    const auto expected = hlsListing(dir / "classic.img", home.path());
    test::FileImageSource source((dir / "classic.img").string());
    EXPECT_EQ(hfsDriver().probe(source, 0, source.size()), "HFS");
    const auto reader = openImage(source);
    EXPECT_EQ(reader->name(), "HFS");
    const auto entries = walk(*reader);
    std::map<std::string, HlsEntry> ours;
    for (const auto& [path, f] : entries) {
        // A folder's own size is replaced by 0, as hlsListing records no size for folders.
        HlsEntry e{f.directory, f.directory ? 0 : f.size, 0};
        // The last stream's size is kept, not a sum; the resource fork is the one stream expected
        // on these files.
        for (const auto& s : reader->namedStreams(f)) e.resourceSize = s.size;
        ours[path] = e;
    }
    // With equal counts, finding each expected path below also proves that the reader lists
    // nothing extra.
    ASSERT_EQ(ours.size(), expected.size());
    for (const auto& [path, e] : expected) {
        // Must come before the lookups: operator[] on a missing path would insert an empty entry
        // and hide the absence.
        ASSERT_TRUE(ours.contains(path)) << path;
        EXPECT_EQ(ours[path].directory, e.directory) << path;
        EXPECT_EQ(ours[path].dataSize, e.dataSize) << path;
        EXPECT_EQ(ours[path].resourceSize, e.resourceSize) << path;
    }
    // Stored bytes from 0x80 are escaped, never converted, even where they would be UTF-8.
    EXPECT_TRUE(ours.contains("Caf%8E"));
    EXPECT_TRUE(ours.contains("%C3%A9t%C3%A9"));
    EXPECT_EQ(reader->find("").path, "");
    EXPECT_TRUE(reader->find("/").directory);
}

// Every folder of a sound classic volume (hformat's, genisoimage's) is intact,
// with no line. A zeroed catalogue leaf loses the entries it held: their
// folder's record counts them, so the folder is listed short of its count and
// is not intact, with a line saying how many are lost.
TEST(HfsClassic, AFolderListedShortOfItsCountIsNotIntact) {
    const fs::path dir = test::classicFixture();
    // Opens a fresh reader and maps each folder to its layout and the number of entries listed in
    // it. The issue lines are fetched after the walk, so those raised by listing are included.
    const auto folderStates = [](ImageSource& source, std::vector<std::string>& issues) {
        const auto reader = openImage(source);
        std::map<std::string, std::pair<FileLayout, std::size_t>> out;
        // A std::function, since the lambda has to call itself by name to descend.
        std::function<void(const ImageFile&)> visit = [&](const ImageFile& folder) {
            const auto listed = reader->list(folder);
            for (const ImageFile& f : listed)
                if (f.directory) visit(f);
            // The root's path is empty; "/" is the name the issue lines expected below give it.
            out[folder.path.empty() ? "/" : folder.path] = {reader->layout(folder), listed.size()};
        };
        visit(reader->find(""));
        issues = reader->volumeIssues();
        return out;
    };
    std::vector<std::string> issues;
    for (const char* image : {"classic.img", "hybrid.iso"}) {
        test::FileImageSource source((dir / image).string());
        for (const auto& [path, state] : folderStates(source, issues))
            EXPECT_EQ(state.first.state, FileState::intact) << image << ": " << path;
        // Comparing with an empty vector, rather than testing empty(), makes a failure print the
        // unexpected lines.
        EXPECT_EQ(issues, std::vector<std::string>{}) << image;
    }

    std::string bytes = test::readFile(dir / "classic.img");
    std::vector<std::byte> img(bytes.size());
    std::memcpy(img.data(), bytes.data(), bytes.size());
    test::MemoryImageSource sound(img);
    // Taken before the bytes are changed further down: these listings supply the full entry counts
    // that the damaged volume is measured against.
    const auto before = folderStates(sound, issues);
    // The catalogue's node size and its leaf chain as far as the master
    // directory block's three extents reach (it goes on in overflow records).
    const std::uint64_t blockSize = loadBe32(img.data() + 1024 + 20);
    // The field counts 512-byte sectors from the start of the volume, whatever the allocation
    // block size: a value of 16 would put block zero at byte 8,192.
    const std::uint64_t area = std::uint64_t{loadBe16(img.data() + 1024 + 28)} * 512;
    // Turns an offset within the catalogue file into an image offset by using up the extents in
    // turn. With 512-byte blocks and a first extent of 10 blocks, offset 5,632 passes the first
    // 5,120 bytes and lands 512 bytes into the second extent. Past the third extent there is no
    // answer.
    const auto nodeAt = [&](std::uint64_t forkOffset) -> std::optional<std::uint64_t> {
        for (int e = 0; e < 3; ++e) {
            const std::uint64_t start = loadBe16(img.data() + 1024 + 150 + 4 * e);
            const std::uint64_t length = loadBe16(img.data() + 1024 + 152 + 4 * e) * blockSize;
            if (forkOffset < length) return area + start * blockSize + forkOffset;
            forkOffset -= length;
        }
        return std::nullopt;
    };
    // Node 0 is the B-tree's header node. Its header record starts after the 14-byte node
    // descriptor, so the first leaf's number is at byte 24 and the node size at byte 32.
    const std::uint64_t header = *nodeAt(0);
    const std::uint32_t nodeSize = loadBe16(img.data() + header + 32);
    std::vector<std::uint64_t> chain;
    // Follows the forward link in a leaf's first four bytes. The walk ends at link 0, at a node
    // beyond the three extents, or after 1,000 nodes, so a circular chain cannot hang the test.
    for (auto at = nodeAt(std::uint64_t{loadBe32(img.data() + header + 24)} * nodeSize);
         at && chain.size() < 1000;) {
        chain.push_back(*at);
        const std::uint32_t next = loadBe32(img.data() + *at);
        if (next == 0) break;
        at = nodeAt(std::uint64_t{next} * nodeSize);
    }
    // Not the first leaf, which holds the root's own record.
    ASSERT_GE(chain.size(), 2u);
    const std::uint64_t victim = chain[1];
    // Clears the whole node, so its links and record count go along with the records.
    std::fill_n(img.begin() + static_cast<std::ptrdiff_t>(victim), nodeSize, std::byte{0});
    test::MemoryImageSource damaged(img);
    const auto after = folderStates(damaged, issues);
    std::size_t shortFolders = 0;
    // Walks the damaged result, not the sound one, because a folder whose own record was in the
    // lost leaf may no longer be listed at all.
    for (const auto& [path, state] : after) {
        SCOPED_TRACE(path);
        ASSERT_TRUE(before.contains(path));
        // The sound listing can stand for the folder record's count, since the first half of the
        // test found those folders intact.
        const std::size_t count = before.at(path).second, listed = state.second;
        if (listed == count) {
            EXPECT_EQ(state.first.state, FileState::intact);
            continue;
        }
        ++shortFolders;
        ASSERT_LT(listed, count);
        // If 7 of 10 entries are still listed, this reads "3 of the 10 entries its folder record
        // counts". The layout's detail and the volume's issue line must carry the same wording.
        const std::string missing = std::to_string(count - listed) + " of the " + std::to_string(count) +
                                    " entries its folder record counts";
        EXPECT_EQ(state.first.state, FileState::partial);
        EXPECT_EQ(state.first.detail, "listed without " + missing);
        const std::string line = "HFS folder " + path + " is listed without " + missing + "; they are lost";
        EXPECT_EQ(std::count(issues.begin(), issues.end(), line), 1)
            << line << testing::PrintToString(issues);
    }
    // Without this the loop could pass with no short folder at all, and the damage would have
    // tested nothing.
    EXPECT_GE(shortFolders, 1u);
    // The catalogue's index names the folder the lost leaf began with.
    EXPECT_EQ(
        std::count_if(issues.begin(), issues.end(),
                      [](const std::string& line) {
                          // Matches the fixed parts of the line only; the node number and the
                          // folder it names are left open. Exactly one such line is expected for
                          // the one lost leaf.
                          return line.starts_with("HFS catalog node ") &&
                                 line.find(" is lost; by the catalogue's index it held entries of folder ") !=
                                     std::string::npos;
                      }),
        1)
        << testing::PrintToString(issues);
}

// The expected bytes are regenerated with the sizes and seeds that classicFixture used, so a
// change there must be repeated here.
TEST(HfsClassic, ContentsResourceForkAndOverflowExtentsReadBack) {
    const fs::path dir = test::classicFixture();
    test::FileImageSource source((dir / "classic.img").string());
    const auto reader = openImage(source);
    const struct {
        const char* path;
        std::string bytes;
    } cases[] = {{"Docs/a.txt", "hello classic\n"},
                 {"Docs/Sub/b.bin", test::hfsPattern(70000, 2)},
                 {"frag.bin", test::hfsPattern(60000, 5)},
                 {"WithRes", "data fork\n"}};
    for (const auto& c : cases) {
        const ImageFile f = reader->find(c.path);
        EXPECT_EQ(contents(source, *reader, f), c.bytes) << c.path;
    }
    // The fragmented file really has more than three extents (overflow records).
    EXPECT_GT(reader->layout(reader->find("frag.bin")).extents.size(), 3u);

    const ImageFile withRes = reader->find("WithRes");
    EXPECT_EQ(withRes.namedStreamCount, 1u);
    const auto streams = reader->namedStreams(withRes);
    ASSERT_EQ(streams.size(), 1u);
    EXPECT_EQ(streams[0].streamName, "com.apple.ResourceFork");
    // A stream has the path of the file it belongs to; streamName is what tells the two apart.
    EXPECT_EQ(streams[0].path, "WithRes");
    EXPECT_EQ(streams[0].size, 286u);
    EXPECT_EQ(contents(source, *reader, streams[0]), test::hfsPattern(286, 3));
    EXPECT_TRUE(reader->namedStreams(reader->find("Docs/a.txt")).empty());

    const auto receipt = reader->receiptFields(withRes);
    ASSERT_EQ(receipt.size(), 1u);
    EXPECT_EQ(receipt[0].key, "hfs_modified_seconds_since_1904");
    EXPECT_EQ(receipt[0].value, "2952790016");  // 0xB0000000 from the MacBinary header
}

// Takes the ranges as a map of the used parts of the image and checks it against the files'
// extents, then checks its order.
TEST(HfsClassic, AllocatedRangesStartWithTheAreaBeforeBlockZero) {
    const fs::path dir = test::classicFixture();
    test::FileImageSource source((dir / "classic.img").string());
    const auto reader = openImage(source);
    const auto ranges = reader->allocatedRanges();
    ASSERT_FALSE(ranges.empty());
    EXPECT_EQ(ranges[0].offset, 0u);
    // Every file's bytes lie inside the allocated ranges.
    for (const auto& [path, f] : walk(*reader)) {
        if (f.directory) continue;
        for (const auto& e : reader->layout(f).extents) {
            bool inside = false;
            // An extent has to fit inside a single range. One that straddled two neighbouring
            // ranges would fail, even if together they covered it.
            for (const auto& r : ranges)
                inside |= e.imageOffset >= r.offset && e.imageOffset + e.length <= r.offset + r.length;
            EXPECT_TRUE(inside) << path;
        }
    }
    // Strictly greater, so ranges must be sorted, must not overlap and must not even touch: after
    // a range covering bytes 0 to 99, the next may start at 101 but not at 100.
    for (std::size_t i = 1; i < ranges.size(); ++i)
        EXPECT_GT(ranges[i].offset, ranges[i - 1].offset + ranges[i - 1].length);
}

// Enlarges the extents-overflow file's recorded size so that it would need overflow records of its
// own, and expects the open itself to fail.
TEST(HfsClassic, SelfFragmentedExtentsFileIsRefused) {
    std::string image = test::readFile(test::classicFixture() / "classic.img");
    // The casts to unsigned char matter where char is signed: a byte such as 0x80 would otherwise
    // widen with its upper bits set and spoil the sum.
    const auto be32 = [&](std::size_t at) {
        return std::uint32_t{static_cast<unsigned char>(image[at])} << 24 |
               std::uint32_t{static_cast<unsigned char>(image[at + 1])} << 16 |
               std::uint32_t{static_cast<unsigned char>(image[at + 2])} << 8 |
               std::uint32_t{static_cast<unsigned char>(image[at + 3])};
    };
    // One block more than the three header extents of the extents-overflow
    // file hold, in both copies of the master directory block.
    const std::uint32_t grown = be32(1024 + 130) + be32(1024 + 20);
    // Both copies must be changed, since the expected message shows that the alternate is tried
    // after the main one fails. In the 800K image (819,200 bytes) that copy is at byte 818,176.
    for (const std::size_t mdb : {std::size_t{1024}, image.size() - 1024})
        for (int i = 0; i < 4; ++i) image[mdb + 130 + i] = static_cast<char>(grown >> (24 - 8 * i));
    std::vector<std::byte> bytes(image.size());
    std::memcpy(bytes.data(), image.data(), image.size());
    test::MemoryImageSource source(std::move(bytes));
    EXPECT_EQ(test::errorOf([&] { openImage(source); }),
              "self-fragmented HFS extent tree is not supported; its alternate copy at byte " +
                  std::to_string(image.size() - 1024) + " fails alike");
}

// Such an image carries an ISO 9660 tree beside the HFS one, so the probe result matters here as
// well as the contents. Against hls only the paths are compared.
TEST(HfsClassic, GenisoimageHybridOpensAsHfs) {
    const fs::path dir = test::classicFixture();
    test::FileImageSource source((dir / "hybrid.iso").string());
    EXPECT_EQ(hfsDriver().probe(source, 0, source.size()), "HFS");
    const auto reader = openImage(source);
    EXPECT_EQ(contents(source, *reader, reader->find("readme.txt")), "hybrid\n");
    EXPECT_EQ(contents(source, *reader, reader->find("sub/data.bin")), test::hfsPattern(3000, 6));
    test::TempDir home;
    std::set<std::string> expected, ours;
    for (const auto& [path, e] : hlsListing(dir / "hybrid.iso", home.path())) expected.insert(path);
    for (const auto& [path, f] : walk(*reader)) ours.insert(path);
    EXPECT_EQ(ours, expected);
}

// ---- HFS+ and HFSX (test builder) ----

std::set<std::string> flsPaths(const fs::path& image) {
    // Asks for a recursive listing with full paths. The path follows a tab, after the entry's type
    // and number. A failing tool throws, so it cannot pass for an empty volume.
    const auto r = test::runCommand({"fls", "-f", "hfsp", "-r", "-p", image.string()});
    if (r.status != 0) throw std::runtime_error("fls failed: " + r.err);
    std::set<std::string> out;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        const auto tab = line.find('\t');
        if (tab != std::string::npos) out.insert(line.substr(tab + 1));
    }
    return out;
}

std::set<std::string> sevenZipPaths(const fs::path& image) {
    const auto r = test::runCommand({"7zz", "l", "-slt", "-thfs", image.string()});
    if (r.status != 0) throw std::runtime_error("7zz failed: " + r.out + r.err);
    std::set<std::string> out;
    std::istringstream lines(r.out);
    bool started = false;
    for (std::string line; std::getline(lines, line);) {
        // Before the dashes, 7zz describes the archive itself, also with a "Path = " line that
        // must not count as an entry.
        if (line == "----------") started = true;
        // 7-Zip names every entry below a top folder named after the volume.
        if (started && line.rfind("Path = ", 0) == 0) {
            // "Path = Plus Vol/Docs/a.txt" yields "Docs/a.txt". The top folder's own line has no
            // slash and is dropped.
            const auto slash = line.find('/');
            if (slash != std::string::npos) out.insert(line.substr(slash + 1));
        }
    }
    return out;
}

// Our paths as the peers print them: without escapes for the characters the
// test volumes use, and without the private metadata folder's NUL bytes.
std::set<std::string> ourPaths(FilesystemReader& reader) {
    std::set<std::string> out;
    for (const auto& [path, f] : walk(reader)) out.insert(path);
    return out;
}

class HfsPlusVolumes : public ::testing::TestWithParam<bool> {
protected:
    // The test parameter is true for HFSX and false for HFS+.
    fs::path image() const { return test::plusFixture() / (GetParam() ? "hfsx.img" : "plus.img"); }
};

// Goes through plusVolume's entries: plain, fragmented, decomposed and forked files read back,
// while compressed files and links are found but refused.
TEST_P(HfsPlusVolumes, OpensAndReadsEveryKindOfEntry) {
    test::FileImageSource source(image().string());
    const std::string kind = GetParam() ? "HFSX" : "HFS+";
    EXPECT_EQ(hfsDriver().probe(source, 0, source.size()), kind);
    const auto reader = openImage(source);
    EXPECT_EQ(reader->name(), kind);

    EXPECT_EQ(contents(source, *reader, reader->find("hello.txt")), test::plusHello());
    EXPECT_EQ(contents(source, *reader, reader->find("Docs/a.txt")), test::hfsPattern(5000, 9));
    EXPECT_EQ(contents(source, *reader, reader->find("frag.bin")), test::plusFragmented());
    // Twenty-one one-block extents, eight in the record and the rest in overflow records.
    EXPECT_EQ(reader->layout(reader->find("frag.bin")).extents.size(), 21u);

    // NFD names keep both code points; the precomposed form finds nothing.
    EXPECT_EQ(contents(source, *reader, reader->find("Docs/Re\xCC\x81sume\xCC\x81.txt")), "decomposed\n");
    EXPECT_EQ(test::errorOf([&] { reader->find("Docs/R\xC3\xA9sum\xC3\xA9.txt"); }),
              "HFS path not found: Docs/R\xC3\xA9sum\xC3\xA9.txt");
    // Lookup goes by exact name even on HFS+, whose catalogue order ignores case. A path that
    // continues below a file is reported as not found too.
    EXPECT_EQ(test::errorOf([&] { reader->find("HELLO.TXT"); }), "HFS path not found: HELLO.TXT");
    EXPECT_EQ(test::errorOf([&] { reader->find("hello.txt/x"); }), "HFS path not found: hello.txt/x");

    const ImageFile withRsrc = reader->find("withrsrc");
    EXPECT_EQ(withRsrc.namedStreamCount, 1u);
    const auto streams = reader->namedStreams(withRsrc);
    ASSERT_EQ(streams.size(), 1u);
    EXPECT_EQ(contents(source, *reader, streams[0]), test::plusResource());
    // The fork is chosen by streamName, so a stream with an altered name has to be refused instead
    // of falling back to another fork.
    ImageFile bogus = streams[0];
    bogus.streamName = "com.apple.Other";
    EXPECT_EQ(test::errorOf([&] { reader->layout(bogus); }), "unknown HFS fork");

    const std::string compressed = "HFS compressed files require decompression not supported by this reader";
    const std::string link = "HFS links and special files are not extracted";
    const struct {
        const char* path;
        const std::string& reason;
    } refused[] = {{"compressed.txt", compressed}, {"link", link}, {"hardlink", link}};
    for (const auto& c : refused) {
        // A refused entry can still be found and carries its reason; layout then throws the same
        // text.
        const ImageFile f = reader->find(c.path);
        EXPECT_EQ(f.unsupportedReason, c.reason) << c.path;
        EXPECT_EQ(test::errorOf([&] { reader->layout(f); }), c.reason) << c.path;
    }
    // The hard link's target stays readable in the private metadata folder.
    EXPECT_EQ(contents(source, *reader, reader->find("%00%00%00%00HFS+ Private Data/iNode100")),
              "linked data\n");

    if (GetParam()) {
        // These names differ only in case, so both must exist side by side and lead to different
        // files.
        EXPECT_EQ(contents(source, *reader, reader->find("Case")), "upper\n");
        EXPECT_EQ(contents(source, *reader, reader->find("case")), "lower\n");
    }
    EXPECT_EQ(reader->find("").unsupportedReason, "");
    const auto root = reader->list(reader->find(""));
    // Strict order also rules out the same path being listed twice.
    for (std::size_t i = 1; i < root.size(); ++i) EXPECT_LT(root[i - 1].path, root[i].path);
    // hello.txt is the first file added and so has id 16; the builder dates a file kDate plus its
    // id, which gives 3489660944.
    EXPECT_EQ(reader->receiptFields(reader->find("hello.txt"))[0].value,
              std::to_string(test::HfsPlusBuilder::kDate + 16));
}

TEST_P(HfsPlusVolumes, PeerToolsAgreeWithTheListing) {
    test::FileImageSource source(image().string());
    const auto reader = openImage(source);
    std::set<std::string> ours;
    for (const auto& p : ourPaths(*reader))
        if (p.rfind("%00", 0) != 0) ours.insert(p);  // peers hide the private metadata folder

    std::set<std::string> fls;
    // Names starting with $ are entries fls adds for the volume's metadata files.
    for (const auto& p : flsPaths(image()))
        if (p.find("HFS+ Private Data") == std::string::npos && p.rfind("$", 0) != 0) fls.insert(p);
    EXPECT_EQ(fls, ours);

    std::set<std::string> seven;
    for (const auto& p : sevenZipPaths(image()))
        if (p.find("HFS+ Private Data") == std::string::npos && p.find("[SYSTEM]") == std::string::npos)
            seven.insert(p);
    EXPECT_EQ(seven, ours);

    const auto info = test::runCommand({"fshfsinfo", "-H", image().string()});
    ASSERT_EQ(info.status, 0) << info.out << info.err;
    std::set<std::string> hierarchy;
    std::istringstream lines(info.out);
    for (std::string line; std::getline(lines, line);)
        if (line.size() > 1 && line[0] == '/') hierarchy.insert(line.substr(1));
    // Checked in one direction only: this output holds other text besides the paths, so extra
    // lines starting with a slash are not held against the reader.
    for (const auto& p : ours) EXPECT_TRUE(hierarchy.contains(p)) << p;
}

// Test name suffixes may hold only letters, digits and underscores, hence HFSPlus instead of HFS+.
INSTANTIATE_TEST_SUITE_P(PlusAndX, HfsPlusVolumes, ::testing::Bool(),
                         [](const auto& testInfo) { return testInfo.param ? "HFSX" : "HFSPlus"; });

}  // namespace
}  // namespace tvn
