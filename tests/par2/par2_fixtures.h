#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "par2/file_io.h"
#include "par2/packets.h"
#include "support/test_support.h"
#include "util/text.h"

// Small helpers shared by the PAR2 tests: random files, packet bodies of a set
// file, SHA-256 of a file and runs of Debian's par2.
namespace tvn::par2::fixtures {

inline std::vector<std::uint8_t> randomBytes(std::size_t size, std::uint64_t seed) {
    std::mt19937_64 random(seed);
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; i += 8) {
        const std::uint64_t v = random();
        for (std::size_t b = 0; b < 8 && i + b < size; ++b)
            bytes[i + b] = static_cast<std::uint8_t>(v >> (8 * b));
    }
    return bytes;
}

inline void writeBytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline std::vector<std::uint8_t> readBytes(const std::filesystem::path& path) { return readWholeFile(path); }

inline std::string sha256File(const std::filesystem::path& path) {
    const std::vector<std::uint8_t> bytes = readBytes(path);
    unsigned char digest[32];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    return toHex(digest, sizeof digest);
}

// Overwrites `count` bytes at `offset` with bytes that differ from the old ones.
inline void damage(const std::filesystem::path& path, std::size_t offset, std::size_t count) {
    std::vector<std::uint8_t> bytes = readBytes(path);
    for (std::size_t i = offset; i < offset + count && i < bytes.size(); ++i) bytes[i] ^= 0x5A;
    writeBytes(path, bytes);
}

struct SetBodies {
    std::map<std::string, std::vector<std::uint8_t>> byType;      // first packet of each type
    std::map<std::uint32_t, std::vector<std::uint8_t>> recovery;  // body by exponent
};

inline std::string typeName(const PacketType& type) {
    std::string name(type.begin() + 8, type.end());
    return name.substr(0, name.find('\0'));
}

// Bodies of the packets of every given file.
inline SetBodies bodiesOf(const std::vector<std::filesystem::path>& files) {
    SetBodies bodies;
    for (const auto& file : files) {
        const std::vector<std::uint8_t> bytes = readBytes(file);
        for (const Packet& packet : scanPackets(bytes.data(), bytes.size())) {
            if (packet.isType(kTypeRecovery))
                bodies.recovery.try_emplace(parseRecoverySlice(packet).exponent, packet.body);
            else
                bodies.byType.try_emplace(typeName(packet.header.type), packet.body);
        }
    }
    return bodies;
}

inline std::vector<std::filesystem::path> par2FilesIn(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        if (entry.path().extension() == ".par2") files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    return files;
}

// Debian's par2 with the data folder as its base path; returns its exit status.
inline test::CommandResult runPar2(const std::string& verb, const std::vector<std::string>& options,
                                   const std::filesystem::path& folder, const std::filesystem::path& setFile,
                                   const std::vector<std::string>& dataFiles = {}) {
    // One thread: the work is small, and idle OpenMP workers only slow a busy machine.
    std::vector<std::string> argv = {"par2", verb, "-q", "-q", "-t1", "-B" + folder.string()};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(setFile.string());
    for (const auto& name : dataFiles) argv.push_back((folder / name).string());
    return test::runCommand(argv);
}

}  // namespace tvn::par2::fixtures
