/*
 * Asks a drive for its health data through kernel ioctls and turns each answer into a
 * HealthCommandResult. openKernelHealthDevice opens the node and hands the descriptor to a
 * KernelHealthDevice. Its ATA methods go through ataCommand, which builds a command block, sends
 * it with SG_IO and passes the statuses and sense bytes to interpretAtaAnswer; the NVMe method
 * sends an admin command and uses interpretNvmeAnswer instead. The interpreting functions touch no
 * device, so they can be run on recorded bytes.
 */
#include "sources/ata_pass_through.h"

#include <fcntl.h>
#include <linux/nvme_ioctl.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "util/invoking_user_access.h"
#include "util/system.h"

namespace tvn {
namespace detail {
namespace {

constexpr std::uint8_t kAtaPassThrough16 = 0x85;
constexpr std::uint8_t kScsiCheckCondition = 0x02;
constexpr std::uint8_t kSenseNoSense = 0x0;
constexpr std::uint8_t kSenseRecovered = 0x1;
constexpr std::uint8_t kSenseIllegalRequest = 0x5;
constexpr std::uint8_t kSenseAbortedCommand = 0xB;
// These two are bit masks, not whole values: bit 0 of the status register and bit 2 of the error
// register. ataError looks at the second only when the first is set.
constexpr std::uint8_t kAtaStatusError = 0x01;
constexpr std::uint8_t kAtaErrorAbort = 0x04;
constexpr std::uint16_t kHostTimeOut = 0x03;    // DID_TIME_OUT
constexpr std::uint16_t kDriverTimeOut = 0x06;  // DRIVER_TIMEOUT
constexpr std::uint16_t kDriverSense = 0x08;    // DRIVER_SENSE: sense data came back, nothing more

std::string hex2(unsigned value) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02x", value & 0xFFu);
    return text;
}

struct Sense {
    std::uint8_t key = 0;
    std::uint8_t asc = 0;
    std::uint8_t ascq = 0;
};

// Decodes descriptor (72h/73h) and fixed (70h/71h) sense data. The ATA Status
// Return descriptor (09h) or, in fixed format, the information fields after
// "ATA PASS-THROUGH INFORMATION AVAILABLE" carry the registers.
std::optional<Sense> decodeSense(std::span<const std::uint8_t> s, std::optional<AtaRegisters>& registers) {
    // Both formats need their first eight bytes; fewer, including the empty span of a command
    // without sense, count as no sense at all.
    if (s.size() < 8) return std::nullopt;
    // The top bit is not part of the response code: in fixed format it marks the information field
    // valid, so F0h is read as 70h.
    const std::uint8_t code = s[0] & 0x7F;
    if (code == 0x72 || code == 0x73) {
        Sense sense{static_cast<std::uint8_t>(s[1] & 0x0F), s[2], s[3]};
        // Byte 7 counts the bytes after the eight-byte header. The sum is cut to what arrived,
        // since a device may announce more. With s[7] = 14 the end is 22, exactly one ATA
        // descriptor.
        const std::size_t end = std::min<std::size_t>(s.size(), 8u + s[7]);
        for (std::size_t at = 8; at + 2 <= end;) {
            // The length byte excludes the two header bytes. Adding them makes each step at least
            // 2, so the loop ends even on a zero length byte.
            const std::size_t length = 2u + s[at + 1];
            if (s[at] == 0x09 && s[at + 1] >= 12 && at + 14 <= end) {
                AtaRegisters r;
                // Count and LBA take two bytes each here, high byte first. Only the low one is
                // kept, as a 28-bit command does not use the other.
                r.feature = s[at + 3];
                r.count = s[at + 5];
                r.lbaLow = s[at + 7];
                r.lbaMid = s[at + 9];
                r.lbaHigh = s[at + 11];
                r.device = s[at + 12];
                r.command = s[at + 13];
                registers = r;
            }
            at += length;
        }
        return sense;
    }
    // ASC and ASCQ sit at offsets 12 and 13, hence the minimum of 14 bytes.
    if ((code == 0x70 || code == 0x71) && s.size() >= 14) {
        Sense sense{static_cast<std::uint8_t>(s[2] & 0x0F), s[12], s[13]};
        // Only under this code pair do the bytes below hold registers. With any other pair the
        // sense is still returned and registers stays as the caller passed it.
        if (sense.asc == 0x00 && sense.ascq == 0x1D) {
            AtaRegisters r;
            r.feature = s[3];
            r.command = s[4];
            r.device = s[5];
            r.count = s[6];
            r.lbaLow = s[9];
            r.lbaMid = s[10];
            r.lbaHigh = s[11];
            registers = r;
        }
        return sense;
    }
    return std::nullopt;
}

std::string senseText(const Sense& sense) {
    char text[64];
    std::snprintf(text, sizeof text, "sense key 0x%x, ASC 0x%02x, ASCQ 0x%02x", sense.key, sense.asc,
                  sense.ascq);
    return text;
}

HealthCommandResult failed(DriveHealthQueryStatus status, std::string text) {
    return {status, std::move(text)};
}

// An ATA error in the returned registers; an aborted command is the drive saying no.
std::optional<HealthCommandResult> ataError(const std::optional<AtaRegisters>& registers) {
    // Missing registers and a clear error bit give the same empty answer, so the caller goes on to
    // judge by other means. Status 51h with error 04h has both bits set and becomes unsupported.
    if (!registers || (registers->command & kAtaStatusError) == 0) return std::nullopt;
    const std::string text = "ATA status " + hex2(registers->command) + ", error " + hex2(registers->feature);
    if ((registers->feature & kAtaErrorAbort) != 0)
        return failed(DriveHealthQueryStatus::unsupported, text + " (command aborted)");
    return failed(DriveHealthQueryStatus::ioError, text);
}

// Owns the descriptor and closes it on destruction. Copying is deleted because two owners would
// close the same number twice.
class KernelHealthDevice final : public HealthDevice {
public:
    explicit KernelHealthDevice(int fd) : fd_(fd) {}
    ~KernelHealthDevice() override { ::close(fd_); }
    KernelHealthDevice(const KernelHealthDevice&) = delete;
    KernelHealthDevice& operator=(const KernelHealthDevice&) = delete;

