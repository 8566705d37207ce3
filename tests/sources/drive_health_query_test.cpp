/*
 * Tests the health query from finding a disk, through its ATA and NVMe commands, to the finished
 * snapshot. The query takes hooks, so a scripted device can stand in for hardware: Harness builds
 * the hooks, Script holds the answers and ScriptedDevice gives them on the query's worker thread.
 * Gate and GateClock make a query hang and its deadline pass without a real wait. A timed-out
 * query leaves its worker running, so a test must release the gate before it waits for the device
 * count to reach zero. Later tests use a sysfs fixture, kernel devices and byte arrays.
 */
#include "sources/drive_health_query.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "health_pages.h"
#include "loop_device_fixture.h"
#include "sources/ata_pass_through.h"
#include "sysfs_fixture.h"

namespace tvn {
namespace {

using Status = DriveHealthQueryStatus;
using Code = DriveHealthAssessmentCode;

// A query that blocks until released; tells the clock when it has begun to hang.
class Gate {
public:
    // Called on the worker thread. It first reports that the query is stuck and then blocks until
    // release is called.
    void hang() {
        std::unique_lock lock(mutex_);
        hung_ = true;
        hungSignal_.notify_all();
        // The wait gives up the mutex, so hung and release can get in meanwhile. Since open_ is
        // never set back, a query that arrives after the release passes straight through.
        released_.wait(lock, [this] { return open_; });
    }
    // Returns at once if the query already hangs, because hung_ stays set; the order in which the
    // two threads arrive does not matter.
    void waitUntilHung() {
        std::unique_lock lock(mutex_);
        hungSignal_.wait(lock, [this] { return hung_; });
    }
    void release() {
        std::lock_guard lock(mutex_);
        open_ = true;
        released_.notify_all();
    }
    // A look without waiting, for the clock, which has to keep checking the query's answer as
    // well.
    bool hung() {
        std::lock_guard lock(mutex_);
        return hung_;
    }

private:
    std::mutex mutex_;
    std::condition_variable released_;
    std::condition_variable hungSignal_;
    bool hung_ = false;
    bool open_ = false;
};

// Time stands still until a query hangs; then the deadline passes at once.
class GateClock final : public WaitClock {
public:
    // Keeps a reference, so the gate has to outlive the clock.
    explicit GateClock(Gate& gate) : gate_(gate) {}
    // A fixed time means that a deadline computed from it is never reached by the passing of time;
    // only a hang ends the wait.
    TimePoint now() override { return TimePoint{}; }
    // Follows the contract of a condition variable's timed wait with a predicate: the caller holds
    // the lock, and the result tells whether the answer was ready. The deadline itself is left
    // unnamed because it plays no part.
    bool waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, TimePoint,
                   const std::function<bool()>& ready) override {
        while (!ready()) {
            // A hang counts as the passed deadline. The result is normally false here, which the
            // query takes for a time-out.
            if (gate_.hung()) return ready();
            // Waiting releases the lock so that the worker can publish its answer. The gate
            // signals on its own condition variable, not on cv, so the wait is cut into steps of
            // one millisecond to notice a hang.
            cv.wait_for(lock, std::chrono::milliseconds(1));
        }
        return true;
    }

private:
    Gate& gate_;
};

// Identify data of a SATA disk: word 82 bit 0 says SMART is supported.
HealthPage identifyData(bool smart) {
    HealthPage page{};
    // Words are stored low byte first, so word 82 is in bytes 164 and 165. 0x6B and 0x6A differ
    // only in bit 0; the word reads 0x746B with SMART and 0x746A without.
    page[2 * 82] = smart ? 0x6B : 0x6A;
    page[2 * 82 + 1] = 0x74;
    return page;
}

// What the device answers to each command. The defaults describe a drive on which everything
// succeeds, since a default HealthCommandResult counts as ok; a test changes just the answers it
// is about.
struct Script {
    HealthCommandResult identify;
    HealthPage identifyPage = identifyData(true);
    HealthCommandResult returnStatus;
    bool exceeded = false;
    HealthCommandResult readData;
    HealthPage smartPage = test::ataPageWithBadSectors(0, 0);
    HealthCommandResult nvme;
    HealthPage nvmeLog = test::nvmeHealthLogPage(0, 1, 0);
    std::shared_ptr<Gate> ataGate;   // identify hangs on it
    std::shared_ptr<Gate> nvmeGate;  // the log hangs on it
    // Takes effect after nvmeGate, so a script with both would hang first and throw once released.
    bool throwOnNvme = false;
};

// Plays back a Script and counts itself in alive while it exists, which lets a test see when a
// worker has let go of its device.
class ScriptedDevice final : public HealthDevice {
public:
    // The script is held by value and the counter by shared pointer, because an abandoned worker
    // can keep the device longer than the test keeps its own objects.
    ScriptedDevice(Script script, std::shared_ptr<std::atomic<int>> alive)
        : s_(std::move(script)), alive_(std::move(alive)) {
        ++*alive_;
    }
    // May run on the worker thread while the test polls the counter, hence the atomic.
    ~ScriptedDevice() override { --*alive_; }
    HealthCommandResult identifyDevice(HealthPage& data) override {
        if (s_.ataGate) s_.ataGate->hang();
        // The page is filled even when the scripted result is a failure, so the query has to go by
        // the result and not by the data.
        data = s_.identifyPage;
        return s_.identify;
    }
    HealthCommandResult smartReturnStatus(bool& exceeded) override {
        // As with the pages, the flag is set regardless of the result. A failed command must leave
        // the prediction unknown, which the failure table below checks.
        exceeded = s_.exceeded;
        return s_.returnStatus;
    }
    HealthCommandResult smartReadData(HealthPage& page) override {
        page = s_.smartPage;
        return s_.readData;
    }
    HealthCommandResult nvmeHealthLog(HealthPage& log) override {
        if (s_.nvmeGate) s_.nvmeGate->hang();
        if (s_.throwOnNvme) throw std::runtime_error("out of memory");
        log = s_.nvmeLog;
        return s_.nvme;
    }

private:
    Script s_;
    std::shared_ptr<std::atomic<int>> alive_;
};

// The two flags choose the command families: SCSI disks are asked through ATA, NVMe namespaces
// through the log page. The closing ioError has no effect while the failure text before it is
// empty.
HealthTarget sataTarget() { return {"/dev/sdz", "/dev/sdz (SATA, ata)", true, false, {}, Status::ioError}; }
HealthTarget nvmeTarget() {
    return {"/dev/nvme9n1", "/dev/nvme9n1 (NVMe, nvme)", false, true, {}, Status::ioError};
}

// Supplies the hooks for a scripted query and keeps the counters that show what the worker did
// with its device.
struct Harness {
    std::shared_ptr<std::atomic<int>> alive = std::make_shared<std::atomic<int>>(0);
    // Shared with the hooks: an abandoned worker may still open a device after the test ends.
    std::shared_ptr<std::atomic<int>> opens = std::make_shared<std::atomic<int>>(0);

