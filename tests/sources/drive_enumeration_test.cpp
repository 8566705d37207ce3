/*
 * Runs enumerateDrives on a fixture's sysfs tree and checks the drive records, the 15 s deadline
 * and the error texts. Enumeration supplies hooks for the listing, the system disk lookup and the
 * probes; they finish or hang on demand and report to a TaskClock, which is also the clock the
 * enumeration waits on. A hang therefore costs a fraction of a second of real time instead of 15
 * s. Hang switches have to be set between constructing Enumeration and calling run(); its
 * destructor wakes the tasks that still hang. The last test leaves these hooks out and uses the
 * defaults.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>

#include "sources/drive_enumeration.h"
#include "sysfs_fixture.h"
#include "util/errors.h"

namespace tvn {
namespace {

using namespace std::chrono_literals;
using test::SysfsFixture;
namespace sample = test::sample;

// A clock for the enumeration's deadline. The test declares how many tasks run
// (listing, system disk, one probe per disk); each reports when it finishes or
// hangs. Time jumps to a wait's deadline only when every unfinished task hangs
// and the wait has still not ended after a grace period of real time (which
// covers the instant between a task's end and its slot being marked done).
class TaskClock final : public WaitClock {
public:
    // The count must equal the number of tasks that will report. If it is too high, pending_ stays
    // above hung_ and a wait on a hung task never reaches its deadline; if it is too low, time can
    // jump while a task is still working.
    explicit TaskClock(int tasks) : pending_(tasks) {}

    void finished() {
        std::lock_guard lock(mutex_);
        --pending_;
    }
    // Blocks the calling task until release(), counting it as hung.
    void hang() {
        std::unique_lock lock(mutex_);
        // A blocked task stays in pending_ as well, so pending_ == hung_ means that no task is
        // still working.
        ++hung_;
        // The predicate lets a task that arrives after release() pass straight through instead of
        // waiting for a notification it has missed.
        released_.wait(lock, [&] { return releasedAll_; });
        --hung_;
        --pending_;
    }
    void release() {
        std::lock_guard lock(mutex_);
        releasedAll_ = true;
        released_.notify_all();
    }
    std::chrono::seconds elapsed() {
        std::lock_guard lock(mutex_);
        return std::chrono::duration_cast<std::chrono::seconds>(now_ - kStart);
    }

    TimePoint now() override {
        std::lock_guard lock(mutex_);
        return now_;
    }
    bool waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& callerLock, TimePoint deadline,
                   const std::function<bool()>& ready) override {
        // Counts consecutive checks, about 1 ms apart, that found only hung tasks; a check that
        // finds a working task sets it back to 0.
        int graceSlices = 0;
        for (;;) {
            // Tested before the deadline, so finished work wins even if time has already jumped.
            // callerLock is held here, as the state behind ready() needs.
            if (ready()) return true;
            {
                // Held for this block only: kept through the wait below, mutex_ would block
                // finished() and hang(), and the counts could not change.
                std::lock_guard lock(mutex_);
                if (now_ >= deadline) return false;
                // Without hung_ > 0, the state after the last task has ended (0 == 0) would count
                // as a hang.
                const bool onlyHungTasksLeft = hung_ > 0 && pending_ == hung_;
                graceSlices = onlyHungTasksLeft ? graceSlices + 1 : 0;
                if (graceSlices > 100) {
                    // The jump is permanent, so a later wait with the same deadline gives up at
                    // its first check unless it is ready.
                    now_ = deadline;
                    return ready();
                }
            }
            // Gives up callerLock while sleeping, so that a worker can mark its slot done; the 1
            // ms limit resumes the loop even if nobody notifies cv.
            cv.wait_for(callerLock, 1ms);
        }
    }

private:
    static inline const TimePoint kStart{std::chrono::hours(500)};
    std::mutex mutex_;
    std::condition_variable released_;
    TimePoint now_ = kStart;
    int pending_;
    int hung_ = 0;
    bool releasedAll_ = false;
};

// What the hooks use is shared with the enumeration's threads: it abandons a hung
// task's thread (and, when the listing fails, one that may not have started yet),
// which then outlives run() and this object.
struct EnumerationState {
    explicit EnumerationState(int tasks) : clock(tasks) {}
    TaskClock clock;
    bool hangListing = false;
    bool hangSystemDisk = false;
    std::map<std::string, std::pair<std::uint32_t, std::uint64_t>>
        hangingProbes;  // name -> geometry stored first
};

struct Enumeration {
    // The two extra tasks are the listing and the system disk lookup: 13 disks make 15 tasks.
    explicit Enumeration(SysfsFixture& f, int disks)
        : state(std::make_shared<EnumerationState>(disks + 2)),
          clock(state->clock),
          hangListing(state->hangListing),
          hangSystemDisk(state->hangSystemDisk),
          hangingProbes(state->hangingProbes) {
        hooks.roots = f.roots();
        hooks.clock = &clock;
        // Capturing this or the reference members would leave an abandoned thread with dangling
        // access, hence the copies of state and roots.
        hooks.listWholeDisks = [s = state, roots = f.roots()] {
            if (s->hangListing) s->clock.hang();
            // A guard instead of a plain call, because the listing can throw, as it does when the
            // block directory is missing; the clock must still count it as ended.
            struct Done {
                TaskClock& c;
                ~Done() { c.finished(); }
            } done{s->clock};
            return sysdisk::enumerateWholeDisks(roots);
        };
        hooks.findSystemDisk = [s = state, roots = f.roots()] {
            if (s->hangSystemDisk) {
                s->clock.hang();
                // Reached only after release(), when run() is already over, so the value merely
                // satisfies the return type.
                return sysdisk::SystemDisk{};
            }
            auto result = sysdisk::systemDisk(roots);
            s->clock.finished();
            return result;
        };
        hooks.probe = [s = state](const std::filesystem::path& device, std::uint32_t,
                                  const ProbeGeometrySink& store) {
            const auto it = s->hangingProbes.find(device.filename().string());
            if (it != s->hangingProbes.end()) {
                // A sector size of 0 describes a probe that hangs before it has stored anything.
                if (it->second.first != 0) store(it->second.first, it->second.second);
                s->clock.hang();
                return;
            }
            s->clock.finished();
        };
    }
    // Without this, hung threads would stay blocked in hang() for good.
    ~Enumeration() { clock.release(); }
    Enumeration(const Enumeration&) = delete;
    Enumeration& operator=(const Enumeration&) = delete;

    std::vector<DriveInfo> run() { return enumerateDrives(hooks); }

    // Declared first because the reference members below bind to its fields during construction.
    std::shared_ptr<EnumerationState> state;
    TaskClock& clock;
    bool& hangListing;
    bool& hangSystemDisk;
    std::map<std::string, std::pair<std::uint32_t, std::uint64_t>>& hangingProbes;
    EnumerationHooks hooks;
};

const DriveInfo& driveNumber(const std::vector<DriveInfo>& drives, int number) {
    const auto it =
        std::find_if(drives.begin(), drives.end(), [&](const DriveInfo& d) { return d.number == number; });
    // A missing drive throws and so fails the test instead of dereferencing end(). The reference
    // returned points into drives, which must outlive it.
    if (it == drives.end()) throw std::runtime_error("no drive " + std::to_string(number));
    return *it;
}

TEST(DriveEnumeration, SampleMachineGivesDriveRecordsWithUsbLinksAndTheSystemDisk) {
    SysfsFixture f;
    test::buildSampleMachine(f);
    // 13 is the number of disks in the sample machine; the clock's task count and the size checks
    // both depend on it.
    Enumeration e(f, 13);
    const auto drives = e.run();
    ASSERT_EQ(drives.size(), 13u);
    EXPECT_TRUE(std::is_sorted(drives.begin(), drives.end(),
                               [](const DriveInfo& a, const DriveInfo& b) { return a.number < b.number; }));

    const auto& sata = driveNumber(drives, sample::kSata);
    EXPECT_EQ(sata.model, "WDC WD10EZEX-08W");
    EXPECT_EQ(sata.serial, "WD-WCC6Y1234567");
    EXPECT_EQ(sata.bus, "SATA");
    EXPECT_EQ(sata.devicePath, f.roots().dev / "sda");
    EXPECT_EQ(sata.mediaKind, MediaKind::rotational);
    EXPECT_TRUE(sata.isSystemDrive);
    EXPECT_FALSE(sata.systemDiskUnknown);

    const auto& uas = driveNumber(drives, sample::kUsbUas);
    EXPECT_EQ(uas.model, "JMicron Generic");
    EXPECT_EQ(uas.serial, "") << "the bridge's all-zero serial is a placeholder";
    EXPECT_TRUE(uas.serialIsPlaceholder);
    EXPECT_EQ(uas.usbLink.speed, UsbSpeed::super);
    EXPECT_EQ(uas.usbLink.transport, "UASP");
    EXPECT_FALSE(uas.isSystemDrive);

    const auto& bot = driveNumber(drives, sample::kUsbBot);
    EXPECT_EQ(bot.serial, "4C530001230101117404");
    EXPECT_EQ(bot.usbLink.speed, UsbSpeed::high);
    EXPECT_EQ(bot.usbLink.transport, "BOT");
    EXPECT_TRUE(bot.removable);

    const auto& optical = driveNumber(drives, sample::kOptical);
    EXPECT_EQ(optical.mediaKind, MediaKind::optical);
    EXPECT_TRUE(optical.removable);
    EXPECT_EQ(optical.sectorSize, 2048u);
    EXPECT_EQ(driveNumber(drives, sample::kNvme).mediaKind, MediaKind::solidState);
    EXPECT_EQ(driveNumber(drives, sample::kLoop).bus, "Disk Image");
    // The flag is not limited to the sda record; these three further records must carry it too.
    for (const int system : {sample::kCrypt, sample::kRootLv, sample::kSwapLv})
        EXPECT_TRUE(driveNumber(drives, system).isSystemDrive) << system;
    for (const auto& d : drives) EXPECT_FALSE(d.unresponsive) << d.number;
}

TEST(DriveEnumeration, HungProbeIsListedUnresponsiveWhileTheOthersAreListed) {
    SysfsFixture f;
    test::buildSampleMachine(f);
    Enumeration e(f, 13);
    // sdc stores 4096-byte sectors and a size of 4096000 bytes before it hangs, while vda stores
    // nothing, so one record shows the probe's geometry and the other the listing's.
    e.hangingProbes["sdc"] = {4096, 4096ull * 1000};
    e.hangingProbes["vda"] = {0, 0};
    const auto drives = e.run();
    // Two probes hang, yet the clock has moved by 15 s and not by 30.
    EXPECT_EQ(e.clock.elapsed(), 15s) << "one deadline for the whole enumeration";
    ASSERT_EQ(drives.size(), 13u);
    const auto& stick = driveNumber(drives, sample::kUsbBot);
    EXPECT_TRUE(stick.unresponsive);
    EXPECT_EQ(stick.model, "SanDisk Cruzer Blade") << "the identity from sysfs stays";
    EXPECT_EQ(stick.sectorSize, 4096u) << "the geometry the probe had stored";
    EXPECT_EQ(stick.sizeBytes, 4096ull * 1000);
    const auto& virtio = driveNumber(drives, sample::kVirtio);
    EXPECT_TRUE(virtio.unresponsive);
    EXPECT_EQ(virtio.model, "(device not responding)");
    // 41943040 sectors of 512 bytes (20 GiB), known from the listing alone.
    EXPECT_EQ(virtio.sizeBytes, 41943040ull * 512);
    for (const auto& d : drives) {
        if (d.number != sample::kUsbBot && d.number != sample::kVirtio) {
            EXPECT_FALSE(d.unresponsive) << d.number;
        }
    }
    EXPECT_TRUE(driveNumber(drives, sample::kSata).isSystemDrive);
    EXPECT_FALSE(driveNumber(drives, sample::kSata).systemDiskUnknown);
}

TEST(DriveEnumeration, LateOrFailedSystemDiskMakesEveryDriveASystemDrive) {
    SysfsFixture f;
    test::buildSampleMachine(f);
    {
        // Scoped so that the hung lookup is released before the fixture changes and the second
        // enumeration starts.
        Enumeration e(f, 13);
        e.hangSystemDisk = true;
        const auto drives = e.run();
        ASSERT_EQ(drives.size(), 13u);
        for (const auto& d : drives) EXPECT_TRUE(d.isSystemDrive && d.systemDiskUnknown) << d.number;
    }
    // Root is now an overlay mount with device number 0:30, which names none of the disks, so the
    // lookup has no answer although nothing hangs.
    f.setMountInfo("1 0 0:30 / / rw - overlay overlay rw\n");
    Enumeration e(f, 13);
    const auto drives = e.run();
    for (const auto& d : drives) EXPECT_TRUE(d.isSystemDrive && d.systemDiskUnknown) << d.number;
}

TEST(DriveEnumeration, ListingFailureOrSilenceFailsTheEnumeration) {
    SysfsFixture f;
    {
        Enumeration e(f, 0);
        // With 0 disks just two tasks are declared; once the system disk lookup ends, pending_ and
        // hung_ are both 1 and time jumps to the deadline.
        e.hangListing = true;
        try {
            e.run();
            FAIL() << "no error";
        } catch (const ToolError& error) {
            EXPECT_EQ(
                std::string(error.what()),
                "sysfs did not answer a disk listing within 15 s; the system's storage stack may be wedged");
        }
    }
    // Now the listing fails at once, and its own message must follow the enumeration's prefix.
    std::filesystem::remove_all(f.sys() / "block");
    Enumeration e(f, 0);
    try {
        e.run();
        FAIL() << "no error";
    } catch (const ToolError& error) {
        EXPECT_EQ(std::string(error.what()), "disk enumeration failed: sysfs could not list " +
                                                 (f.sys() / "block").string() +
                                                 ": No such file or directory");
    }
}

TEST(DriveEnumeration, MachineWithoutDisksGivesAnEmptyList) {
    SysfsFixture f;
    Enumeration e(f, 0);
    EXPECT_TRUE(e.run().empty());
}

TEST(DriveEnumeration, PlaceholderSerialIsClearedOnlyOnUsb) {
    SysfsFixture f;
    test::buildSampleMachine(f);
    // Gives the SATA disk a serial of twenty zeros; on this bus it has to survive as text, unlike
    // the USB bridge's in the first test.
    SysfsFixture::attr(f.sys() / "devices/pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0", "vpd_pg80",
                       test::vpdPage80("00000000000000000000"));
    Enumeration e(f, 13);
    const auto drives = e.run();
    EXPECT_EQ(driveNumber(drives, sample::kSata).serial, "00000000000000000000");
    EXPECT_FALSE(driveNumber(drives, sample::kSata).serialIsPlaceholder);
}

TEST(DriveEnumeration, DefaultProbeKeepsTheListingGeometryForDevicesItCannotQuery) {
    SysfsFixture f;
    test::buildSampleMachine(f);
    // Only roots is set, so the default probe meets the fixture's device paths; failing to query
    // them must neither lose the geometry nor mark a drive unresponsive.
    EnumerationHooks hooks;
    hooks.roots = f.roots();
    const auto drives = enumerateDrives(hooks);
    ASSERT_EQ(drives.size(), 13u);
    EXPECT_EQ(driveNumber(drives, sample::kSd).sizeBytes, 62333952ull * 512);
    EXPECT_EQ(driveNumber(drives, sample::kOptical).sectorSize, 2048u);
    for (const auto& d : drives) EXPECT_FALSE(d.unresponsive) << d.number;
}

}  // namespace
}  // namespace tvn
