#pragma once

// Shared HFS test volumes: classic HFS made with hfsutils (and a genisoimage
// hybrid), HFS+ and HFSX made with the test builder. Built once per build tree.

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "filesystems/ext/ext_fixture.h"
#include "filesystems/hfs/hfsplus_builder.h"

namespace tvn::test {

// Bytes of a deterministic pattern, so expected contents need no stored copy.
inline std::string hfsPattern(std::size_t size, unsigned seed) {
    std::string s(size, '\0');
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& c : s) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 23);
    }
    return s;
}

// A MacBinary II file carrying both forks, the input `hcopy -m` expects.
inline std::string macBinary(const std::string& name, const std::string& data, const std::string& resource) {
    std::string h(128, '\0');
    h[1] = static_cast<char>(name.size());
    h.replace(2, name.size(), name);
    h.replace(65, 8, "TEXTttxt");
    const auto be32 = [&](std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) h[at + i] = static_cast<char>(v >> (24 - 8 * i));
    };
    be32(83, static_cast<std::uint32_t>(data.size()));
    be32(87, static_cast<std::uint32_t>(resource.size()));
    be32(91, 0xB0000000u);
    be32(95, 0xB0000000u);
    h[122] = static_cast<char>(129);
    h[123] = static_cast<char>(129);
    std::uint16_t crc = 0;  // CRC-16/XMODEM over bytes 0..123
    for (int i = 0; i < 124; ++i) {
        crc ^= static_cast<std::uint16_t>(static_cast<unsigned char>(h[i]) << 8);
        for (int b = 0; b < 8; ++b)
            crc = (crc & 0x8000) ? static_cast<std::uint16_t>((crc << 1) ^ 0x1021) : crc << 1;
    }
    h[124] = static_cast<char>(crc >> 8);
    h[125] = static_cast<char>(crc & 0xFF);
    const auto padded = [](std::string s) {
        s.resize((s.size() + 127) / 128 * 128, '\0');
        return s;
    };
    return h + padded(data) + padded(resource);
}

// hfsutils keep their current volume in $HOME/.hcwd: every run gets a private HOME.
inline std::string hfsutil(const std::filesystem::path& home, std::vector<std::string> argv) {
    const auto r = runCommand(argv, {}, {"HOME=" + home.string()});
    if (r.status != 0) {
        std::string line;
        for (const auto& a : argv) line += a + " ";
        throw std::runtime_error(line + "failed: " + r.err + r.out);
    }
    return r.out;
}

// classic.img: hformat volume "Classic Vol" with Docs/, Docs/Sub/, text files, a
// file with a 286-byte resource fork, a Mac Roman name and a file fragmented
// into overflow records; hybrid.iso: genisoimage -hfs of a small tree.
inline std::filesystem::path classicFixture() {
    return sharedFixture("hfs-classic-v2", [](const std::filesystem::path& dir) {
        const auto home = dir / "home";
        std::filesystem::create_directories(home);
        const auto image = dir / "classic.img";
        mustRun({"truncate", "-s", "800K", image.string()});
        hfsutil(home, {"hformat", "-l", "Classic Vol", image.string()});
        hfsutil(home, {"hmount", image.string()});
        hfsutil(home, {"hmkdir", ":Docs"});
        hfsutil(home, {"hmkdir", ":Docs:Sub"});
        writeFile(dir / "a.txt", "hello classic\n");
        hfsutil(home, {"hcopy", "-r", (dir / "a.txt").string(), ":Docs:a.txt"});
        writeFile(dir / "b.bin", hfsPattern(70000, 2));
        hfsutil(home, {"hcopy", "-r", (dir / "b.bin").string(), ":Docs:Sub:b.bin"});
        writeFile(dir / "res.bin", macBinary("WithRes", "data fork\n", hfsPattern(286, 3)));
        hfsutil(home, {"hcopy", "-m", (dir / "res.bin").string(), ":WithRes"});
        writeFile(dir / "roman.txt", "roman\n");
        hfsutil(home, {"hcopy", "-r", (dir / "roman.txt").string(), ":Caf\x8E"});
        hfsutil(home, {"hcopy", "-r", (dir / "roman.txt").string(), ":\xC3\xA9t\xC3\xA9"});
        // Fill the volume with small files, delete every other one, then copy a
        // file that only fits in the holes: its extents spill into the overflow
        // tree (the catalogue grows fragmented too).
        writeFile(dir / "chunk", hfsPattern(3000, 4));
        int count = 0;
        while (runCommand({"hcopy", "-r", (dir / "chunk").string(), ":f" + std::to_string(count)}, {},
                          {"HOME=" + home.string()})
                   .status == 0)
            ++count;
        for (int i = 0; i < count; i += 2) hfsutil(home, {"hdel", ":f" + std::to_string(i)});
        writeFile(dir / "frag.bin", hfsPattern(60000, 5));
        hfsutil(home, {"hcopy", "-r", (dir / "frag.bin").string(), ":frag.bin"});
        hfsutil(home, {"humount"});

        std::filesystem::create_directories(dir / "iso" / "sub");
        writeFile(dir / "iso" / "readme.txt", "hybrid\n");
        writeFile(dir / "iso" / "sub" / "data.bin", hfsPattern(3000, 6));
        mustRun(
            {"genisoimage", "-quiet", "-hfs", "-o", (dir / "hybrid.iso").string(), (dir / "iso").string()});
    });
}

