#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "sources/drive_health_query.h"

namespace tvn::detail {

// The SCSI ATA PASS-THROUGH (16) command of the SCSI / ATA Translation standard:
// building its command block and reading its answer, apart from the ioctl that
// carries them so that both can be checked against the bytes real devices send.

// The ATA registers of a 28-bit command (no extended registers are needed here).
struct AtaRegisters {
    std::uint8_t feature = 0;  // on the way out; the error register on the way back
    std::uint8_t count = 0;
    std::uint8_t lbaLow = 0;
    std::uint8_t lbaMid = 0;
    std::uint8_t lbaHigh = 0;
    std::uint8_t device = 0;
    std::uint8_t command = 0;  // on the way out; the status register on the way back

    bool operator==(const AtaRegisters&) const = default;
};

enum class AtaProtocol : std::uint8_t { nonData = 3, pioDataIn = 4 };

// The 16-byte command block. A PIO data-in command moves count 512-byte blocks
// from the device; checkCondition asks the device to return its registers.
std::array<std::uint8_t, 16> buildAtaPassThrough16(const AtaRegisters& in, AtaProtocol protocol,
                                                   bool checkCondition);

// What SG_IO reported for one command.
struct ScsiAnswer {
    std::uint8_t scsiStatus = 0;     // 0 GOOD, 2 CHECK CONDITION
    std::uint16_t hostStatus = 0;    // DID_* of the host adapter
    std::uint16_t driverStatus = 0;  // DRIVER_* of the mid-layer
    std::span<const std::uint8_t> sense;
};

// The outcome of the command: ok, or the status and text of its failure. The
// registers the device returned (descriptor or fixed format sense) are stored in
// registers when present: feature holds the error register, command the status.
HealthCommandResult interpretAtaAnswer(const ScsiAnswer& answer, std::optional<AtaRegisters>& registers);

// The status an ioctl's errno maps to: unsupported for a device without the
// command (ENOTTY, EINVAL, EOPNOTSUPP, ENOSYS), access-denied for EACCES and
// EPERM, timed-out for ETIMEDOUT, io-error otherwise.
DriveHealthQueryStatus statusOfSystemError(int error);

// The outcome of the NVMe admin ioctl's return value: negative values are
// errnos, positive ones the completion's status field. Invalid opcode, invalid
// field and invalid log page are unsupported.
HealthCommandResult interpretNvmeAnswer(int ioctlResult, int error);

}  // namespace tvn::detail