    // The scripted lookup returns the given target for whatever number it is asked. With the
    // default openFailure the device opens; a failed result makes the open fail with that result.
    HealthQueryHooks hooks(HealthTarget target, Script script, HealthCommandResult openFailure = {}) {
        HealthQueryHooks h;
        h.findTarget = [target](std::int32_t) { return target; };
        // Captures copies and shared pointers, never the harness itself, so the hook still works
        // on a worker that the query has given up on.
        h.openDevice = [opens = opens, alive = alive, script, openFailure](
                           const HealthTarget&,
                           HealthCommandResult& result) -> std::unique_ptr<HealthDevice> {
            // Counts attempts, including those that fail, so a test can prove that no open was
            // tried.
            ++*opens;
            result = openFailure;
            // A failed open returns no device and leaves the reason in result, from which the
            // query takes its status and text.
            if (!openFailure.ok()) return nullptr;
            return std::make_unique<ScriptedDevice>(script, alive);
        };
        return h;
    }
    // Abandoned workers finish once released; wait for their devices to be gone.
    void waitForWorkers() {
        // Gives up after 5000 sleeps of at least a millisecond, so a stuck worker fails the test
        // instead of blocking it. A count of zero also holds before a worker has opened its
        // device; a test in which that can happen has to wait for the hang first.
        for (int i = 0; i < 5000 && *alive != 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_EQ(*alive, 0);
    }
};

TEST(DriveHealthQuery, AtaDiskWithBadSectorsIsRecordedAndAssessed) {
    Harness h;
    Script before;
    before.smartPage = test::ataPageWithBadSectors(8, 3);
    const DriveHealthSnapshot s = captureDriveHealth(5, 5000, h.hooks(sataTarget(), before));
    EXPECT_EQ(s.driveNumber, 5);
    // The time itself varies, so only the length is checked: a form like 2025-03-01T10:00:00Z has
    // 20 characters.
    EXPECT_EQ(s.capturedUtc.size(), 20u);
    EXPECT_EQ(s.ataStatus, Status::available);
    EXPECT_EQ(s.ataDetail,
              "SMART READ DATA through SG_IO ATA PASS-THROUGH returned the ATA SMART data page on /dev/sdz "
              "(SATA, ata)");
    // The status command succeeded, so the prediction is known, and the scripted flag says that no
    // threshold was exceeded.
    EXPECT_TRUE(s.predictFailureKnown);
    EXPECT_FALSE(s.predictFailure);
    EXPECT_TRUE(s.ataSmartDataPresent);
    ASSERT_EQ(s.smartAttributes.size(), 8u);
    // The page keeps its attribute order: reallocation attribute 5 is at index 2 and attribute 197
    // at index 5, with the raw values 8 and 3 given above.
    EXPECT_EQ(s.smartAttributes[2].id, 5);
    EXPECT_EQ(s.smartAttributes[2].rawValue, 8u);
    EXPECT_EQ(s.smartAttributes[5].id, 197);
    EXPECT_EQ(s.smartAttributes[5].rawValue, 3u);
    EXPECT_EQ(s.nvmeStatus, Status::unsupported);
    EXPECT_EQ(s.nvmeDetail,
              "/dev/sdz (SATA, ata) is not an NVMe namespace, so NVMe admin Get Log Page 02h is not "
              "available for it");

    // Three later states to set against the first snapshot: the same page, higher raw values (8 to
    // 24 and 3 to 9), and those higher values with the drive's own failure prediction added.
    Script more = before;
    more.smartPage = test::ataPageWithBadSectors(24, 9);
    Script failing = more;
    failing.exceeded = true;
    DriveHealthRecord record;
    record.mediaKind = MediaKind::rotational;
    record.bus = "SATA";
    record.before = s;
    record.after = captureDriveHealth(5, 5000, h.hooks(sataTarget(), more));
    EXPECT_EQ(assessDriveHealth(record).code, Code::changedUninterpreted) << "raw values are not interpreted";
    record.after = captureDriveHealth(5, 5000, h.hooks(sataTarget(), before));
    EXPECT_EQ(assessDriveHealth(record).code, Code::stableObserved);
    record.after = captureDriveHealth(5, 5000, h.hooks(sataTarget(), failing));
    // The page is the same as in the first comparison, so it is the prediction that turns a change
    // without a verdict into worsened.
    EXPECT_EQ(assessDriveHealth(record).code, Code::worsened);
    // With the failing snapshot on both sides nothing has changed, yet the prediction still
    // stands, so the result is a warning and not stable.
    record.before = record.after;
    EXPECT_EQ(assessDriveHealth(record).code, Code::warningObserved);
    h.waitForWorkers();
}

// Both logs show 7 percent wear and differ only in media errors, 0 against 2. The rise alone has
// to produce the worsened verdict.
TEST(DriveHealthQuery, NvmeLogWithMediaErrorsAndWearIsRecordedAndAssessed) {
    Harness h;
    Script before;
    before.nvmeLog = test::nvmeHealthLogPage(0, 7, 0);
    Script after;
    after.nvmeLog = test::nvmeHealthLogPage(0, 7, 2);
    DriveHealthRecord record;
    record.mediaKind = MediaKind::solidState;
    record.bus = "NVMe";
    record.before = captureDriveHealth(3, 5000, h.hooks(nvmeTarget(), before));
    record.after = captureDriveHealth(3, 5000, h.hooks(nvmeTarget(), after));
    const DriveHealthSnapshot& s = *record.after;
    // The ATA side answers too, with a status and a sentence, instead of being left blank for a
    // drive that it cannot reach.
    EXPECT_EQ(s.ataStatus, Status::unsupported);
    EXPECT_EQ(
        s.ataDetail,
        "/dev/nvme9n1 (NVMe, nvme) is not a SCSI disk, so SG_IO ATA PASS-THROUGH is not available for it");
    EXPECT_EQ(s.nvmeStatus, Status::available);
    EXPECT_EQ(
        s.nvmeDetail,
        "NVMe admin Get Log Page returned the standardized NVMe SMART / Health Information log page 02h on "
        "/dev/nvme9n1 (NVMe, nvme)");
    EXPECT_TRUE(s.nvmeHealthLogPresent);
    EXPECT_EQ(s.nvmePercentageUsed, 7);
    EXPECT_EQ(s.nvmeMediaDataErrors, (NvmeCounter{2}));
    const DriveHealthAssessment a = assessDriveHealth(record);
    EXPECT_EQ(a.code, Code::worsened);
    // The wear did not change, but the explanation has to mention it all the same.
    EXPECT_NE(a.detail.find("7% of its rated write endurance used"), std::string::npos) << a.detail;
    h.waitForWorkers();
}

// Whatever goes wrong, the caller gets a snapshot with a status and a readable sentence for both
// families, never an exception.
TEST(DriveHealthQuery, EveryFailureBecomesAStatusAndASentence) {
    const HealthCommandResult ok;
    const HealthCommandResult denied{Status::accessDenied, "errno 13: Permission denied"};
    // The same refusal weighs differently by command. On IDENTIFY it rules out the whole ATA
    // family; on SMART RETURN STATUS it only leaves the prediction unknown.
    const HealthCommandResult notHere{Status::unsupported, "errno 22: Invalid argument"};
    const HealthCommandResult slow{Status::timedOut, "the command timed out in the kernel"};
    Script identifyRefused;
    identifyRefused.identify = notHere;
    Script noSmart;
    noSmart.identifyPage = identifyData(false);
    Script readDenied;
    readDenied.readData = denied;
    Script statusFailed;
    statusFailed.returnStatus = notHere;
    Script bothSlow;
    bothSlow.returnStatus = slow;
    bothSlow.readData = slow;
    // One useful answer is enough for available: the prediction without the page, or the page
    // without the prediction, with the failed half named in the detail. Only when both fail does
    // the failure's own status come through, as in the last case. A refused IDENTIFY or a missing
    // SMART feature set ends the query before either command counts.
    const struct {
        const char* label;
        Script script;
        Status status;
        bool predictKnown;
        std::string detail;
    } cases[] = {
        {"pass-through refused", identifyRefused, Status::unsupported, false,
         "/dev/sdz (SATA, ata) does not answer ATA IDENTIFY DEVICE through SG_IO ATA PASS-THROUGH (errno 22: "
         "Invalid argument), so ATA SMART is not available for it"},
        {"no SMART feature set", noSmart, Status::unsupported, false,
         "/dev/sdz (SATA, ata) does not report the SMART feature set in its IDENTIFY DEVICE data, so ATA "
         "SMART is "
         "not available for it"},
        {"prediction without page", readDenied, Status::available, true,
         "SMART READ DATA through SG_IO ATA PASS-THROUGH failed (errno 13: Permission denied) on /dev/sdz "
         "(SATA, "
         "ata)"},
        {"page without prediction", statusFailed, Status::available, false,
         "SMART READ DATA through SG_IO ATA PASS-THROUGH returned the ATA SMART data page on /dev/sdz (SATA, "
         "ata); "
         "SMART RETURN STATUS failed (errno 22: Invalid argument)"},
        {"nothing in time", bothSlow, Status::timedOut, false,
         "SMART READ DATA through SG_IO ATA PASS-THROUGH failed (the command timed out in the kernel) on "
         "/dev/sdz "
         "(SATA, ata); SMART RETURN STATUS failed (the command timed out in the kernel)"},
    };
    Harness h;
    for (const auto& c : cases) {
        const DriveHealthSnapshot s = captureDriveHealth(5, 5000, h.hooks(sataTarget(), c.script));
        EXPECT_EQ(s.ataStatus, c.status) << c.label;
        EXPECT_EQ(s.predictFailureKnown, c.predictKnown) << c.label;
        EXPECT_EQ(s.ataDetail, c.detail) << c.label;
    }

    // A plain script, named: g++ 12 at -O3 loses track of the fields of a
    // temporary moved into the hooks (-Wmaybe-uninitialized).
    const Script plain;

    // An open that fails answers for every family that needed it.
    HealthTarget both = nvmeTarget();
    // With both flags set, the two families depend on one device, so a single failed open has to
    // show up in both answers.
    both.scsiDisk = true;
    const DriveHealthSnapshot s = captureDriveHealth(5, 5000, h.hooks(both, plain, denied));
    EXPECT_EQ(s.ataStatus, Status::accessDenied);
    EXPECT_EQ(s.ataDetail,
              "SG_IO ATA PASS-THROUGH could not open the device (errno 13: Permission denied) on "
              "/dev/nvme9n1 (NVMe, nvme)");
    EXPECT_EQ(s.nvmeStatus, Status::accessDenied);
    EXPECT_EQ(s.nvmeDetail,
              "NVMe admin Get Log Page could not open the device (errno 13: Permission denied) on "
              "/dev/nvme9n1 (NVMe, nvme)");

    // A device neither family reaches is never opened.
    const int opensBefore = h.opens->load();
    const DriveHealthSnapshot v = captureDriveHealth(
        9, 5000, h.hooks({"/dev/vdq", "/dev/vdq (Virtual, virtio)", false, false, {}, {}}, plain));
    EXPECT_EQ(*h.opens, opensBefore);
    EXPECT_EQ(v.ataStatus, Status::unsupported);
    EXPECT_EQ(v.nvmeStatus, Status::unsupported);

    // A target with a failure text has no device to ask. The text is passed on word for word as
    // the detail.
    HealthTarget missing;
    missing.failure = "no whole disk has the disk number 44";
    const DriveHealthSnapshot m = captureDriveHealth(44, 5000, h.hooks(missing, plain));
    EXPECT_EQ(m.ataStatus, Status::ioError);
    EXPECT_EQ(m.nvmeDetail, "no whole disk has the disk number 44");

    Script raising;
    // The exception is raised on the worker thread, where the test could not catch it, so the
    // query has to turn it into a status itself.
    raising.throwOnNvme = true;
    const DriveHealthSnapshot r = captureDriveHealth(3, 5000, h.hooks(nvmeTarget(), raising));
    EXPECT_EQ(r.ataStatus, Status::unsupported) << "published before the error";
    EXPECT_EQ(r.nvmeStatus, Status::ioError);
    EXPECT_EQ(r.nvmeDetail, "health query raised: out of memory");
    h.waitForWorkers();
}

TEST(DriveHealthQuery, InvalidNumbersStartNoQuery) {
    // Numbers below zero and from 65536 up are turned down before the disk is looked up.
    for (const int number : {-1, 65536, 70000}) {
        HealthQueryHooks hooks;
        bool asked = false;
        // The hook only records that it was called, so a lookup is noticed even if its result is
        // then thrown away.
        hooks.findTarget = [&asked](std::int32_t) {
            asked = true;
            return HealthTarget{};
        };
        const DriveHealthSnapshot s = captureDriveHealth(number, 5000, hooks);
        EXPECT_FALSE(asked) << number;
        // The refused number is still recorded as given, so the snapshot tells which disk was
        // meant.
        EXPECT_EQ(s.driveNumber, number);
        EXPECT_EQ(s.ataStatus, Status::ioError);
        EXPECT_EQ(s.nvmeStatus, Status::ioError);
        EXPECT_EQ(s.ataDetail, "invalid disk number");
        EXPECT_EQ(s.nvmeDetail, "invalid disk number");
    }
}

TEST(DriveHealthQuery, AHangingQueryTimesOutAtTheDeadlineAndKeepsWhatAnswered) {
    Harness h;
    auto gate = std::make_shared<Gate>();
    // Replaces the real clock further down. With it the test does not spend the 5000 ms that it
    // passes as the deadline.
    GateClock clock(*gate);
    Script script;
    script.smartPage = test::ataPageWithBadSectors(8, 3);
    // Only the NVMe log hangs. The worker publishes the ATA answer before it gets there, and that
    // answer has to survive the time-out.
    script.nvmeGate = gate;
    HealthTarget both = nvmeTarget();
    // Without this flag the ATA side would be unsupported and there would be no partial result to
    // keep.
    both.scsiDisk = true;
    HealthQueryHooks hooks = h.hooks(both, script);
    hooks.clock = &clock;
    const DriveHealthSnapshot s = captureDriveHealth(5, 5000, hooks);
    EXPECT_EQ(s.ataStatus, Status::available);
    EXPECT_EQ(s.smartAttributes.size(), 8u);
    EXPECT_EQ(s.nvmeStatus, Status::timedOut);
    EXPECT_FALSE(s.nvmeHealthLogPresent);
    // The 5000 ms is the limit that was passed in, not a measured time. The disk is called disk5
    // after its number.
    EXPECT_EQ(s.nvmeDetail,
              "NVMe admin Get Log Page query for disk5 did not answer within 5000 ms; the query was "
              "abandoned on its "
              "worker thread");
    // Has to come before the wait: the worker sits in the gate with its device open, and the count
    // would otherwise stay at 1.
    gate->release();
    h.waitForWorkers();
}

TEST(DriveHealthQuery, AZeroDeadlineReturnsAtOnce) {
    Harness h;
    auto gate = std::make_shared<Gate>();
    Script script;
    // The real clock is used here. The gate ensures that no ATA answer can arrive, however quickly
    // the worker starts.
    script.ataGate = gate;
    const DriveHealthSnapshot s = captureDriveHealth(8, 0, h.hooks(sataTarget(), script));
    EXPECT_EQ(s.ataStatus, Status::timedOut);
    EXPECT_EQ(
        s.ataDetail,
        "SG_IO ATA PASS-THROUGH query for disk8 did not answer within 0 ms; the query was abandoned on its "
        "worker thread");
    EXPECT_FALSE(s.predictFailureKnown || s.ataSmartDataPresent);
    // Given time, this SATA target reports NVMe as unsupported. Here the deadline passes before
    // that is published, so both families count as timed out.
    EXPECT_EQ(s.nvmeStatus, Status::timedOut);
    // The abandoned worker may not have begun yet: only once it hangs in the query
    // does releasing it and waiting for its device mean it is done with the test's data.
    gate->waitUntilHung();
    gate->release();
    h.waitForWorkers();
}

TEST(DriveHealthTarget, FollowsTheDiskLayer) {
    test::SysfsFixture f;
    test::buildSampleMachine(f);
    // Directs the lookup to the folders of the fixture instead of the machine's own /sys and /dev,
    // so the expected paths are built from the same roots.
    const sysdisk::Roots roots = f.roots();
    const std::string dev = roots.dev.string();

    const HealthTarget sata = findHealthTarget(test::sample::kSata, roots);
    // An empty failure text marks a target that can be asked.
    EXPECT_EQ(sata.failure, "");
    EXPECT_EQ(sata.device, roots.dev / "sda");
    EXPECT_EQ(sata.description, dev + "/sda (SATA, ata)");
    EXPECT_TRUE(sata.scsiDisk);
    EXPECT_FALSE(sata.nvmeNamespace);

    const HealthTarget nvme = findHealthTarget(test::sample::kNvme, roots);
    EXPECT_EQ(nvme.description, dev + "/nvme0n1 (NVMe, nvme)");
    EXPECT_TRUE(nvme.nvmeNamespace);
    EXPECT_FALSE(nvme.scsiDisk);

    // A USB disk driven by UAS is a SCSI disk to the kernel, so it gets the ATA pass-through as
    // well.
    EXPECT_TRUE(findHealthTarget(test::sample::kUsbUas, roots).scsiDisk);
    const HealthTarget virtio = findHealthTarget(test::sample::kVirtio, roots);
    EXPECT_FALSE(virtio.scsiDisk || virtio.nvmeNamespace);
    EXPECT_EQ(virtio.description, dev + "/vda (Virtual, virtio)");

    // An encrypted volume on the SATA disk is asked through that disk.
    const HealthTarget crypt = findHealthTarget(test::sample::kCrypt, roots);
    EXPECT_EQ(crypt.device, roots.dev / "sda");
    // The text names the disk that answers and adds that it was reached as the physical media
    // beneath the volume asked about.
    EXPECT_EQ(crypt.description, dev + "/sda (SATA, ata) via physical media " + dev + "/sda");
    EXPECT_TRUE(crypt.scsiDisk);

    const HealthTarget raid = findHealthTarget(test::sample::kRaid, roots);
    // An array that exists but has no single disk beneath it is unsupported, while a number that
    // matches no disk, as below, is an ioError.
    EXPECT_EQ(raid.failureStatus, Status::unsupported);
    EXPECT_EQ(raid.failure,
              "no single physical disk lies beneath " + dev + "/md0, so its health cannot be asked");

    const HealthTarget unknown = findHealthTarget(999, roots);
    EXPECT_EQ(unknown.failureStatus, Status::ioError);
    EXPECT_EQ(unknown.failure, "no whole disk has the disk number 999");
}

// The disk number that the query takes is the kernel's diskseq. std::stoi stops at the newline
// after the number and throws if there are no digits.
int diskseqOf(const std::string& name) {
    std::string text = test::readFile("/sys/block/" + name + "/diskseq");
    return std::stoi(text);
}

// Neither a virtio disk nor a loop device has a SCSI or NVMe layer to ask.
TEST(DriveHealthQuery, VirtioAndLoopDisksAnswerNeitherFamily) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator("/sys/block")) {
        const std::string name = entry.path().filename().string();
        // A search from the end that may only match at position 0 is a prefix test. Disks without
        // a diskseq file are left out, since diskseqOf could not give their number.
        if (name.rfind("vd", 0) == 0 && std::filesystem::exists(entry.path() / "diskseq"))
            names.push_back(name);
    }
    test::TempDir dir;
    // Declared after the folder, so it is destroyed first, before the folder that holds its image
    // goes away.
    test::LoopDevice loop(dir / "disk.img", 1024 * 1024, 0, true);
    // Attaching can fail, for example without the needed rights. The test then goes on with the
    // virtio disks and is skipped only if there are none of those either.
    if (loop.attached()) names.push_back(loop.name());
    if (names.empty()) GTEST_SKIP() << "no virtio disk here and " << loop.error();
    for (const auto& name : names) {
        // No hooks are passed, so this goes through the real lookup and the kernel.
        const DriveHealthSnapshot s = captureDriveHealth(diskseqOf(name), 5000);
        EXPECT_EQ(s.ataStatus, Status::unsupported) << name << ": " << s.ataDetail;
        EXPECT_EQ(s.nvmeStatus, Status::unsupported) << name << ": " << s.nvmeDetail;
        EXPECT_NE(s.ataDetail.find("/dev/" + name), std::string::npos) << s.ataDetail;
        // With neither family answering and no second snapshot, there is nothing to judge.
        EXPECT_EQ(assessDriveHealth(s, std::nullopt).code, Code::unavailable);
    }
}

