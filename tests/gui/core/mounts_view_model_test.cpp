// The Mounts page's model: tracking the images a mount job attached, the
// state sentences from what exists on disk, and the jobs it starts.
#include "core/mounts_view_model.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "core/app_model.h"
#include "core/job_view_model.h"
#include "core/shell_test_support.h"
#include "core/test_process.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;

// The defaults describe an image that was attached to a loop device but had no volume mounted.
// Tests override only the members they are about.
MountedEvent mountedEvent(std::string archive, std::string image, std::vector<std::string> points = {},
                          std::string device = "/dev/loop7") {
    MountedEvent event;
    event.archive = std::move(archive);
    event.vhdPath = std::move(image);
    event.device = std::move(device);
    event.mountPoints = std::move(points);
    return event;
}

// A mounts model whose job starter records what it was asked to start.
struct Recorded {
    std::string title;
    // The engine's command and its arguments, one word each, so a path with spaces needs no
    // quoting.
    std::vector<std::string> words;
    // None of the MountsModelTest cases runs this callback, so for them a job never ends. What
    // follows a job's end is covered by MountJobsTest below.
    std::function<void(JobViewModel&)> onFinished;
};

// Gives each test its own model over a settings file in a temporary directory. No engine is
// involved: a job the model wants to start ends up as an entry in started_.
class MountsModelTest : public ::testing::Test {
protected:
    MountsModelTest()
        : store_(std::make_shared<SettingsStore>(AppSettings{}, dir_ / "gui-settings.json")),
          model_(store_, [this](std::string title, std::vector<std::string> words,
                                std::function<void(JobViewModel&)> onFinished) {
              // started_ is declared after model_ and so does not exist yet while the model is
              // being constructed. This is sound only because the starter runs later, when a test
              // asks for a job.
              started_.push_back({std::move(title), std::move(words), std::move(onFinished)});
          }) {}
    // Parent directories are created too, so touching "m/p1/.keep" is a short way to get a
    // directory p1 that can stand in for a mount point.
    fs::path touch(const std::string& name) {
        const fs::path path = dir_ / name;
        fs::create_directories(path.parent_path());
        test::writeText(path, "x");
        return path;
    }
    // The order of these members matters: the store's path is built from dir_, and the model takes
    // store_, so each must be declared before the member that uses it.
    test::TempDir dir_;
    std::shared_ptr<SettingsStore> store_;
    MountsViewModel model_;
    std::vector<Recorded> started_;
};

TEST_F(MountsModelTest, RegistersEachImageOnceAndSavesIt) {
    model_.registerMount(mountedEvent("/a/Disk", ""));
    EXPECT_TRUE(model_.rows().empty()) << "no image path, no record";

    // Floored so that a stamp kept in whole seconds still passes: if the clock reads 10.7, this is
    // 10, and a record stamped 10 in the same second is not earlier.
    const auto before = std::chrono::floor<std::chrono::seconds>(TimestampParser::now());
    model_.registerMount(mountedEvent("/a/Disk", "/tmp/m1/image", {"/tmp/m1/p1"}));
    // The image path is what identifies a mount: this event names another archive but the same
    // image, so the first record stands unchanged. The next event lacks a device and mount points
    // and is still registered, since only the image path is required.
    model_.registerMount(mountedEvent("/a/Other", "/tmp/m1/image"));
    model_.registerMount(mountedEvent("/b/Second", "/tmp/m2/image", {}, ""));
    ASSERT_EQ(model_.rows().size(), 2u);
    const MountRecord& first = model_.rows()[0].record;
    EXPECT_EQ(first.archiveDir, "/a/Disk");
    EXPECT_EQ(first.mountPath, "/tmp/m1/image");
    EXPECT_EQ(first.device, "/dev/loop7");
    EXPECT_EQ(first.mountPoints, std::vector<std::string>{"/tmp/m1/p1"});
    EXPECT_GE(first.mountedUtc, before);
    EXPECT_EQ(model_.rows()[1].record.archiveDir, "/b/Second");

    // The records are in the saved settings file, in registration order.
    const AppSettings saved = AppSettings::load(dir_ / "gui-settings.json");
    ASSERT_EQ(saved.mounts.size(), 2u);
    EXPECT_EQ(saved.mounts[0], first);
    EXPECT_EQ(saved.mounts[1].mountPath, "/tmp/m2/image");
}

