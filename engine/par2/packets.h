#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "par2/digest.h"

namespace tvn::par2 {

// PAR 2.0 packets: framing, scanning a possibly damaged buffer for intact packets,
// the bodies of the five packet types the codec uses, and the file and set ids.
// Pure functions over byte vectors; every integer is little-endian.

using Id16 = std::array<std::uint8_t, 16>;
using PacketType = std::array<std::uint8_t, 16>;

inline constexpr std::array<std::uint8_t, 8> kPacketMagic = {'P', 'A', 'R', '2', 0, 'P', 'K', 'T'};
inline constexpr std::size_t kPacketHeaderSize = 64;

inline constexpr PacketType kTypeMain = {'P', 'A', 'R', ' ', '2', '.', '0', 0,
                                         'M', 'a', 'i', 'n', 0,   0,   0,   0};
inline constexpr PacketType kTypeFileDesc = {'P', 'A', 'R', ' ', '2', '.', '0', 0,
                                             'F', 'i', 'l', 'e', 'D', 'e', 's', 'c'};
inline constexpr PacketType kTypeIfsc = {'P', 'A', 'R', ' ', '2', '.', '0', 0,
                                         'I', 'F', 'S', 'C', 0,   0,   0,   0};
inline constexpr PacketType kTypeRecovery = {'P', 'A', 'R', ' ', '2', '.', '0', 0,
                                             'R', 'e', 'c', 'v', 'S', 'l', 'i', 'c'};
inline constexpr PacketType kTypeCreator = {'P', 'A', 'R', ' ', '2', '.', '0', 0,
                                            'C', 'r', 'e', 'a', 't', 'o', 'r', 0};

struct PacketHeader {
    std::uint64_t length = 0;  // whole packet, header included
    Md5Digest packetHash{};    // MD5 of the bytes from offset 32 to the end
    Id16 setId{};
    PacketType type{};
};

struct Packet {
    PacketHeader header;
    std::vector<std::uint8_t> body;

    bool isType(const PacketType& t) const { return header.type == t; }
};

struct MainPacket {
    std::uint64_t sliceSize = 0;
    std::vector<Id16> recoverableFileIds;
    std::vector<Id16> nonRecoverableFileIds;
};

struct FileDescriptionPacket {
    Id16 fileId{};
    Md5Digest fileHash{};  // MD5 of the whole file
    Md5Digest hash16k{};   // MD5 of its first 16384 bytes
    std::uint64_t length = 0;
    std::string name;
};

struct SliceChecksum {
    Md5Digest md5{};
    std::uint32_t crc32 = 0;
};

struct IfscPacket {
    Id16 fileId{};
    std::vector<SliceChecksum> checksums;  // one per source slice, in order
};

struct RecoverySlicePacket {
    std::uint32_t exponent = 0;
    std::vector<std::uint8_t> data;
};

// The complete packet: header with its hash, then the body. Throws ToolError for a
// body whose length is not a multiple of 4.
std::vector<std::uint8_t> encodePacket(const Id16& setId, const PacketType& type,
                                       const std::vector<std::uint8_t>& body);

// Every intact packet of the buffer, in buffer order. A candidate whose magic
// matches but whose length or hash is wrong is counted in *damaged (when given)
// and the search resumes one byte after it. Never fails.
std::vector<Packet> scanPackets(const std::uint8_t* data, std::size_t size, std::uint64_t* damaged = nullptr);

// Body parsers; they do not look at the header. Each throws ToolError with a
// complete sentence for a body it refuses.
MainPacket parseMain(const Packet& packet);
FileDescriptionPacket parseFileDescription(const Packet& packet);
IfscPacket parseIfsc(const Packet& packet);
RecoverySlicePacket parseRecoverySlice(const Packet& packet);
// The Creator text without its trailing NULs; never fails.
std::string parseCreator(const Packet& packet);

std::vector<std::uint8_t> buildMainBody(const MainPacket& main);
std::vector<std::uint8_t> buildFileDescriptionBody(const FileDescriptionPacket& description);
std::vector<std::uint8_t> buildIfscBody(const IfscPacket& ifsc);
std::vector<std::uint8_t> buildRecoverySliceBody(const RecoverySlicePacket& slice);
// The Creator text padded with NULs to a multiple of 4.
std::vector<std::uint8_t> buildCreatorBody(const std::string& text);

// Whether a described name is one plain file name: not empty, not "." or "..",
// without '/' or NUL. Only such names are written or looked up.
bool isPlainFileName(const std::string& name);

// MD5 of the first-16-KiB hash, the length (u64) and the unpadded name.
Id16 computeFileId(const Md5Digest& hash16k, std::uint64_t length, const std::string& name);
// MD5 of the Main body.
Id16 computeSetId(const MainPacket& main);
// Ascending byte order, first byte most significant.
void sortFileIds(std::vector<Id16>& ids);

}  // namespace tvn::par2