// The kernel's own answers on a device without SCSI or NVMe below it.
TEST(KernelHealthDevice, LoopDeviceRefusesBothCommands) {
    test::TempDir dir;
    test::LoopDevice loop(dir / "disk.img", 1024 * 1024, 0, true);
    if (!loop.attached()) GTEST_SKIP() << loop.error();
    HealthCommandResult opening;
    // Only the device path is filled in, because the device is opened directly here without a
    // lookup.
    HealthTarget target;
    target.device = loop.path();
    const auto device = openKernelHealthDevice(target, opening);
    // Stops the test here, since the calls below would go through a null pointer.
    ASSERT_TRUE(device) << opening.failure;
    HealthPage page{};
    const HealthCommandResult identify = device->identifyDevice(page);
    // The open worked, so the refusal comes from the command itself and has to read as
    // unsupported, not as an input/output error.
    EXPECT_EQ(identify.status, Status::unsupported) << identify.failure;
    const HealthCommandResult log = device->nvmeHealthLog(page);
    EXPECT_EQ(log.status, Status::unsupported) << log.failure;

    // Nothing was created under this name, so the open fails with errno 2. Unlike a refused
    // command, that counts as an ioError.
    target.device = dir / "absent";
    EXPECT_FALSE(openKernelHealthDevice(target, opening));
    EXPECT_EQ(opening.status, Status::ioError);
    EXPECT_EQ(opening.failure, "errno 2: No such file or directory");
}