// A mount's record holds what the mounted event said and when, nothing more,
// also for a mount that mounted no volume.
TEST_F(MountsModelTest, AMountWithoutVolumesKeepsOnlyTheEventsMembers) {
    const std::string image = touch("m/image").string();
    model_.registerMount(mountedEvent("/srv/Disk A", image));
    ASSERT_EQ(model_.rows().size(), 1u);
    model_.registerMount(mountedEvent("/srv/Disk B/", touch("n/image").string(), {"/m/1"}));
    ASSERT_EQ(model_.rows().size(), 2u);

    std::ifstream saved(dir_ / "gui-settings.json");
    // Read as plain JSON because comparing MountRecord values would only see the fields that type
    // has, and not an extra member in the file.
    const nlohmann::json settings = nlohmann::json::parse(saved);
    ASSERT_EQ(settings.at("mounts").size(), 2u);
    for (const nlohmann::json& record : settings.at("mounts")) {
        std::set<std::string> members;
        for (const auto& item : record.items()) members.insert(item.key());
        // Comparing whole sets fails on a missing member as well as on an extra one. The first
        // record has no mount points, so this also shows that an empty list is still written.
        EXPECT_EQ(members,
                  (std::set<std::string>{"archiveDir", "mountPath", "device", "mountPoints", "mountedUtc"}))
            << record.dump();
    }
}

TEST(MountRow, ArchiveNamesIgnoreTrailingSlashes) {
    // Trailing slashes are ignored before the last path component is taken. A path made only of
    // slashes has no component and yields a single "/", while an empty path stays empty and does
    // not turn into "/".
    const struct {
        const char* dir;
        const char* name;
    } cases[] = {{"/Volumes/Backup/Disk A", "Disk A"},
                 {"/Volumes/Backup/Disk A///", "Disk A"},
                 {"/", "/"},
                 {"///", "/"},
                 {"Disk", "Disk"},
                 {"", ""}};
    for (const auto& c : cases) {
        MountRow row;
        row.record.archiveDir = c.dir;
        EXPECT_EQ(row.archiveName(), c.name) << c.dir;
    }
}

TEST_F(MountsModelTest, StateTextFollowsWhatExistsNow) {
    const fs::path image = touch("m/image");
    const fs::path p1 = touch("m/p1/.keep").parent_path();
    const fs::path p2 = touch("m/p2/.keep").parent_path();
    const std::string gone = (dir_ / "m/gone").string();

    // The row is built by hand, without the model: its texts depend only on the record and on what
    // is on disk at the time of the call.
    MountRow row;
    row.record.mountPath = image.string();
    row.record.mountPoints = {p1.string(), gone, p2.string()};
    row.record.mountedUtc = *TimestampParser::parse("2024-05-01T03:04:59Z");
    // The path that does not exist is left out, and the other two keep their recorded order.
    EXPECT_EQ(row.presentMountPoints(), (std::vector<std::string>{p1.string(), p2.string()}));
    EXPECT_EQ(row.stateText(), "Mounted read-only at " + p1.string() + ", " + p2.string());
    // Seconds are cut, not rounded: 03:04:59 shows as 03:04.
    EXPECT_EQ(row.openedText(), "Opened 2024-05-01 03:04 UTC");

    row.record.mountPoints = {gone};
    // rfind with position 0 can match only at the start, so this is a prefix test, and the rest of
    // the sentence may change without breaking it.
    EXPECT_EQ(row.stateText().rfind("Image present but none of its volumes are mounted", 0), 0u);
    // Having no recorded mount points is a different state from having some that are all gone, and
    // it gets its own sentence.
    row.record.mountPoints.clear();
    EXPECT_EQ(row.stateText().rfind("Attached without a mount point", 0), 0u);

    // A missing image wins over everything else.
    row.record.mountPath = (dir_ / "m/no-image").string();
    // p1 still exists, so a check that looked at the mount points first would wrongly report a
    // mounted volume here.
    row.record.mountPoints = {p1.string()};
    EXPECT_EQ(row.stateText().rfind("The temporary image is no longer present (likely detached outside "
                                    "Tolvane) \xE2\x80\x94 Remove stale entry",
                                    0),
              0u);
    EXPECT_EQ(
        MountsViewModel::forgetConfirmationText(row).rfind("The temporary image is no longer present.\n\n"
                                                           "Removing this entry only stops Tolvane",
                                                           0),
        0u);
    // With the image back, the confirmation takes its other wording; it has to tell the user
    // whether the image is still there.
    row.record.mountPath = image.string();
    EXPECT_EQ(MountsViewModel::forgetConfirmationText(row).rfind("The temporary image still exists.", 0), 0u);
}

