/*
 * Converts PAR2 packets between raw bytes and structs. When reading, scanPackets finds the packets
 * whose hash matches, and a parse function then decodes each body; when writing, a build function
 * makes the body and encodePacket adds the header. The parse functions never look at the header's
 * type, so the caller must choose the right one. They throw ToolError on malformed bodies, whereas
 * scanPackets merely counts damaged packets and goes on.
 */
#include "par2/packets.h"

#include <algorithm>
#include <cstring>

#include "util/bytes.h"
#include "util/errors.h"

namespace tvn::par2 {

namespace {

// Shifting out bytes gives little-endian output on any host: 0x0102 is written as 02 01 followed
// by six zeros.
inline void appendLe64(std::vector<std::uint8_t>& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

inline void appendLe32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

template <typename Bytes>
inline void appendBytes(std::vector<std::uint8_t>& out, const Bytes& bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
}

// The array's element count serves as the byte count, so Array must have one-byte elements.
// Callers check beforehand that enough bytes follow p; it need not be aligned.
template <typename Array>
inline Array copyArray(const std::uint8_t* p) {
    Array a;
    std::memcpy(a.data(), p, a.size());
    return a;
}

inline void padToFour(std::vector<std::uint8_t>& out) {
    while (out.size() % 4 != 0) out.push_back(0);
}

}  // namespace

// The length field counts the header as well as the body. A body that is not a multiple of 4 is
// refused rather than padded, since scanPackets would reject the resulting length.
std::vector<std::uint8_t> encodePacket(const Id16& setId, const PacketType& type,
                                       const std::vector<std::uint8_t>& body) {
    if (body.size() % 4 != 0) throw ToolError("PAR2 packet body must be a multiple of 4 bytes");
    // Sized once and filled at the header's fixed offsets: nothing grows, so no
    // copy can land outside the packet.
    std::vector<std::uint8_t> packet(kPacketHeaderSize + body.size(), 0);
    const std::uint64_t length = packet.size();
    std::memcpy(packet.data(), kPacketMagic.data(), kPacketMagic.size());
    for (int i = 0; i < 8; ++i) packet[8 + i] = static_cast<std::uint8_t>(length >> (8 * i));
    std::memcpy(packet.data() + 32, setId.data(), setId.size());
    std::memcpy(packet.data() + 48, type.data(), type.size());
    if (!body.empty()) std::memcpy(packet.data() + kPacketHeaderSize, body.data(), body.size());
    // The hash covers everything from byte 32 on, that is set ID, type and body, so it can be
    // taken only once these are in place. The magic, the length and the hash field itself lie
    // outside it.
    const Md5Digest hash = Md5::of(packet.data() + 32, packet.size() - 32);
    std::memcpy(packet.data() + 16, hash.data(), hash.size());
    return packet;
}

// Returns the intact packets in the order they appear, skipping any bytes between them. A non-null
// damaged is overwritten, not added to.
std::vector<Packet> scanPackets(const std::uint8_t* data, std::size_t size, std::uint64_t* damaged) {
    std::vector<Packet> packets;
    std::uint64_t damagedCount = 0;
    std::size_t position = 0;
    // The first test keeps size - kPacketHeaderSize from wrapping around when the buffer is
    // shorter than a header.
    while (size >= kPacketHeaderSize && position <= size - kPacketHeaderSize) {
        const auto* found =
            static_cast<const std::uint8_t*>(std::memchr(data + position, 'P', size - position));
        if (found == nullptr) break;
        const std::size_t start = static_cast<std::size_t>(found - data);
        // Any later match would have even fewer bytes left, so the search can stop here.
        if (size - start < kPacketHeaderSize) break;
        if (std::memcmp(found, kPacketMagic.data(), kPacketMagic.size()) != 0) {
            position = start + 1;
            continue;
        }
        const std::uint64_t length = loadLe64(found + 8);
        // These bounds must hold before hashing: they keep the read inside the buffer and length -
        // 32 from wrapping around.
        bool intact = length % 4 == 0 && length >= kPacketHeaderSize && length <= size - start;
        if (intact) {
            const Md5Digest hash = Md5::of(found + 32, static_cast<std::size_t>(length) - 32);
            intact = std::memcmp(hash.data(), found + 16, hash.size()) == 0;
        }
        if (!intact) {
            ++damagedCount;
            // A damaged packet's length cannot be relied on, so the search resumes one byte
            // further and can still find an intact packet within the claimed range.
            position = start + 1;
            continue;
        }
        Packet packet;
        packet.header.length = length;
        packet.header.packetHash = copyArray<Md5Digest>(found + 16);
        packet.header.setId = copyArray<Id16>(found + 32);
        packet.header.type = copyArray<PacketType>(found + 48);
        packet.body.assign(found + kPacketHeaderSize, found + length);
        packets.push_back(std::move(packet));
        position = start + static_cast<std::size_t>(length);
    }
    if (damaged != nullptr) *damaged = damagedCount;
    return packets;
}

// A body of 60 bytes holds 12 fixed bytes and (60 - 12) / 16 = 3 IDs; with a recoverable count of
// 2, the first two go to the recoverable list and the third to the other.
MainPacket parseMain(const Packet& packet) {
    const auto& body = packet.body;
    if (body.size() < 12) throw ToolError("PAR2 main packet is too short");
    MainPacket main;
    main.sliceSize = loadLe64(body.data());
    if (main.sliceSize == 0 || main.sliceSize % 4 != 0)
        throw ToolError("PAR2 main packet declares an invalid slice size");
    const std::uint32_t recoverableCount = loadLe32(body.data() + 8);
    const std::size_t idBytes = body.size() - 12;
    if (idBytes % 16 != 0) throw ToolError("PAR2 main packet file-ID array is misaligned");
    const std::size_t idCount = idBytes / 16;
    if (recoverableCount > idCount)
        throw ToolError("PAR2 main packet claims more recovery files than it carries IDs for");
    for (std::size_t i = 0; i < idCount; ++i) {
        const Id16 id = copyArray<Id16>(body.data() + 12 + 16 * i);
        (i < recoverableCount ? main.recoverableFileIds : main.nonRecoverableFileIds).push_back(id);
    }
    return main;
}

FileDescriptionPacket parseFileDescription(const Packet& packet) {
    const auto& body = packet.body;
    if (body.size() < 56) throw ToolError("PAR2 file description packet is too short");
    FileDescriptionPacket description;
    description.fileId = copyArray<Id16>(body.data());
    description.fileHash = copyArray<Md5Digest>(body.data() + 16);
    description.hash16k = copyArray<Md5Digest>(body.data() + 32);
    description.length = loadLe64(body.data() + 48);
    // The name has no length field, so trailing zeros count as padding. A 5-byte name ends at 61
    // and is padded to 64; this loop walks back to 61 and never goes below 56, the end of the
    // fixed fields.
    std::size_t end = body.size();
    while (end > 56 && body[end - 1] == 0) --end;
    description.name.assign(reinterpret_cast<const char*>(body.data() + 56), end - 56);
    if (description.name.empty()) throw ToolError("PAR2 file description packet has an empty name");
    return description;
}

// After the 16-byte file ID come 20-byte entries, an MD5 and a CRC32 each; 76 bytes give 3. An
// empty list is accepted.
IfscPacket parseIfsc(const Packet& packet) {
    const auto& body = packet.body;
    if (body.size() < 16) throw ToolError("PAR2 slice checksum packet is too short");
    if ((body.size() - 16) % 20 != 0) throw ToolError("PAR2 slice checksum packet array is misaligned");
    IfscPacket ifsc;
    ifsc.fileId = copyArray<Id16>(body.data());
    const std::size_t count = (body.size() - 16) / 20;
    ifsc.checksums.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t* entry = body.data() + 16 + 20 * i;
        ifsc.checksums[i].md5 = copyArray<Md5Digest>(entry);
        ifsc.checksums[i].crc32 = loadLe32(entry + 16);
    }
    return ifsc;
}

RecoverySlicePacket parseRecoverySlice(const Packet& packet) {
    const auto& body = packet.body;
    if (body.size() < 4) throw ToolError("PAR2 recovery slice packet is too short");
    if (body.size() == 4) throw ToolError("PAR2 recovery slice packet carries no data");
    RecoverySlicePacket slice;
    slice.exponent = loadLe32(body.data());
    slice.data.assign(body.begin() + 4, body.end());
    return slice;
}

// Unlike the other parsers it never throws: a body that is empty or all zeros yields an empty
// string.
std::string parseCreator(const Packet& packet) {
    std::size_t end = packet.body.size();
    while (end > 0 && packet.body[end - 1] == 0) --end;
    return std::string(reinterpret_cast<const char*>(packet.body.data()), end);
}

std::vector<std::uint8_t> buildMainBody(const MainPacket& main) {
    std::vector<std::uint8_t> body;
    body.reserve(12 + 16 * (main.recoverableFileIds.size() + main.nonRecoverableFileIds.size()));
    appendLe64(body, main.sliceSize);
    appendLe32(body, static_cast<std::uint32_t>(main.recoverableFileIds.size()));
    for (const Id16& id : main.recoverableFileIds) appendBytes(body, id);
    for (const Id16& id : main.nonRecoverableFileIds) appendBytes(body, id);
    return body;
}

std::vector<std::uint8_t> buildFileDescriptionBody(const FileDescriptionPacket& description) {
    std::vector<std::uint8_t> body;
    // The extra 3 bytes are the most that padToFour can add.
    body.reserve(56 + description.name.size() + 3);
    appendBytes(body, description.fileId);
    appendBytes(body, description.fileHash);
    appendBytes(body, description.hash16k);
    appendLe64(body, description.length);
    appendBytes(body, description.name);
    padToFour(body);
    return body;
}

std::vector<std::uint8_t> buildIfscBody(const IfscPacket& ifsc) {
    std::vector<std::uint8_t> body;
    body.reserve(16 + 20 * ifsc.checksums.size());
    appendBytes(body, ifsc.fileId);
    for (const SliceChecksum& checksum : ifsc.checksums) {
        appendBytes(body, checksum.md5);
        appendLe32(body, checksum.crc32);
    }
    return body;
}

// No padding is added, so encodePacket will refuse the body unless the data length is a multiple
// of 4.
std::vector<std::uint8_t> buildRecoverySliceBody(const RecoverySlicePacket& slice) {
    std::vector<std::uint8_t> body;
    body.reserve(4 + slice.data.size());
    appendLe32(body, slice.exponent);
    appendBytes(body, slice.data);
    return body;
}

std::vector<std::uint8_t> buildCreatorBody(const std::string& text) {
    std::vector<std::uint8_t> body(text.begin(), text.end());
    padToFour(body);
    return body;
}

// Hashes the name without the padding used in the description body, so a 5-byte name gives 16 + 8
// + 5 = 29 input bytes.
Id16 computeFileId(const Md5Digest& hash16k, std::uint64_t length, const std::string& name) {
    std::vector<std::uint8_t> input;
    input.reserve(24 + name.size());
    appendBytes(input, hash16k);
    appendLe64(input, length);
    appendBytes(input, name);
    return Md5::of(input.data(), input.size());
}

// Hashes the exact main body, so the same IDs in another order give a different set ID; put the
// lists in their final order first.
Id16 computeSetId(const MainPacket& main) {
    const std::vector<std::uint8_t> body = buildMainBody(main);
    return Md5::of(body.data(), body.size());
}

// Only a whole name of "." or ".." is refused, so "..a" passes. A zero byte is refused because C
// string functions would end the name there.
bool isPlainFileName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

void sortFileIds(std::vector<Id16>& ids) { std::sort(ids.begin(), ids.end()); }

}  // namespace tvn::par2