TEST(AtaPassThrough, CommandBlocksMatchTheTranslationStandard) {
    using detail::AtaProtocol;
    // In the expected block the feature is in byte 4, the count in byte 6, the middle and high
    // address bytes in bytes 10 and 12, and the command in byte 14. The bytes between them stay
    // zero.
    const detail::AtaRegisters readData{
        .feature = 0xD0, .count = 1, .lbaMid = 0x4F, .lbaHigh = 0xC2, .command = 0xB0};
    // No count is set because the command moves no data; its answer comes back in registers.
    const detail::AtaRegisters returnStatus{
        .feature = 0xDA, .lbaMid = 0x4F, .lbaHigh = 0xC2, .command = 0xB0};
    const detail::AtaRegisters identify{.count = 1, .command = 0xEC};
    const std::array<std::uint8_t, 16> expectedRead{0x85, 0x08, 0x0E, 0, 0xD0, 0, 0x01, 0,
                                                    0,    0,    0x4F, 0, 0xC2, 0, 0xB0, 0};
    // Next to the read block, bytes 1 and 2 change with the protocol and the last argument, here
    // true to ask for the registers.
    const std::array<std::uint8_t, 16> expectedStatus{0x85, 0x06, 0x20, 0, 0xDA, 0, 0,    0,
                                                      0,    0,    0x4F, 0, 0xC2, 0, 0xB0, 0};
    const std::array<std::uint8_t, 16> expectedIdentify{0x85, 0x08, 0x0E, 0, 0, 0, 0x01, 0,
                                                        0,    0,    0,    0, 0, 0, 0xEC, 0};
    EXPECT_EQ(detail::buildAtaPassThrough16(readData, AtaProtocol::pioDataIn, false), expectedRead);
    EXPECT_EQ(detail::buildAtaPassThrough16(returnStatus, AtaProtocol::nonData, true), expectedStatus);
    EXPECT_EQ(detail::buildAtaPassThrough16(identify, AtaProtocol::pioDataIn, false), expectedIdentify);
}

