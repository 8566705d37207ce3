#pragma once

// Discs whose two trees name files as their makers derive names: a tree of the
// names every derivation rule meets (cut at 64 or 103 units and at 8.3 or 31
// characters, forbidden characters, dots, case, characters a byte or a UTF-16
// unit apart, hard links and copies), and the disc a maker makes of it with an
// option set, in one session or three.

#include <filesystem>
#include <string>
#include <vector>

#include "filesystems/ext/ext_fixture.h"
#include "support/test_support.h"
#include "util/bytes.h"

namespace tvn::test {

// Writes the tree under `root`. `collisions` adds names alike in their first
// 64 units, which genisoimage refuses to cut for Joliet.
inline void writeDerivedNames(const std::filesystem::path& root, bool collisions) {
    namespace fs = std::filesystem;
    const auto repeat = [](const std::string& s, int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out += s;
        return out;
    };
    const std::vector<std::string> names = {
        "short.c",
        std::string(96, 'a') + ".txt",
        std::string(113, 'c') + ".tar.gz",
        std::string(70, 'b') + ".c",
        std::string(60, 'd') + ".extension_long_one",
        "name.withaverylongextensionthatgoeson_and_on_and_on_and_on_and_on_and_on_x",
        "1234567890123456789012345678901234567890.t",
        "semi;colon.txt",
        "a;1",
        "x;y;z",
        "version;2",
        "x.y;z.txt",
        "star*q?col:bs\\quo\"lt<gt>pipe|.txt",
        "many.dots.in.a.name.txt",
        ".leading",
        "trailing.",
        "two dots..",
        "UPPER and lower.TxT",
        "tab\tin name",
        "-dash",
        "#hash%percent&amp",
        "\xC3\xBC\xC3\xB1\xC3\xAD\xC3\xA7\xC3\xB8"
        "d\xC3\xA9 " +
            repeat("\xC3\xA9", 70) + ".txt",
        repeat("\xC3\xA9", 15) + ".t" + repeat("\xC3\xA9t", 8),
        "emoji \xF0\x9F\x98\x80 " + repeat("\xF0\x9F\x98\x80", 40) + ".txt",
        repeat("\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE\xE5\x90\x8D\xE5\x89\x8D", 20) + ".txt",
        "ab.\xEA\xB5\xAD"
        "d\xE6\x97\xA5\xC3\xA8",
        "E!.l\xE3\x81\x8B\xC3\x86l.\xE3\x82\xAB\xC3\x9Cx1ei4y>Duk3_.ug..+rrn1DCew4n=_d31bM._ .h5ym q",
    };
    const std::vector<std::string> colliding = {
        std::string(96, 'a') + "2.txt", std::string(70, 'b'), std::string(80, 'f') + "1.txt",
        std::string(80, 'f') + "2.txt", "file1.txt",          "File1.txt"};
    const std::string longFolder = "folder whose name goes past sixty-four characters, as people name them";
    for (const fs::path& folder : {root, root / "sub.dir", root / longFolder}) {
        fs::create_directories(folder);
        for (const std::string& name : names) writeFile(folder / name, name + "\n");
        if (collisions)
            for (const std::string& name : colliding) writeFile(folder / name, name + "\n");
    }
    // Hard links, in one folder and across two, and a copy whose bytes are alike.
    fs::create_hard_link(root / "short.c", root / "hardlink-of-short.c");
    fs::create_directories(root / "other");
    fs::create_hard_link(root / "short.c", root / "other" / "link-in-another-folder.c");
    fs::create_hard_link(root / (std::string(96, 'a') + ".txt"), root / ("hardlink-" + std::string(90, 'a')));
    writeFile(root / "copy-of-short.c", "short.c\n");
    writeFile(root / "empty1", "");
    writeFile(root / "empty2", "");
    const fs::path longNamed = root / (std::string(100, 'g') + ".dir");
    fs::create_directories(longNamed / "inner");
    writeFile(longNamed / "inner" / "file.txt", "inner\n");
    fs::path deep = root / "deep";
    for (int level = 1; level <= 10; ++level) deep /= "level" + std::to_string(level);
    fs::create_directories(deep);
    writeFile(deep / "bottom.txt", "bottom\n");
}

// Adds a session to `disc` as growisofs does on rewritable media: genisoimage
// writes the session (`tool`, its arguments up to "-o", with -M and -C added)
// from the next 16-block boundary on, and its volume descriptors, grown to the
// whole disc, are copied over the first session's.
inline void addGrownSession(const std::filesystem::path& disc, std::vector<std::string> tool,
                            const std::vector<std::string>& graft) {
    std::string image = readFile(disc);
    const std::size_t next = (image.size() / 2048 + 15) / 16 * 16;
    const std::filesystem::path session = disc.string() + ".session";
    tool.insert(tool.end(), {"-M", disc.string(), "-C", "0," + std::to_string(next), "-o", session.string(),
                             "-graft-points"});
    tool.insert(tool.end(), graft.begin(), graft.end());
    mustRun(tool);
    const std::string added = readFile(session);
    std::filesystem::remove(session);
    image.resize(next * 2048);
    image += added;
    const auto blocks = static_cast<std::uint32_t>(image.size() / 2048);
    for (std::size_t at = 16 * 2048; at + 2048 <= added.size(); at += 2048) {
        std::string descriptor = added.substr(at, 2048);
        if (descriptor[0] == 1 || descriptor[0] == 2) {
            storeLe32(descriptor.data() + 80, blocks);
            storeBe32(descriptor.data() + 84, blocks);
        }
        image.replace(at, 2048, descriptor);
        if (static_cast<unsigned char>(descriptor[0]) == 255) break;
    }
    writeFile(disc, image);
}

// How a disc of the derived names is made: `tool` with its options up to
// "-o"; `collisions` as writeDerivedNames; two more sessions, each adding a
// folder, by xorriso on the image (`xorrisoSessions`, with `xorrisoOptions`
// before its -map) or by genisoimage as growisofs adds them (`grownSessions`,
// with `tool`'s options).
struct DerivedNamesDisc {
    const char* fixture;
    std::vector<std::string> tool;
    bool collisions = false;
    bool xorrisoSessions = false;
    std::vector<std::string> xorrisoOptions = {};
    bool grownSessions = false;
};

inline std::filesystem::path derivedNamesDisc(const DerivedNamesDisc& d) {
    namespace fs = std::filesystem;
    return sharedFixture(
               d.fixture,
               [&](const fs::path& dir) {
                   const fs::path src = dir / "src", disc = dir / "disc.iso";
                   writeDerivedNames(src, d.collisions);
                   std::vector<std::string> tool = d.tool;
                   tool.insert(tool.end(), {"-o", disc.string(), src.string()});
                   mustRun(tool);
                   for (const std::string session : {"second", "third"}) {
                       const fs::path added = dir / session;
                       fs::create_directories(added);
                       writeFile(added / (session + " session, a name that goes on past what "
                                                    "Joliet keeps of it;1.txt"),
                                 session + "\n");
                       writeFile(added / "short;name.txt", session + "\n");
                       if (d.xorrisoSessions) {
                           std::vector<std::string> add = {"xorriso", "-dev", disc.string()};
                           add.insert(add.end(), d.xorrisoOptions.begin(), d.xorrisoOptions.end());
                           add.insert(add.end(), {"-map", added.string(), "/" + session, "-commit"});
                           mustRun(add);
                       }
                       if (d.grownSessions)
                           addGrownSession(disc, d.tool, {"/" + session + "=" + added.string()});
                   }
               }) /
           "disc.iso";
}

}  // namespace tvn::test