// The contents of the builder volumes, checked by several tests.
inline const std::string& plusHello() {
    static const std::string s = "hello world\n";
    return s;
}
inline std::string plusFragmented() { return hfsPattern(20 * 4096 + 123, 7); }
inline std::string plusResource() { return hfsPattern(286, 8); }

// An HFS+ (or HFSX) volume of 1,024 blocks of 4,096 bytes: hello.txt, Docs/ with
// a.txt and an NFD-named file, a fragmented file needing overflow records, a file
// with a resource fork, a decmpfs-compressed file, a symbolic link, a hard link
// with its inode in the private metadata folder; on HFSX also "Case" beside "case".
inline std::vector<std::byte> plusVolume(bool hfsx) {
    HfsPlusBuilder b(hfsx, 4096, 1024, u"Plus Vol");
    b.addFile(2, u"hello.txt", plusHello());
    b.addFile(2, u"three.bin", hfsPattern(10000, 10));
    const auto docs = b.addFolder(2, u"Docs");
    b.addFile(docs, u"a.txt", hfsPattern(5000, 9));
    b.addFile(docs, u"Re\u0301sume\u0301.txt", "decomposed\n");
    HfsPlusBuilder::FileOptions frag;
    frag.fragmented = true;
    b.addFile(2, u"frag.bin", plusFragmented(), frag);
    HfsPlusBuilder::FileOptions res;
    res.resourceFork = plusResource();
    b.addFile(2, u"withrsrc", "data\n", res);
    HfsPlusBuilder::FileOptions compressed;
    compressed.ownerFlags = 0x20;
    // decmpfs header "fpmc", type 3 (inline), size 6, then 0xFF: stored uncompressed.
    compressed.decmpfs = std::string("fpmc\x03\0\0\0\x06\0\0\0\0\0\0\0\xFF", 17) + "small\n";
    b.addFile(2, u"compressed.txt", "", compressed);
    HfsPlusBuilder::FileOptions link;
    link.fileMode = 0120755;
    b.addFile(2, u"link", "hello.txt", link);
    const auto priv = b.addFolder(2, std::u16string(4, u'\0') + u"HFS+ Private Data", 040000);
    const std::uint32_t inodeId = 100;
    b.addFile(priv, u"iNode" + std::u16string(u"100"), "linked data\n");
    HfsPlusBuilder::FileOptions hard;
    std::memcpy(hard.finderType, "hlnk", 4);
    std::memcpy(hard.finderCreator, "hfs+", 4);
    hard.special = inodeId;
    hard.recordFlags = 0x0022;
    hard.fileMode = 0100644;
    b.addFile(2, u"hardlink", "", hard);
    if (hfsx) {
        b.addFile(2, u"Case", "upper\n");
        b.addFile(2, u"case", "lower\n");
    }
    return b.build();
}

inline std::filesystem::path plusFixture() {
    return sharedFixture("hfs-plus-v2", [](const std::filesystem::path& dir) {
        for (bool hfsx : {false, true}) {
            const auto bytes = plusVolume(hfsx);
            writeFile(dir / (hfsx ? "hfsx.img" : "plus.img"),
                      std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        }
    });
}

}  // namespace tvn::test