TEST(AtaPassThrough, AnswersOfRealTranslatorsAreRead) {
    using V = std::vector<std::uint8_t>;
    // libata: descriptor sense with the ATA Status Return descriptor.
    const V healthy{0x72, 0x01, 0x00, 0x1D, 0, 0, 0,    0x0E, 0x09, 0x0C, 0,
                    0x00, 0,    0,    0,    0, 0, 0x4F, 0,    0xC2, 0,    0x50};
    // Differs from the healthy answer only in bytes 17 and 19: F4 and 2C in place of 4F and C2.
    // These come out as lbaMid and lbaHigh.
    const V failing{0x72, 0x01, 0x00, 0x1D, 0, 0, 0,    0x0E, 0x09, 0x0C, 0,
                    0x00, 0,    0,    0,    0, 0, 0xF4, 0,    0x2C, 0,    0x50};
    // A USB bridge answering in fixed format: error, status, device, count, then LBA low, mid, high.
    const V fixedHealthy{0x70, 0,    0x01, 0x00, 0x50, 0x00, 0x00, 0x0A, 0x00,
                         0x00, 0x4F, 0xC2, 0x00, 0x1D, 0,    0,    0,    0};
    // In this fixed layout the sense key is in byte 2 and ASC and ASCQ are in bytes 12 and 13,
    // which gives 0x5, 0x20 and 0x00.
    const V noSat{0x70, 0, 0x05, 0, 0, 0, 0, 0x0A, 0, 0, 0, 0, 0x20, 0x00, 0, 0, 0, 0};
    // Carries registers as well, but byte 11 holds the error 0x04 and byte 21 the status 0x51, so
    // the command was answered and refused.
    const V smartDisabled{0x72, 0x0B, 0x00, 0x00, 0, 0, 0,    0x0E, 0x09, 0x0C, 0,
                          0x04, 0,    0,    0,    0, 0, 0x4F, 0,    0xC2, 0,    0x51};
    // The descriptor layout puts the same three values in bytes 1 to 3: key 0x3, ASC 0x11 and ASCQ
    // 0x04.
    const V mediumError{0x72, 0x03, 0x11, 0x04, 0, 0, 0, 0};
    // An exceeded threshold still counts as available, because the status tells whether the drive
    // answered and the registers tell what it said. The host rows have a SCSI status of 0, so the
    // host status must be looked at as well or a time-out would pass for success. A zero lbaMid
    // means that the row does not check registers.
    const struct {
        const char* label;
        std::uint8_t scsi;
        std::uint16_t host, driver;
        V sense;
        Status status;
        std::string failure;
        std::uint8_t lbaMid, lbaHigh;
    } cases[] = {
        {"healthy", 0x02, 0, 0x08, healthy, Status::available, "", 0x4F, 0xC2},
        {"threshold exceeded", 0x02, 0, 0x08, failing, Status::available, "", 0xF4, 0x2C},
        {"fixed format", 0x02, 0, 0x08, fixedHealthy, Status::available, "", 0x4F, 0xC2},
        {"data read", 0x00, 0, 0, {}, Status::available, "", 0, 0},
        {"no translation", 0x02, 0, 0x08, noSat, Status::unsupported, "sense key 0x5, ASC 0x20, ASCQ 0x00", 0,
         0},
        {"smart disabled", 0x02, 0, 0x08, smartDisabled, Status::unsupported,
         "ATA status 0x51, error 0x04 (command aborted)", 0x4F, 0xC2},
        {"medium error", 0x02, 0, 0x08, mediumError, Status::ioError, "sense key 0x3, ASC 0x11, ASCQ 0x04", 0,
         0},
        {"host time-out", 0x00, 0x03, 0, {}, Status::timedOut, "the command timed out in the kernel", 0, 0},
        {"host gone", 0x00, 0x01, 0, {}, Status::ioError, "host status 0x01", 0, 0},
        {"busy", 0x08, 0, 0, {}, Status::ioError, "SCSI status 0x08", 0, 0},
        {"no sense", 0x02, 0, 0, {}, Status::ioError, "SCSI status 0x02 without sense data", 0, 0},
    };
    for (const auto& c : cases) {
        // Empty for each case, so registers left from an earlier one cannot satisfy the check.
        std::optional<detail::AtaRegisters> registers;
        const HealthCommandResult r =
            detail::interpretAtaAnswer({c.scsi, c.host, c.driver, c.sense}, registers);
        EXPECT_EQ(r.status, c.status) << c.label;
        EXPECT_EQ(r.failure, c.failure) << c.label;
        if (c.lbaMid != 0) {
            // Guards the two reads below. A failure ends the whole test, not just this case.
            ASSERT_TRUE(registers) << c.label;
            EXPECT_EQ(registers->lbaMid, c.lbaMid) << c.label;
            EXPECT_EQ(registers->lbaHigh, c.lbaHigh) << c.label;
        }
    }
}