TEST_F(MountsModelTest, IndexFilesUsesTheOnlyVolumeOrAsks) {
    const fs::path image = touch("m/image");
    const fs::path p1 = touch("m/p1/.keep").parent_path();
    const fs::path p2 = touch("m/p2/.keep").parent_path();
    MountRow row;
    row.record.archiveDir = "/arch/Disk/";
    row.record.mountPath = image.string();

    std::vector<std::string> asked;
    // Left empty at first, which stands for a cancelled dialog. The chooser captures it by
    // reference, so the test can change the reply between calls.
    std::optional<std::string> answer;
    const auto chooser = [&](const std::string& title, const std::string& message, const std::string& start) {
        EXPECT_EQ(
            title,
            "Choose the read-only mounted volume whose files should be added to the archive's search index");
        EXPECT_EQ(message, "");
        asked.push_back(start);
        return answer;
    };

    // With one volume present there is nothing to choose, so the chooser must not be called.
    row.record.mountPoints = {p1.string()};
    model_.indexFiles(row, chooser);
    ASSERT_EQ(started_.size(), 1u);
    EXPECT_TRUE(asked.empty());
    // The title uses the archive's bare name, while the command below gets the directory as
    // recorded, trailing slash included. The escapes are the UTF-8 bytes of an em dash; the space
    // after them also ends the last escape, which would otherwise take in the D as a hex digit.
    EXPECT_EQ(started_[0].title, "Build file-search index \xE2\x80\x94 Disk");
    EXPECT_EQ(started_[0].words, (std::vector<std::string>{"index-files", "/arch/Disk/", p1.string()}));

    // With two volumes the user is asked, starting at the first one. The empty answer starts no
    // job.
    row.record.mountPoints = {p1.string(), p2.string()};
    model_.indexFiles(row, chooser);  // cancelled
    row.record.mountPoints.clear();
    answer = "/picked";
    model_.indexFiles(row, chooser);
    // Without any mount point the dialog starts in the directory that holds the image, here "m".
    // The first call is absent from the list because it asked nothing.
    EXPECT_EQ(asked, (std::vector<std::string>{p1.string(), (dir_ / "m").string()}));
    ASSERT_EQ(started_.size(), 2u);
    EXPECT_EQ(started_[1].words, (std::vector<std::string>{"index-files", "/arch/Disk/", "/picked"}));
}

TEST_F(MountsModelTest, RemoveTrackingForgetsEveryRecordOfThatImage) {
    // registerMount refuses a second record for the same image, so the duplicates are put straight
    // into the settings, and reload brings them into the model.
    store_->update([](AppSettings& s) {
        s.mounts = {MountRecord{"/a", "/img/1", "", {}, {}}, MountRecord{"/b", "/img/2", "", {}, {}},
                    MountRecord{"/c", "/img/1", "", {}, {}}};
    });
    model_.reload();
    ASSERT_EQ(model_.rows().size(), 3u);
    model_.removeTracking(model_.rows()[0]);
    ASSERT_EQ(model_.rows().size(), 1u);
    // Records are matched by image path: removing the first row also removes "/c", which shares
    // "/img/1", and leaves "/b".
    EXPECT_EQ(model_.rows()[0].record.archiveDir, "/b");
    EXPECT_EQ(AppSettings::load(dir_ / "gui-settings.json").mounts.size(), 1u);
}