    HealthCommandResult identifyDevice(HealthPage& data) override {
        // The count of 1 asks for one 512-byte block, while ataCommand takes the transfer length
        // from the page's own size; the two have to agree.
        return ataCommand({.count = 1, .command = 0xEC}, AtaProtocol::pioDataIn, &data).first;
    }

    // This command moves no data: its whole answer is in the returned registers, so a success
    // without them is no answer. thresholdExceeded is written only when the result is ok.
    HealthCommandResult smartReturnStatus(bool& thresholdExceeded) override {
        auto [result, registers] = ataCommand(smart(0xDA, 0), AtaProtocol::nonData, nullptr);
        if (!result.ok()) return result;
        if (!registers)
            return failed(DriveHealthQueryStatus::unsupported, "the pass-through returned no ATA registers");
        // A drive within its thresholds leaves the 4Fh/C2h that smart() sent; one that exceeded
        // them returns F4h/2Ch. Any other pair is an error, so that it is not mistaken for a
        // healthy drive.
        if (registers->lbaMid == 0x4F && registers->lbaHigh == 0xC2) {
            thresholdExceeded = false;
        } else if (registers->lbaMid == 0xF4 && registers->lbaHigh == 0x2C) {
            thresholdExceeded = true;
        } else {
            return failed(DriveHealthQueryStatus::ioError, "unexpected LBA mid " + hex2(registers->lbaMid) +
                                                               " and LBA high " + hex2(registers->lbaHigh));
        }
        return {};
    }

    HealthCommandResult smartReadData(HealthPage& page) override {
        return ataCommand(smart(0xD0, 1), AtaProtocol::pioDataIn, &page).first;
    }

    HealthCommandResult nvmeHealthLog(HealthPage& log) override {
        constexpr std::uint32_t kHealthLogId = 0x02;
        nvme_admin_cmd command{};
        command.opcode = 0x02;      // Get Log Page
        command.nsid = 0xFFFFFFFF;  // the controller as a whole
        command.addr = reinterpret_cast<std::uintptr_t>(log.data());
        command.data_len = static_cast<std::uint32_t>(log.size());
        // The log identifier is in the low bits and the number of 4-byte words, less one, starts
        // at bit 16. For 512 bytes that is 512 / 4 - 1 = 127, giving 0x007F0002.
        command.cdw10 = kHealthLogId | ((static_cast<std::uint32_t>(log.size() / 4) - 1) << 16);
        const int rc = ::ioctl(fd_, NVME_IOCTL_ADMIN_CMD, &command);
        // errno means something only after a negative return; a positive one is the drive's own
        // status.
        return interpretNvmeAnswer(rc, rc < 0 ? errno : 0);
    }

private:
    // Every SMART command shares opcode B0h and must carry 4Fh/C2h in LBA mid and high, or the
    // drive rejects it; feature selects the operation.
    static AtaRegisters smart(std::uint8_t feature, std::uint8_t count) {
        return {.feature = feature, .count = count, .lbaMid = 0x4F, .lbaHigh = 0xC2, .command = 0xB0};
    }