TEST(AtaPassThrough, SystemAndNvmeErrorsMapToStatuses) {
    // Errors by which the kernel says that it does not know the request become unsupported, those
    // about rights become accessDenied, and a vanished or failing device is an ioError.
    const struct {
        int error;
        Status status;
    } errors[] = {
        {ENOTTY, Status::unsupported},  {EINVAL, Status::unsupported}, {EOPNOTSUPP, Status::unsupported},
        {EACCES, Status::accessDenied}, {EPERM, Status::accessDenied}, {ETIMEDOUT, Status::timedOut},
        {EIO, Status::ioError},         {ENODEV, Status::ioError}};
    for (const auto& e : errors) EXPECT_EQ(detail::statusOfSystemError(e.error), e.status) << e.error;

    // A result of 0 is success and -1 means that errno holds the reason. A positive result is the
    // drive's own status and errno is not used. 0x4109 is reported as 0x0109: the bit 0x4000 is
    // dropped before the status is compared and printed.
    const struct {
        int rc, error;
        Status status;
        const char* failure;
    } nvme[] = {{0, 0, Status::available, ""},
                {-1, EACCES, Status::accessDenied, "errno 13: Permission denied"},
                {0x4109, 0, Status::unsupported, "NVMe status 0x0109"},  // invalid log page, do not retry
                {0x0002, 0, Status::unsupported, "NVMe status 0x0002"},
                {0x0281, 0, Status::ioError, "NVMe status 0x0281"}};  // unrecovered read error
    for (const auto& n : nvme) {
        const HealthCommandResult r = detail::interpretNvmeAnswer(n.rc, n.error);
        EXPECT_EQ(r.status, n.status) << n.rc;
        EXPECT_EQ(r.failure, n.failure) << n.rc;
    }
}

}  // namespace
}  // namespace tvn