// Through the app model and a scripted engine: a mount job's event becomes a
// row, and only an unmount that ends with status 0 forgets it.
class MountJobsTest : public ::testing::Test {
protected:
    // The scripted engine answers "mount" with one mounted event and status 0, and "unmount" with
    // no output and the given status. Each model starts from empty settings, although the file
    // path is the same, so a row left by an earlier model does not carry over.
    std::unique_ptr<AppModel> makeModel(int unmountStatus) {
        auto jobs = std::make_shared<test::ScriptedJobService>(std::map<std::string, test::ScriptedAnswer>{
            {"mount",
             {{R"({"e":"mounted","archive":"/arch/Disk","vhd_path":"/tmp/tvn-mount-x/image","device":"/dev/loop3","mount_points":["/tmp/tvn-mount-x/p1"]})"},
              0}},
            {"unmount", {{}, unmountStatus}}});
        // Kept under its concrete type so that tests can read the started commands and set
        // refusals. It refers to the service of the latest model only.
        jobs_ = jobs;
        auto store = std::make_shared<SettingsStore>(AppSettings{}, dir_ / "gui-settings.json");
        return std::make_unique<AppModel>(
            AppModel::Services{jobs, store, AppBundle{}, DocumentLocation{{TVN_SOURCE_DIR}}}, queue_);
    }
    void finishActiveJob(AppModel& model) {
        // The revision is read before the queue runs, as the wait ends when it has risen. Read
        // afterwards, it could already include this job's end, and the wait would be for a change
        // that never comes.
        const std::int64_t before = model.jobRevision();
        queue_.runUntil([&] { return model.jobRevision() > before; });
    }
    test::TempDir dir_;
    test::ManualQueue queue_;
    std::shared_ptr<test::ScriptedJobService> jobs_;
};

TEST_F(MountJobsTest, AMountJobRegistersAndASuccessfulUnmountForgets) {
    // The failing status must leave the row in place, and status 0 must remove it. Each round gets
    // its own model.
    for (const int status : {2, 0}) {
        auto model = makeModel(status);
        bool completed = false;
        model->startHeavyJob("Mount \xE2\x80\x94 Disk", {"mount", "/arch/Disk"}, [&](JobViewModel& job) {
            completed = true;
            // The mount is registered before the job's own completion runs.
            EXPECT_EQ(model->mounts().rows().size(), 1u);
            EXPECT_EQ(job.aggregator().exitCode(), std::optional<std::int64_t>(0));
        });
        ASSERT_TRUE(model->activeJob());
        finishActiveJob(*model);
        EXPECT_TRUE(completed);
        ASSERT_EQ(model->mounts().rows().size(), 1u);
        // A copy, so the record stays valid while the unmount job changes the model's rows.
        const MountRow row = model->mounts().rows()[0];
        EXPECT_EQ(row.record.device, "/dev/loop3");

        model->mounts().unmount(row);
        EXPECT_EQ(model->activeJob()->title(), "Unmount \xE2\x80\x94 Disk");
        // The engine is told which image to unmount by its path, not by the archive or the device.
        EXPECT_EQ(jobs_->started().back(), (std::vector<std::string>{"unmount", "/tmp/tvn-mount-x/image"}));
        finishActiveJob(*model);
        EXPECT_EQ(model->mounts().rows().size(), status == 0 ? 0u : 1u) << "unmount status " << status;
    }
}

TEST_F(MountJobsTest, ARefusedStartRaisesTheAlertAndNeverCompletes) {
    auto model = makeModel(0);
    // Set before the call below, because the refusal has to be in place when the job is started.
    // The row can be made up, as no mount needs to have taken place.
    jobs_->refused.insert("unmount");
    MountRow row;
    row.record.archiveDir = "/arch/Disk";
    row.record.mountPath = "/tmp/x";
    model->mounts().unmount(row);
    ASSERT_TRUE(model->alert());
    EXPECT_EQ(model->alert()->title, "Could not start the job");
    EXPECT_EQ(model->alert()->message, "engine cannot start");
    // A refused job must not linger as the active one; the alert is all that remains of it.
    EXPECT_FALSE(model->activeJob());
}

}  // namespace
}  // namespace tolvane
