/*
 * Tests the PAR2 packet layer in both directions, in memory and with no files. Encoding and
 * scanning are checked first: a packet must be framed under its hash, and the scanner must find
 * intact packets among foreign bytes and count damaged ones. The parsers are then given bare
 * bodies, malformed ones that must be refused with an exact message and built ones that must come
 * back unchanged. The last test ties file and set IDs to the MD5 of the bytes they stand for.
 */
#include "par2/packets.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "util/errors.h"

namespace tvn::par2 {
namespace {

const Id16 kSet = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

std::vector<std::uint8_t> concat(std::initializer_list<std::vector<std::uint8_t>> parts) {
    std::vector<std::uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The header keeps its defaults, so a parser is judged on the body alone and a malformed body
// needs no valid hash to reach it.
Packet packetWithBody(std::vector<std::uint8_t> body) {
    Packet packet;
    packet.body = std::move(body);
    return packet;
}

TEST(Packets, EncodingFramesTheBodyUnderItsHash) {
    const std::vector<std::uint8_t> empty = encodePacket(kSet, kTypeCreator, {});
    // An empty body leaves just the 64-byte header, whose length field at byte 8 counts the header
    // too.
    ASSERT_EQ(empty.size(), 64u);
    EXPECT_EQ(0, std::memcmp(empty.data(), "PAR2\0PKT", 8));
    EXPECT_EQ(empty[8], 64);
    // The hash at bytes 16 to 31 covers everything from byte 32 to the end: set ID, type and body.
    // The magic and the length lie outside it.
    const Md5Digest hash = Md5::of(empty.data() + 32, 32);
    EXPECT_EQ(0, std::memcmp(empty.data() + 16, hash.data(), 16));
    // Starts at a wrong value to show that the scan sets the count to 0 instead of adding to what
    // was there.
    std::uint64_t damaged = 99;
    const auto found = scanPackets(empty.data(), empty.size(), &damaged);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(damaged, 0u);
    EXPECT_TRUE(found[0].isType(kTypeCreator));
    EXPECT_EQ(found[0].header.setId, kSet);
    EXPECT_TRUE(found[0].body.empty());

    // Packet lengths are multiples of 4, so a 3-byte body is refused, not padded on the quiet.
    EXPECT_THROW(encodePacket(kSet, kTypeMain, {1, 2, 3}), ToolError);
}

TEST(Packets, ScanSkipsForeignBytesAndCountsDamage) {
    const auto first = encodePacket(kSet, kTypeCreator, buildCreatorBody("first creator"));
    const auto second = encodePacket(kSet, kTypeCreator, buildCreatorBody("second"));
    // Foreign bytes with stray "P"s and a lone magic-less "PAR2".
    std::vector<std::uint8_t> foreign(100, 'x');
    std::memcpy(foreign.data() + 10, "PAR2 not a packet P", 19);
    {
        const auto buffer = concat({first, foreign, second});
        std::uint64_t damaged = 9;
        const auto found = scanPackets(buffer.data(), buffer.size(), &damaged);
        ASSERT_EQ(found.size(), 2u);
        // Bytes between packets are not damage, even where they begin like a packet; the full
        // 8-byte magic has to match first.
        EXPECT_EQ(damaged, 0u);
        EXPECT_EQ(parseCreator(found[0]), "first creator");
        EXPECT_EQ(parseCreator(found[1]), "second");
    }
    // A flipped bit in the hash, or in anything it covers, makes one damaged packet. In the magic
    // it makes none, because without the magic there is no packet to speak of. The last mask, 64 ^
    // 66 = 2, flips bit 1 of the length, which is then no longer a multiple of 4.
    const struct {
        const char* what;
        std::size_t offset;  // inside `first`
        std::uint8_t mask;
        std::size_t foundPackets;
        std::uint64_t damaged;
    } cases[] = {
        {"bit in the hash", 16, 0x01, 1, 1}, {"bit in the set id", 40, 0x80, 1, 1},
        {"bit in the type", 60, 0x02, 1, 1}, {"bit in the body", 70, 0x10, 1, 1},
        {"bit in the magic", 2, 0x04, 1, 0}, {"length 66", 8, 64 ^ 66, 1, 1},
    };
    for (const auto& c : cases) {
        auto broken = first;
        broken[c.offset] ^= c.mask;
        const auto buffer = concat({broken, second});
        std::uint64_t damaged = 0;
        const auto found = scanPackets(buffer.data(), buffer.size(), &damaged);
        // The intact second packet must be found in each case, so a bad packet may not end the
        // scan.
        EXPECT_EQ(found.size(), c.foundPackets) << c.what;
        EXPECT_EQ(damaged, c.damaged) << c.what;
    }
    {
        auto shortLength = first;
        // A declared length of 32 is less than the header itself and cannot be true.
        shortLength[8] = 32;
        const auto buffer = concat({shortLength, second});
        std::uint64_t damaged = 0;
        EXPECT_EQ(scanPackets(buffer.data(), buffer.size(), &damaged).size(), 1u);
        EXPECT_EQ(damaged, 1u);
    }
    {
        // A packet cut by one byte, with an intact one starting inside its declared length.
        auto cut = first;
        cut.pop_back();
        auto buffer = concat({cut, second});
        std::uint64_t damaged = 0;
        // The declared length now reaches one byte into the second packet. A scan that skipped
        // that far would land behind the start of the magic and miss the packet, so it has to
        // search on from inside the damaged one.
        const auto found = scanPackets(buffer.data(), buffer.size(), &damaged);
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(parseCreator(found[0]), "second");
        EXPECT_EQ(damaged, 1u);
    }
    // One byte short of a header gives no packets; the damage count may be left out.
    EXPECT_TRUE(scanPackets(first.data(), 63).empty());
}

TEST(Packets, ParsersRefuseMalformedBodies) {
    const std::vector<std::uint8_t> sliceSize4 = {4, 0, 0, 0, 0, 0, 0, 0};
    // A Main body is an 8-byte slice size, a 4-byte count of recoverable files and 16 bytes per
    // file ID. So 11 bytes are one too few, slice sizes 0 and 6 are not positive multiples of 4, 8
    // bytes of IDs are half an ID, and a count of 1 with no ID promises too much.
    const struct {
        std::vector<std::uint8_t> body;
        const char* text;
    } mains[] = {
        {std::vector<std::uint8_t>(11, 0), "PAR2 main packet is too short"},
        {concat({{0, 0, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 0}}), "PAR2 main packet declares an invalid slice size"},
        {concat({{6, 0, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 0}}), "PAR2 main packet declares an invalid slice size"},
        {concat({sliceSize4, {0, 0, 0, 0}, std::vector<std::uint8_t>(8, 0)}),
         "PAR2 main packet file-ID array is misaligned"},
        {concat({sliceSize4, {1, 0, 0, 0}}),
         "PAR2 main packet claims more recovery files than it carries IDs for"},
    };
    for (const auto& c : mains) {
        try {
            parseMain(packetWithBody(c.body));
            // ADD_FAILURE lets the loop go on, so one accepted body does not hide the cases after
            // it.
            ADD_FAILURE() << "accepted: " << c.text;
        } catch (const ToolError& e) {
            EXPECT_STREQ(e.what(), c.text);
        }
    }
    // Each body sits just past a limit. A description has 56 fixed bytes before its name, so 55 is
    // too short and 60 zero bytes leave a name of padding alone. Checksums are 20 bytes each after
    // a 16-byte file ID, which 24 does not divide into. A recovery slice needs its 4-byte exponent
    // and then some data.
    const struct {
        std::vector<std::uint8_t> body;
        int parser;  // 0 description, 1 slice checksums, 2 recovery slice
        const char* text;
    } others[] = {
        {std::vector<std::uint8_t>(55, 0), 0, "PAR2 file description packet is too short"},
        {std::vector<std::uint8_t>(60, 0), 0, "PAR2 file description packet has an empty name"},
        {std::vector<std::uint8_t>(15, 0), 1, "PAR2 slice checksum packet is too short"},
        {std::vector<std::uint8_t>(16 + 24, 0), 1, "PAR2 slice checksum packet array is misaligned"},
        {std::vector<std::uint8_t>(3, 0), 2, "PAR2 recovery slice packet is too short"},
        {std::vector<std::uint8_t>(4, 0), 2, "PAR2 recovery slice packet carries no data"},
    };
    for (const auto& c : others) {
        const Packet packet = packetWithBody(c.body);
        try {
            if (c.parser == 0) parseFileDescription(packet);
            if (c.parser == 1) parseIfsc(packet);
            if (c.parser == 2) parseRecoverySlice(packet);
            ADD_FAILURE() << "accepted: " << c.text;
        } catch (const ToolError& e) {
            EXPECT_STREQ(e.what(), c.text);
        }
    }
    // A creator text of padding alone is accepted and reads as empty, unlike a file name.
    EXPECT_EQ(parseCreator(packetWithBody({0, 0, 0, 0})), "");
}

TEST(Packets, BodiesRoundTrip) {
    MainPacket empty;
    empty.sliceSize = 4096;
    EXPECT_EQ(buildMainBody(empty).size(), 12u);
    const MainPacket parsedEmpty = parseMain(packetWithBody(buildMainBody(empty)));
    EXPECT_TRUE(parsedEmpty.recoverableFileIds.empty());
    EXPECT_TRUE(parsedEmpty.nonRecoverableFileIds.empty());

    MainPacket main;
    main.sliceSize = 65536;
    // Two recoverable IDs and one other: the body stores them in one array, and only the count
    // tells the parser where the first list ends.
    main.recoverableFileIds = {kSet, Id16{9}};
    main.nonRecoverableFileIds = {Id16{7}};
    const MainPacket parsedMain = parseMain(packetWithBody(buildMainBody(main)));
    EXPECT_EQ(parsedMain.sliceSize, 65536u);
    EXPECT_EQ(parsedMain.recoverableFileIds, main.recoverableFileIds);
    EXPECT_EQ(parsedMain.nonRecoverableFileIds, main.nonRecoverableFileIds);

    FileDescriptionPacket description;
    description.fileId = kSet;
    // Needs five bytes, so a length cut to 32 bits would come back without its leading 01.
    description.length = 0x0102030405ull;
    description.name = "abc";
    const auto body = buildFileDescriptionBody(description);
    // 56 fixed bytes and the 3 of the name make 59, padded with one zero to 60; the zero must not
    // come back as part of the name.
    ASSERT_EQ(body.size(), 60u);
    EXPECT_EQ(body.back(), 0);
    const FileDescriptionPacket parsed = parseFileDescription(packetWithBody(body));
    EXPECT_EQ(parsed.name, "abc");
    EXPECT_EQ(parsed.length, description.length);
    EXPECT_EQ(parsed.fileId, kSet);

    IfscPacket ifsc;
    ifsc.fileId = kSet;
    // Different digests and CRCs for the two slices, so entries swapped or read at the wrong
    // offset would show.
    ifsc.checksums = {{Md5Digest{1}, 0xDEADBEEF}, {Md5Digest{2}, 7}};
    const IfscPacket parsedIfsc = parseIfsc(packetWithBody(buildIfscBody(ifsc)));
    ASSERT_EQ(parsedIfsc.checksums.size(), 2u);
    EXPECT_EQ(parsedIfsc.checksums[0].crc32, 0xDEADBEEFu);
    EXPECT_EQ(parsedIfsc.checksums[1].md5, Md5Digest{2});

    const RecoverySlicePacket slice =
        parseRecoverySlice(packetWithBody(buildRecoverySliceBody({77, {1, 2, 3, 4}})));
    EXPECT_EQ(slice.exponent, 77u);
    EXPECT_EQ(slice.data, (std::vector<std::uint8_t>{1, 2, 3, 4}));
}

TEST(Packets, IdsDependOnHashLengthAndUnpaddedName) {
    const Md5Digest head = Md5::of("head", 4);
    EXPECT_EQ(computeFileId(head, 10, "chunk.zst"), computeFileId(head, 10, "chunk.zst"));
    EXPECT_NE(computeFileId(head, 10, "chunk.zst"), computeFileId(head, 10, "chunk.zs"));
    EXPECT_NE(computeFileId(head, 10, "chunk.zst"), computeFileId(head, 11, "chunk.zst"));
    std::vector<std::uint8_t> input(head.begin(), head.end());
    // Builds the hashed bytes by hand: the 16-byte head hash, the length 10 as eight little-endian
    // bytes, then the name without padding.
    for (int i = 0; i < 8; ++i) input.push_back(i == 0 ? 10 : 0);
    input.insert(input.end(), {'a', 'b', 'c'});
    EXPECT_EQ(computeFileId(head, 10, "abc"), Md5::of(input.data(), input.size()));

    std::vector<Id16> ids = {Id16{0x02, 0x00}, Id16{0x01, 0xFF, 0xFF}};
    sortFileIds(ids);
    EXPECT_EQ(ids[0][0], 0x01);
    MainPacket main;
    main.sliceSize = 4;
    const auto body = buildMainBody(main);
    // The set ID is the MD5 of the Main body, so a change of slice size or file list makes it a
    // different set.
    EXPECT_EQ(computeSetId(main), Md5::of(body.data(), body.size()));
}

}  // namespace
}  // namespace tvn::par2
