#pragma once

#include <cstddef>
#include <cstdint>

namespace tvn::udf {

// Field offsets of the on-disk UDF structures (little-endian), each from the
// start of its structure, and the identifiers the reader tells apart.

// The 16-byte tag at the head of every descriptor.
namespace tag {
inline constexpr std::size_t kIdentifier = 0;
inline constexpr std::size_t kVersion = 2;
inline constexpr std::size_t kChecksum = 4;  // over the tag's other 15 bytes
inline constexpr std::size_t kCrc = 8;
inline constexpr std::size_t kCrcLength = 10;  // bytes after the tag it covers
inline constexpr std::size_t kLocation = 12;   // the block the descriptor claims to sit in
inline constexpr std::size_t kBytes = 16;
}  // namespace tag

// The anchor's block: also the last block, and this many blocks before it.
inline constexpr std::uint64_t kAnchorBlock = 256;

// Tag identifiers.
namespace tagId {
inline constexpr std::uint16_t kAnchor = 2;
inline constexpr std::uint16_t kPointer = 3;
inline constexpr std::uint16_t kPartition = 5;
inline constexpr std::uint16_t kLogicalVolume = 6;
inline constexpr std::uint16_t kTerminator = 8;
inline constexpr std::uint16_t kIntegrity = 9;
inline constexpr std::uint16_t kLastVolumeDescriptor = 9;
inline constexpr std::uint16_t kFileSet = 256;
inline constexpr std::uint16_t kFileIdentifier = 257;
inline constexpr std::uint16_t kAllocationExtent = 258;
inline constexpr std::uint16_t kFileEntry = 261;
inline constexpr std::uint16_t kUnallocatedSpaceEntry = 263;
inline constexpr std::uint16_t kSpaceBitmap = 264;
inline constexpr std::uint16_t kExtendedFileEntry = 266;
}  // namespace tagId

// The anchor volume descriptor pointer: the main and reserve sequence extents.
namespace anchor {
inline constexpr std::size_t kMainLength = 16;
inline constexpr std::size_t kMainLocation = 20;
inline constexpr std::size_t kReserveLength = 24;
inline constexpr std::size_t kReserveLocation = 28;
}  // namespace anchor

// Every descriptor of the volume descriptor sequence.
namespace volumeDescriptor {
inline constexpr std::size_t kSequenceNumber = 16;
}  // namespace volumeDescriptor

// A volume descriptor pointer: where the sequence goes on.
namespace pointer {
inline constexpr std::size_t kNextLength = 20;
inline constexpr std::size_t kNextLocation = 24;
}  // namespace pointer

// A partition descriptor.
namespace partitionDescriptor {
inline constexpr std::size_t kNumber = 22;
inline constexpr std::size_t kContentsIdentifier = 25;  // "+NSR02" or "+NSR03" after the flags byte
// The partition header in the contents use: short allocation descriptors of
// the unallocated space table and the space bitmap.
inline constexpr std::size_t kSpaceTable = 56;
inline constexpr std::size_t kSpaceBitmap = 64;
inline constexpr std::size_t kAccessType = 184;
inline constexpr std::size_t kStart = 188;
inline constexpr std::size_t kLength = 192;
}  // namespace partitionDescriptor

// The logical volume descriptor.
namespace logicalVolume {
inline constexpr std::size_t kBlockSize = 212;
inline constexpr std::size_t kDomainIdentifier = 217;  // after the flags byte
inline constexpr std::size_t kDomainRevisionMinor = 240;
inline constexpr std::size_t kDomainRevisionMajor = 241;
inline constexpr std::size_t kFileSetBlock = 252;  // inside the file set's long descriptor
inline constexpr std::size_t kFileSetReference = 256;
inline constexpr std::size_t kMapTableLength = 264;
inline constexpr std::size_t kMapCount = 268;
inline constexpr std::size_t kIntegrityLength = 432;
inline constexpr std::size_t kIntegrityLocation = 436;
inline constexpr std::size_t kMaps = 440;  // the partition map table
}  // namespace logicalVolume

// A partition map in the logical volume descriptor's table.
namespace partitionMap {
inline constexpr std::size_t kType = 0;
inline constexpr std::size_t kLength = 1;
inline constexpr std::size_t kType1Number = 4;
inline constexpr std::size_t kType1Bytes = 6;
inline constexpr std::size_t kType2Identifier = 5;  // after the flags byte
inline constexpr std::size_t kType2Number = 38;
inline constexpr std::size_t kType2Bytes = 64;
inline constexpr std::size_t kPacketLength = 40;  // sparable
inline constexpr std::size_t kSparingTableCount = 42;
inline constexpr std::size_t kSparingTableSize = 44;
inline constexpr std::size_t kSparingTables = 48;     // up to 4 locations of 4 bytes
inline constexpr std::size_t kMetadataLocation = 40;  // metadata
inline constexpr std::size_t kMirrorLocation = 44;
}  // namespace partitionMap

// A logical volume integrity descriptor.
namespace integrity {
inline constexpr std::size_t kType = 28;  // kClosed or open
inline constexpr std::size_t kNextLength = 32;
inline constexpr std::size_t kNextLocation = 36;
inline constexpr std::uint32_t kClosed = 1;
}  // namespace integrity

// A sparing table: a header, then (original packet, replacement block) pairs.
namespace sparingTable {
inline constexpr std::size_t kIdentifier = 17;  // "*UDF Sparing Table" after the flags byte
inline constexpr std::size_t kEntryCount = 48;
inline constexpr std::size_t kEntries = 56;
inline constexpr std::size_t kEntryOriginal = 0;
inline constexpr std::size_t kEntryMapped = 4;
inline constexpr std::size_t kEntryBytes = 8;
}  // namespace sparingTable

// The file set descriptor.
namespace fileSet {
inline constexpr std::size_t kRootBlock = 404;  // inside the root directory's long descriptor
inline constexpr std::size_t kRootReference = 408;
}  // namespace fileSet

// The ICB tag of file entries, extended file entries and unallocated space
// entries, as offsets from the entry's start.
namespace icbTag {
inline constexpr std::size_t kStrategy = 20;
inline constexpr std::size_t kFileType = 27;
inline constexpr std::size_t kFlags = 34;  // the low 3 bits: the allocation descriptor type
inline constexpr std::uint16_t kAllocationTypeMask = 7;
inline constexpr std::uint16_t kStrategyDirect = 4;
inline constexpr std::uint16_t kStrategyChained = 4096;
}  // namespace icbTag

// File types in the ICB tag.
namespace fileType {
inline constexpr std::uint8_t kUnspecified = 0;
inline constexpr std::uint8_t kDirectory = 4;
inline constexpr std::uint8_t kRegular = 5;
inline constexpr std::uint8_t kSymbolicLink = 12;
inline constexpr std::uint8_t kRealTime = 249;
inline constexpr std::uint8_t kMetadataFile = 250;
inline constexpr std::uint8_t kMetadataMirror = 251;
inline constexpr std::uint8_t kLast = 13;          // the types ECMA-167 defines: 1 to 13 ...
inline constexpr std::uint8_t kFirstSystem = 248;  // ... and those kept for systems, 248 to 255
}  // namespace fileType

// Allocation descriptor types in the ICB tag's flags.
namespace allocationType {
inline constexpr std::uint32_t kShort = 0;
inline constexpr std::uint32_t kLong = 1;
inline constexpr std::uint32_t kExtended = 2;
inline constexpr std::uint32_t kEmbedded = 3;
}  // namespace allocationType

// A file entry and an extended file entry. The extended attributes and then
// the allocation descriptors follow the fixed part, whose last two words give
// their lengths.
namespace fileEntry {
inline constexpr std::size_t kInformationLength = 56;
inline constexpr std::size_t kModified = 84;
inline constexpr std::size_t kExtendedModified = 92;
inline constexpr std::size_t kUniqueId = 160;
inline constexpr std::size_t kExtendedUniqueId = 200;
inline constexpr std::size_t kFixedBytes = 176;
inline constexpr std::size_t kExtendedFixedBytes = 216;
inline constexpr std::size_t kAttributesLengthFromEnd = 8;
inline constexpr std::size_t kDescriptorsLengthFromEnd = 4;
}  // namespace fileEntry

// An unallocated space entry.
namespace spaceEntry {
inline constexpr std::size_t kDescriptorsLength = 36;
inline constexpr std::size_t kDescriptors = 40;
}  // namespace spaceEntry

// A space bitmap descriptor.
namespace spaceBitmap {
inline constexpr std::size_t kBitCount = 16;
inline constexpr std::size_t kByteCount = 20;
inline constexpr std::size_t kBits = 24;
}  // namespace spaceBitmap

// An allocation extent descriptor, which continues a descriptor area.
namespace extentDescriptor {
inline constexpr std::size_t kDescriptorsLength = 20;
inline constexpr std::size_t kDescriptors = 24;
}  // namespace extentDescriptor

// A file identifier descriptor: the fixed part, the implementation use, then
// the name, padded to 4 bytes.
namespace fileIdentifier {
inline constexpr std::size_t kVersion = 16;
inline constexpr std::size_t kCharacteristics = 18;
inline constexpr std::size_t kNameLength = 19;
inline constexpr std::size_t kEntryLength = 20;  // the entry's long descriptor
inline constexpr std::size_t kEntryBlock = 24;
inline constexpr std::size_t kEntryUniqueId = 32;  // the low half of the entry's unique id, in its
                                                   // implementation use
inline constexpr std::size_t kEntryReference = 28;
inline constexpr std::size_t kUseLength = 36;
inline constexpr std::size_t kFixedBytes = 38;
inline constexpr std::uint8_t kDirectory = 0x02;
inline constexpr std::uint8_t kDeletedOrParent = 0x0C;
inline constexpr std::uint8_t kParent = 0x08;
inline constexpr std::uint8_t kReserved = 0xE0;  // characteristics no identifier sets
}  // namespace fileIdentifier

// A 12-byte timestamp.
namespace timestamp {
inline constexpr std::size_t kTypeAndZone = 0;  // type in the top 4 bits, minutes from UTC below
inline constexpr std::size_t kYear = 2;
inline constexpr std::size_t kMonth = 4;
inline constexpr std::size_t kDay = 5;
inline constexpr std::size_t kHour = 6;
inline constexpr std::size_t kMinute = 7;
inline constexpr std::size_t kSecond = 8;
}  // namespace timestamp

// Short (8-byte) and long (16-byte) allocation descriptors, and the extent
// length word both start with: the extent type in the top two bits.
namespace allocation {
inline constexpr std::size_t kLengthWord = 0;
inline constexpr std::size_t kPosition = 4;
inline constexpr std::size_t kReference = 8;  // long descriptors only
inline constexpr std::size_t kShortBytes = 8;
inline constexpr std::size_t kLongBytes = 16;
inline constexpr unsigned kTypeShift = 30;
inline constexpr std::uint32_t kLengthMask = 0x3FFFFFFF;
inline constexpr std::uint32_t kContinuation = 3;  // the extent type of the next descriptor area
}  // namespace allocation

}  // namespace tvn::udf
