/*
 * Works out the shape of a new PAR2 set, prepares the constants for computing its recovery slices,
 * and lays out its packets. shapeOf checks the options, and the SetShape it returns sizes the
 * RecoveryKernel. Recovery packets get only their head built here, so the slice data need not be
 * copied into a packet body, while buildIndex assembles the small packets whole through
 * encodePacket.
 */
#include "par2/recovery_kernel.h"

#include "par2/digest.h"
#include "util/errors.h"
#include "util/text.h"

namespace tvn::par2 {

SetShape shapeOf(std::uint64_t fileBytes, const std::string& fileName, const CreateOptions& options) {
    if (options.sliceSize == 0 || options.sliceSize % 4 != 0)
        throw ToolError("PAR2 slice size must be a nonzero multiple of 4");
    if (fileBytes == 0) throw ToolError("cannot create a PAR2 set for an empty file: " + fileName);
    SetShape shape;
    shape.fileBytes = fileBytes;
    shape.sliceSize = options.sliceSize;
    // Rounds up so that a partial last slice counts: 10001 bytes in slices of 4096 give 3.
    shape.sourceSlices = (fileBytes + options.sliceSize - 1) / options.sliceSize;
    if (shape.sourceSlices > kMaxSlices)
        throw ToolError("PAR2 supports at most " + std::to_string(kMaxSlices) + " slices; this file needs " +
                        std::to_string(shape.sourceSlices) + ". Use a larger slice size.");
    std::uint64_t recovery = options.recoverySliceCount;
    if (recovery == 0) {
        if (options.redundancyPercent < 1) throw ToolError("PAR2 redundancy must be greater than zero");
        // Rounding up gives at least one recovery slice: 3 source slices at 10 percent are (30 +
        // 99) / 100 = 1.
        recovery = (shape.sourceSlices * static_cast<std::uint64_t>(options.redundancyPercent) + 99) / 100;
    }
    // Checked while the count is still 64 bits wide; after the narrowing below, a huge count could
    // wrap to a small one.
    if (recovery > kMaxSlices)
        throw ToolError("PAR2 supports at most " + std::to_string(kMaxSlices) + " recovery slices");
    shape.recoverySlices = static_cast<std::uint32_t>(recovery);
    return shape;
}

RecoveryKernel::RecoveryKernel(const SetShape& shape)
    : field_(Field::instance()), accel_(Gf16Accelerator::instance()), shape_(shape) {
    padded_ = accel_.paddedLength(shape.sliceSize);
    const std::uint64_t g = accel_.granularity;
    // The tile is kMaxTileBytes rounded down to a multiple of the granularity, but at least one
    // granule and at most the padded slice.
    tile_ = std::min(std::max(g, kMaxTileBytes / g * g), padded_);
    logConstants_.resize(shape.sourceSlices);
    for (std::uint64_t i = 0; i < shape.sourceSlices; ++i)
        logConstants_[i] = field_.log[sliceConstant(static_cast<std::uint32_t>(i))];
}

RecoveryPacketHead recoveryPacketHeadUnhashed(const Id16& setId, std::uint32_t exponent,
                                              std::uint64_t sliceSize) {
    // Zero-filled, so bytes 16 to 31 stay zero until recoveryPacketHead puts the hash there.
    RecoveryPacketHead head{};
    std::memcpy(head.data(), kPacketMagic.data(), kPacketMagic.size());
    const std::uint64_t length = kPacketHeaderSize + 4 + sliceSize;
    // Shifting writes little-endian on any host. For a slice of 4096 bytes the length is 64 + 4 +
    // 4096 = 4164.
    for (int i = 0; i < 8; ++i) head[8 + i] = static_cast<std::uint8_t>(length >> (8 * i));
    std::memcpy(head.data() + 32, setId.data(), setId.size());
    std::memcpy(head.data() + 48, kTypeRecovery.data(), kTypeRecovery.size());
    for (int i = 0; i < 4; ++i) head[64 + i] = static_cast<std::uint8_t>(exponent >> (8 * i));
    return head;
}

RecoveryPacketHead recoveryPacketHead(const Id16& setId, std::uint32_t exponent, const std::uint8_t* data,
                                      std::uint64_t sliceSize) {
    RecoveryPacketHead head = recoveryPacketHeadUnhashed(setId, exponent, sliceSize);
    Md5 md5;
    // The hash covers the set id, type and exponent and then the slice data, so those fields must
    // be filled in first. `data` must hold sliceSize readable bytes.
    md5.update(head.data() + kPacketHashStart, head.size() - kPacketHashStart);
    md5.update(data, sliceSize);
    const Md5Digest hash = md5.finalize();
    std::memcpy(head.data() + 16, hash.data(), hash.size());
    return head;
}

std::vector<std::uint8_t> buildIndex(const Id16& setId, const MainPacket& main,
                                     const FileDescriptionPacket& description, const IfscPacket& ifsc) {
    std::vector<std::uint8_t> index;
    for (const auto& packet : {encodePacket(setId, kTypeMain, buildMainBody(main)),
                               encodePacket(setId, kTypeFileDesc, buildFileDescriptionBody(description)),
                               encodePacket(setId, kTypeIfsc, buildIfscBody(ifsc)),
                               encodePacket(setId, kTypeCreator, buildCreatorBody(creatorText()))})
        index.insert(index.end(), packet.begin(), packet.end());
    return index;
}

std::string indexStem(const std::filesystem::path& indexPath) {
    std::string name = pathToUtf8(indexPath.filename());
    constexpr std::string_view kSuffix = ".par2";
    // Only a longer name is cut, so a file called just ".par2" keeps its name. "c.bin.par2" gives
    // "c.bin", but a volume name would keep its ".vol" part.
    if (name.size() > kSuffix.size() && name.ends_with(kSuffix)) name.resize(name.size() - kSuffix.size());
    return name;
}

}  // namespace tvn::par2