    std::pair<HealthCommandResult, std::optional<AtaRegisters>> ataCommand(const AtaRegisters& in,
                                                                           AtaProtocol protocol,
                                                                           HealthPage* data) {
        // Longer than the caller waits, so the kernel does not reset a slow drive on our account.
        constexpr unsigned kCommandTimeoutMs = 60000;
        // Registers are requested only when there is no data, as that is where such a command
        // answers. The request makes even a successful command end in CHECK CONDITION, which
        // interpretAtaAnswer allows for.
        auto cdb = buildAtaPassThrough16(in, protocol, protocol == AtaProtocol::nonData);
        std::array<std::uint8_t, 64> sense{};
        sg_io_hdr_t io{};
        io.interface_id = 'S';
        io.cmdp = cdb.data();
        io.cmd_len = static_cast<unsigned char>(cdb.size());
        io.sbp = sense.data();
        io.mx_sb_len = static_cast<unsigned char>(sense.size());
        io.timeout = kCommandTimeoutMs;
        if (data != nullptr) {
            // Cleared first, so that whatever the transfer does not fill reads as zero and not as
            // an earlier answer.
            data->fill(0);
            io.dxfer_direction = SG_DXFER_FROM_DEV;
            io.dxferp = data->data();
            io.dxfer_len = static_cast<unsigned>(data->size());
        } else {
            io.dxfer_direction = SG_DXFER_NONE;
        }
        std::optional<AtaRegisters> registers;
        // A failure here means that the request itself was refused. Zero says only that it was
        // carried out; how the command fared is in the status fields of io.
        if (::ioctl(fd_, SG_IO, &io) != 0) {
            const int error = errno;
            return {failed(statusOfSystemError(error), describeSystemError(static_cast<unsigned>(error))),
                    registers};
        }
        // The span covers just the sense bytes the kernel wrote. It points into a local array, so
        // the answer must be interpreted before this method returns.
        const ScsiAnswer answer{io.status, io.host_status, io.driver_status,
                                std::span<const std::uint8_t>(sense.data(), io.sb_len_wr)};
        HealthCommandResult result = interpretAtaAnswer(answer, registers);
        return {std::move(result), registers};
    }

