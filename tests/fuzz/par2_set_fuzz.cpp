// libFuzzer target over the PAR2 packet scanner, the packet parsers and the set
// reader with verification and repair: the input is one set file beside a fixed
// data file, after a first byte that says whether to restore packet hashes.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz_files.h"
#include "par2/packets.h"
#include "par2/repair.h"
#include "par2/verify.h"
#include "util/errors.h"

namespace {

// The data file the seed sets protect: 10000 bytes of a fixed pattern.
std::vector<char> dataBytes() {
    std::vector<char> bytes(10000);
    std::uint32_t x = 12345;
    for (char& b : bytes) {
        x = x * 1103515245u + 12345u;
        b = static_cast<char>(x >> 24);
    }
    return bytes;
}

void parseEveryPacket(const std::uint8_t* data, std::size_t size) {
    std::uint64_t damaged = 0;
    for (const tvn::par2::Packet& packet : tvn::par2::scanPackets(data, size, &damaged)) {
        try {
            if (packet.isType(tvn::par2::kTypeMain)) tvn::par2::parseMain(packet);
            if (packet.isType(tvn::par2::kTypeFileDesc)) tvn::par2::parseFileDescription(packet);
            if (packet.isType(tvn::par2::kTypeIfsc)) tvn::par2::parseIfsc(packet);
            if (packet.isType(tvn::par2::kTypeRecovery)) tvn::par2::parseRecoverySlice(packet);
            if (packet.isType(tvn::par2::kTypeCreator)) tvn::par2::parseCreator(packet);
        } catch (const tvn::ToolError&) {
        }
    }
}

// Mutations almost never keep a packet's MD5 right; restoring the hash of every
// framed candidate lets them reach the parsers and the set reader.
std::vector<std::uint8_t> withPacketHashesRestored(const std::uint8_t* data, std::size_t size) {
    std::vector<std::uint8_t> bytes(data, data + size);
    for (std::size_t at = 0; at + tvn::par2::kPacketHeaderSize <= size; ++at) {
        if (std::memcmp(bytes.data() + at, tvn::par2::kPacketMagic.data(), 8) != 0) continue;
        std::uint64_t length = 0;
        std::memcpy(&length, bytes.data() + at + 8, 8);
        if (length % 4 != 0 || length < tvn::par2::kPacketHeaderSize || length > size - at) continue;
        const tvn::par2::Md5Digest hash = tvn::par2::Md5::of(bytes.data() + at + 32, length - 32);
        std::memcpy(bytes.data() + at + 16, hash.data(), hash.size());
    }
    return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* input, std::size_t inputSize) {
    // The first byte chooses whether packet hashes are restored; the rest is the set file.
    if (inputSize == 0) return 0;
    std::vector<std::uint8_t> restored;
    const std::uint8_t* data = input + 1;
    std::size_t size = inputSize - 1;
    if (input[0] & 1) {
        restored = withPacketHashesRestored(data, size);
        data = restored.data();
    }
    parseEveryPacket(data, size);

    static const std::vector<char> original = dataBytes();
    const std::filesystem::path& folder = tvn::fuzz::workFolder("tvn-par2-fuzz");
    tvn::fuzz::writeFile(folder / "data.bin", original.data(), original.size());
    tvn::fuzz::writeFile(folder / "data.bin.par2", data, size);
    try {
        const tvn::par2::VerifyReport report = tvn::par2::verify(folder / "data.bin.par2", folder, {});
        if (report.repairPossible) tvn::par2::repair(folder / "data.bin.par2", folder, {});
    } catch (const tvn::ToolError&) {
    }
    // Repair may have written files named by the set; start the next run clean.
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ignored))
        std::filesystem::remove_all(entry.path(), ignored);
    return 0;
}