    int fd_;
};

}  // namespace

std::array<std::uint8_t, 16> buildAtaPassThrough16(const AtaRegisters& in, AtaProtocol protocol,
                                                   bool checkCondition) {
    std::array<std::uint8_t, 16> cdb{};
    cdb[0] = kAtaPassThrough16;
    // The protocol starts at bit 1: non-data 3 becomes 06h and PIO data-in 4 becomes 08h.
    cdb[1] = static_cast<std::uint8_t>(static_cast<std::uint8_t>(protocol) << 1);  // EXTEND 0: 28-bit command
    std::uint8_t flags = checkCondition ? 0x20 : 0x00;                             // CK_COND
    // Data in: T_DIR from the device, BYT_BLOK in blocks, T_LENGTH in the count field.
    if (protocol == AtaProtocol::pioDataIn) flags |= 0x08 | 0x04 | 0x02;
    // As ataCommand calls this, a data read gets 0Eh and a command without data 20h.
    cdb[2] = flags;
    // Registers go into the low byte of each pair. The skipped bytes are the high halves of a
    // 48-bit command and stay zero.
    cdb[4] = in.feature;
    cdb[6] = in.count;
    cdb[8] = in.lbaLow;
    cdb[10] = in.lbaMid;
    cdb[12] = in.lbaHigh;
    cdb[13] = in.device;
    cdb[14] = in.command;
    return cdb;
}

// Judges from the outside in: host adapter and driver first, then the drive's registers, then the
// sense key. Registers are reset at the start, so an early return cannot leave those of a previous
// command.
HealthCommandResult interpretAtaAnswer(const ScsiAnswer& answer, std::optional<AtaRegisters>& registers) {
    registers.reset();
    // Time-outs have to be picked out before the two general checks below, which would report them
    // as I/O errors. The mask ignores the upper bits of the driver status, so 16h still counts as
    // 06h.
    if (answer.hostStatus == kHostTimeOut || (answer.driverStatus & 0x0F) == kDriverTimeOut)
        return failed(DriveHealthQueryStatus::timedOut, "the command timed out in the kernel");
    if (answer.hostStatus != 0)
        return failed(DriveHealthQueryStatus::ioError, "host status " + hex2(answer.hostStatus));
    // The sense bit alone is no failure, because it accompanies ordinary answers that carry
    // registers.
    if ((answer.driverStatus & ~kDriverSense & 0xFF) != 0)
        return failed(DriveHealthQueryStatus::ioError, "driver status " + hex2(answer.driverStatus));
    const std::optional<Sense> sense = decodeSense(answer.sense, registers);
    if (answer.scsiStatus == 0) {
        // Registers can show an error even under a GOOD status, so they are looked at here too.
        if (auto error = ataError(registers)) return *error;
        return {};
    }
    if (answer.scsiStatus != kScsiCheckCondition)
        return failed(DriveHealthQueryStatus::ioError, "SCSI status " + hex2(answer.scsiStatus));
    if (!sense) return failed(DriveHealthQueryStatus::ioError, "SCSI status 0x02 without sense data");
    // The registers come before the sense key because they hold the drive's own verdict. A
    // successful command that returned registers arrives with key 1 and, for example, status 50h:
    // its error bit is clear, so the next line accepts it.
    if (auto error = ataError(registers)) return *error;
    if (sense->key == kSenseNoSense || sense->key == kSenseRecovered) return {};
    if (sense->key == kSenseIllegalRequest)
        return failed(DriveHealthQueryStatus::unsupported, senseText(*sense));
    // Reached with registers only if their status error bit is clear, as ataError has returned
    // otherwise; the abort bit alone then decides.
    if (sense->key == kSenseAbortedCommand && registers && (registers->feature & kAtaErrorAbort) != 0)
        return failed(DriveHealthQueryStatus::unsupported, senseText(*sense));
    return failed(DriveHealthQueryStatus::ioError, senseText(*sense));
}

DriveHealthQueryStatus statusOfSystemError(int error) {
    switch (error) {
        case ENOTTY:
        case EINVAL:
        case EOPNOTSUPP:
        case ENOSYS:
            return DriveHealthQueryStatus::unsupported;
        case EACCES:
        case EPERM:
            return DriveHealthQueryStatus::accessDenied;
        case ETIMEDOUT:
            return DriveHealthQueryStatus::timedOut;
        default:
            return DriveHealthQueryStatus::ioError;
    }
}

HealthCommandResult interpretNvmeAnswer(int ioctlResult, int error) {
    if (ioctlResult < 0)
        return failed(statusOfSystemError(error), describeSystemError(static_cast<unsigned>(error)));
    if (ioctlResult == 0) return {};
    // The mask drops the flags above the status type, such as "do not retry": 4109h becomes 109h,
    // an invalid log page, and is reported as unsupported.
    const unsigned code = static_cast<unsigned>(ioctlResult) & 0x7FF;  // status code type and status code
    char text[32];
    std::snprintf(text, sizeof text, "NVMe status 0x%04x", code);
    constexpr unsigned kInvalidOpcode = 0x001, kInvalidField = 0x002, kInvalidLogPage = 0x109;
    const bool refused = code == kInvalidOpcode || code == kInvalidField || code == kInvalidLogPage;
    return failed(refused ? DriveHealthQueryStatus::unsupported : DriveHealthQueryStatus::ioError, text);
}

}  // namespace detail

// On failure returns null with the status and text in result; on success result is reset and the
// returned object owns the descriptor.
std::unique_ptr<HealthDevice> openKernelHealthDevice(const HealthTarget& target,
                                                     HealthCommandResult& result) {
    // The lambda limits asRoot to the open call, so nothing after it runs under that object.
    const int fd = [&] {
        const RootFileAccess asRoot;
        // The enumerated drive's node under /dev, where only root makes names.
        return ::open(target.device.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    }();
    if (fd < 0) {
        const int error = errno;
        result.status = (error == EACCES || error == EPERM) ? DriveHealthQueryStatus::accessDenied
                                                            : DriveHealthQueryStatus::ioError;
        result.failure = describeSystemError(static_cast<unsigned>(error));
        return nullptr;
    }
    result = {};
    return std::make_unique<detail::KernelHealthDevice>(fd);
}

}  // namespace tvn
