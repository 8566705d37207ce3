// The Mounts page: its cards and states from fixture files, the buttons a
// running job disables, forgetting a record, and a real mount and unmount
// through the engine where the machine has loop devices.
#include "app/mounts_view.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <fstream>

#include "app/app_test_support.h"
#include "app/components.h"
#include "app/qt_main_queue.h"
#include "core/engine_archives.h"
#include "core/job_manager.h"
#include "core/job_view_model.h"
#include "core/test_process.h"
#include "support/tree_output.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;

// The real job manager, with a busy switch the test can hold on.
class SwitchableJobs : public JobService {
public:
    // The manager runs the real engine, so the same double serves the fixture tests and the real
    // mount.
    SwitchableJobs() : real_(CliRunner(TVN_CLI_PATH), nullptr) {}
    const fs::path& cliPath() const override { return real_.cliPath(); }
    // Busy if either says so: the switch can add a busy state but cannot hide a job that is really
    // running.
    bool isBusy() const override { return busy || real_.isBusy(); }
    // Starting ignores the switch and goes straight to the real manager; busy changes just what
    // isBusy reports.
    std::shared_ptr<CliJob> startHeavy(const std::vector<std::string>& words) override {
        return real_.startHeavy(words);
    }
    std::shared_ptr<CliJob> startQuery(const std::vector<std::string>& words) override {
        return real_.startQuery(words);
    }
    bool busy = false;

private:
    JobManager real_;
};

class MountsViewTest : public ::testing::Test {
protected:
    std::unique_ptr<AppModel> makeModel(AppSettings settings = {}) {
        // The fixture keeps a share of the service it gives the model, so a test can flip busy
        // after the page is built. A second call would replace it, leaving the first model with
        // its old one.
        jobs_ = std::make_shared<SwitchableJobs>();
        auto store = std::make_shared<SettingsStore>(std::move(settings), dir_ / "gui-settings.json");
        return std::make_unique<AppModel>(
            AppModel::Services{jobs_, store, AppBundle{}, DocumentLocation{{TVN_SOURCE_DIR}}}, queue_);
    }
    // Finds the label by its object name. The result is not checked for null, so the card must
    // have a mountState label.
    static QString stateOf(CardView* card) {
        return card->findChild<QLabel*>(QStringLiteral("mountState"))->text();
    }
    // Compares beginnings only, since a card's line may go on with more text after the part a test
    // cares about.
    static bool hasLineStartingWith(CardView* card, const QString& start) {
        for (QLabel* label : card->findChildren<QLabel*>())
            if (label->text().startsWith(start)) return true;
        return false;
    }
    test::TempDir dir_;
    QtMainQueue& queue_ = QtMainQueue::shared();
    std::shared_ptr<SwitchableJobs> jobs_;
};

TEST_F(MountsViewTest, EmptyPageShowsTheNotice) {
    auto model = makeModel();
    MountsView page(model->mounts(), *model);
    page.resize(800, 500);
    page.show();
    EXPECT_TRUE(page.emptyNotice()->isVisible());
    EXPECT_EQ(
        page.emptyNotice()->text().toStdString(),
        "Nothing is mounted. Choose Mount on an archive in the Archives section to browse its contents.");
    EXPECT_TRUE(page.cards().empty());
    test::saveScreenshot(page, "mounts-empty");
}

TEST_F(MountsViewTest, CardsTellEachStateAndForgetOnlyWhenConfirmed) {
    // Just p1 and p2 are created. The path "gone" is named in the record below but does not exist,
    // which is how a vanished mount point is played.
    const fs::path folder = dir_ / "tvn-mount-1";
    fs::create_directories(folder / "p1");
    fs::create_directories(folder / "p2");
    // An empty file will do, as the card's state depends on the image being present and not on
    // what it holds.
    test::writeText(folder / "image", "");
    AppSettings settings;
    // The first record has its image, and the second has lost it. The second still names p1, which
    // exists, so a missing image and a missing mount point are tested separately.
    settings.mounts = {
        MountRecord{"/srv/archives/Disk A/",
                    (folder / "image").string(),
                    "/dev/loop4",
                    {(folder / "p1").string(), (folder / "gone").string(), (folder / "p2").string()},
                    *TimestampParser::parse("2024-05-01T03:04:00Z")},
        MountRecord{
            "/srv/archives/Old disk", (dir_ / "no-such-image").string(), "", {(folder / "p1").string()}, {}},
    };
    auto model = makeModel(settings);
    MountsView page(model->mounts(), *model);
    page.resize(900, 700);
    page.show();
    page.pageShown();
    ASSERT_EQ(page.cards().size(), 2u);
    EXPECT_FALSE(page.emptyNotice()->isVisible());

    CardView* present = page.cards()[0];
    // Of the three recorded mount points the vanished one is left out, and the other two keep
    // their order.
    EXPECT_EQ(stateOf(present).toStdString(),
              "Mounted read-only at " + (folder / "p1").string() + ", " + (folder / "p2").string());
    // The recorded path ends in a slash, yet the heading must still be the last folder's name and
    // not an empty string.
    EXPECT_TRUE(hasLineStartingWith(present, "Disk A"));
    EXPECT_TRUE(hasLineStartingWith(present, "Opened 2024-05-01 03:04 UTC"));
    EXPECT_TRUE(hasLineStartingWith(present, "Attached as /dev/loop4"));
    std::string shown;
    // The three hooks are, in order, the folder chooser, the confirmation and the file manager.
    // Setting them replaces the whole set.
    page.setPanels({{}, {}, [&](const std::string& f) { shown = f; }});
    ASSERT_NE(MountsView::button(present, "Show in File Manager"), nullptr);
    MountsView::button(present, "Show in File Manager")->click();
    // With several mount points the button opens the first one that is present.
    EXPECT_EQ(shown, (folder / "p1").string());

    CardView* stale = page.cards()[1];
    EXPECT_TRUE(stateOf(stale).startsWith("The temporary image is no longer present"));
    EXPECT_FALSE(hasLineStartingWith(stale, "Attached as"));
    EXPECT_NE(MountsView::button(stale, "Show in File Manager"), nullptr) << "its mount point still exists";
    test::saveScreenshot(page, "mounts-cards");

    // Every record may be forgotten; the confirmation says that detaches nothing.
    ASSERT_NE(MountsView::button(present, "Remove stale entry"), nullptr);
    ASSERT_NE(MountsView::button(stale, "Remove stale entry"), nullptr);

    // A running job disables the job buttons only.
    jobs_->busy = true;
    // busy is a plain field that notifies nobody, so the model is told that a job finished to make
    // the page look at isBusy again.
    model->noteJobFinished();
    // The cards are fetched from the page again, so the check does not depend on the earlier
    // pointers outliving a refresh.
    for (CardView* card : page.cards()) {
        EXPECT_FALSE(MountsView::button(card, "Index files")->isEnabled());
        EXPECT_FALSE(MountsView::button(card, "Unmount")->isEnabled());
        EXPECT_TRUE(MountsView::button(card, "Remove stale entry")->isEnabled());
    }
    jobs_->busy = false;
    model->noteJobFinished();

    std::vector<std::string> asked;
    bool answer = false;
    page.setPanels({{},
                    [&](const std::string& title, const std::string& message) {
                        // Keeps the title and the first line of the message. For a message without
                        // a line break, find gives npos and substr keeps it whole.
                        asked.push_back(title + "|" + message.substr(0, message.find('\n')));
                        return answer;
                    },
                    {}});
    MountsView::button(page.cards()[0], "Remove stale entry")->click();
    MountsView::button(page.cards()[1], "Remove stale entry")->click();
    EXPECT_EQ(page.cards().size(), 2u) << "Keep forgets nothing";
    answer = true;
    // The same card is asked about a second time, now with yes, which is why its question appears
    // twice in the list below.
    MountsView::button(page.cards()[1], "Remove stale entry")->click();
    ASSERT_TRUE(test::waitUntil([&] { return page.cards().size() == 1u; }));
    EXPECT_EQ(asked, (std::vector<std::string>{
                         "Remove stale entry?|The temporary image still exists. Tolvane cannot "
                         "tell here whether Linux has already detached it.",
                         "Remove stale entry?|The temporary image is no longer present.",
                         "Remove stale entry?|The temporary image is no longer present."}));
    // Read back from disk, so forgetting must have been saved and not just taken off the page.
    EXPECT_EQ(AppSettings::load(dir_ / "gui-settings.json").mounts.size(), 1u);
}

// An image attached with no volume mounted still offers "Index files": the
// chooser opens in the image's folder, and the engine's own refusal would say
// what is wrong with a folder that holds no files. It stays a live mount to
// unmount or forget.
TEST_F(MountsViewTest, AMountWithoutVolumesStillOffersIndexFiles) {
    test::writeText(dir_ / "image", "");
    AppSettings settings;
    // The list of mount points is empty while the image file exists: attached, but with nothing to
    // browse.
    settings.mounts = {MountRecord{"/srv/archives/Card", (dir_ / "image").string(), "/dev/loop4", {}, {}}};
    auto model = makeModel(settings);
    MountsView page(model->mounts(), *model);
    page.resize(900, 500);
    page.show();
    ASSERT_EQ(page.cards().size(), 1u);
    CardView* card = page.cards()[0];
    QPushButton* index = MountsView::button(card, "Index files");
    ASSERT_NE(index, nullptr);
    // isVisibleTo asks whether the button would show if the card did, so the answer does not hang
    // on the state of the window.
    EXPECT_TRUE(index->isVisibleTo(card));
    EXPECT_TRUE(index->isEnabled());
    std::vector<std::string> opened;
    // Records the folder the chooser would open in and returns no value, which stands for the user
    // cancelling.
    page.setPanels({[&](const std::string&, const std::string&, const std::string& start) {
                        opened.push_back(start);
                        return std::optional<std::string>();
                    },
                    {},
                    {}});
    index->click();
    // With no mount point to start from, the chooser begins in the folder that holds the image,
    // here the test's own folder.
    EXPECT_EQ(opened, std::vector<std::string>{dir_.path().string()});
    EXPECT_FALSE(jobs_->isBusy()) << "a cancelled chooser starts nothing";
    EXPECT_NE(MountsView::button(card, "Remove stale entry"), nullptr);
    ASSERT_NE(MountsView::button(card, "Unmount"), nullptr);
    test::saveScreenshot(page, "mounts-no-volume");
}

// The card is headed by the archive folder's own name, also where the library
// knows the archive by a label of its own.
TEST_F(MountsViewTest, TheHeadingIsTheArchiveFoldersName) {
    // The archive is made once in the build tree and reused. The first callback folder is for
    // working in, and what is copied to the second is what ready later offers.
    const fs::path ready =
        test::builtOnce(tvn::test::treeOutput(TVN_BUILD_DIR) / "engine/cli/mounts-page-fixture",
                        [](const fs::path& work, const fs::path& into) {
                            fs::copy(test::archiveFatImage(work, "labelled", "notes.txt", "Grandpa's laptop"),
                                     into / "archive", fs::copy_options::recursive);
                        });
    ::chmod(dir_.path().c_str(), 0755);
    // The copy is named "Disk A" while the archive inside is labelled "Grandpa's laptop", so the
    // two possible headings can be told apart.
    const fs::path shelf = dir_ / "shelf";
    fs::create_directories(shelf);
    fs::copy(ready / "archive", shelf / "Disk A", fs::copy_options::recursive);
    test::writeText(dir_ / "image", "");
    AppSettings settings;
    // The library scans these roots, so the shelf must be listed for the archive to be found at
    // all.
    settings.archiveRoots = {shelf.string()};
    settings.mounts = {MountRecord{(shelf / "Disk A").string(), (dir_ / "image").string(), "", {}, {}}};
    auto model = makeModel(settings);
    bool scanned = false;
    // The scan reports through a callback, so the test waits for that before it looks at the
    // archives.
    model->library().scan([&] { scanned = true; });
    ASSERT_TRUE(test::waitUntil([&] { return scanned; }));
    ASSERT_EQ(model->library().archives().size(), 1u) << model->library().scanMessage();
    // Proves that the library does know the label. Without this, the last check could pass simply
    // because no label had been read.
    ASSERT_EQ(model->library().archives()[0].displayName(), "Grandpa's laptop");
    MountsView page(model->mounts(), *model);
    page.show();
    page.pageShown();
    ASSERT_EQ(page.cards().size(), 1u);
    EXPECT_TRUE(hasLineStartingWith(page.cards()[0], "Disk A"));
    EXPECT_FALSE(hasLineStartingWith(page.cards()[0], "Grandpa's laptop"));
}

TEST_F(MountsViewTest, MountsAndUnmountsThroughTheEngine) {
    // Mounting needs support from the machine; where something is missing the test is skipped with
    // the reason instead of failing.
    if (const std::string missing = test::missingMountSupport(); !missing.empty()) GTEST_SKIP() << missing;
    fs::create_directories(dir_ / "src");
    test::writeText(dir_ / "src" / "hello.txt", "mounted through the app\n");
    QProcess made;
    // The -d option fills the new ext4 image from a folder, so a file can be put inside without
    // mounting anything first. The image is an ordinary 4 MB file.
    made.start("mkfs.ext4", {"-q", "-F", "-d", QString::fromStdString(dir_ / "src"),
                             QString::fromStdString(dir_ / "fs.img"), "4M"});
    ASSERT_TRUE(made.waitForFinished(60000));
    ASSERT_EQ(made.exitCode(), 0) << made.readAllStandardError().toStdString();
    QProcess archived;
    archived.start(TVN_CLI_PATH, {"archive", "--from-image", QString::fromStdString(dir_ / "fs.img"), "--out",
                                  QString::fromStdString(dir_ / "out"), "--zstd-level", "1", "--skip-par2"});
    ASSERT_TRUE(archived.waitForFinished(300000));
    ASSERT_EQ(archived.exitCode(), 0) << archived.readAllStandardError().toStdString();
    fs::path archive;
    // The engine picks the name of the archive folder, so the test takes what it finds in the
    // output folder, which was not there before this run.
    for (const auto& entry : fs::directory_iterator(dir_ / "out")) archive = entry.path();

    auto model = makeModel();
    MountsView page(model->mounts(), *model);
    page.resize(900, 600);
    page.show();
    model->startHeavyJob("Mount \xE2\x80\x94 disk", {"mount", archive.string()});
    // The revision goes up as jobs finish: 1 after the mount and 2 after the unmount. Waiting on
    // it makes sure the model has taken in the result.
    ASSERT_TRUE(test::waitUntil([&] { return model->jobRevision() == 1; }));
    ASSERT_EQ(model->activeJob()->aggregator().exitCode(), std::optional<std::int64_t>(0))
        << model->activeJob()->outcomeText();
    ASSERT_EQ(model->mounts().rows().size(), 1u);
    // A copy, not a reference: unmounting empties the model's rows, and the record is needed once
    // more at the end.
    const MountRow row = model->mounts().rows()[0];
    const auto points = row.presentMountPoints();
    ASSERT_EQ(points.size(), 1u);
    // Reading the file through the mount point proves that the volume is really mounted, beyond
    // what the record claims.
    EXPECT_EQ(test::slurp(fs::path(points[0]) / "hello.txt"), "mounted through the app\n");
    ASSERT_EQ(page.cards().size(), 1u);
    EXPECT_TRUE(stateOf(page.cards()[0]).startsWith("Mounted read-only at "));
    test::saveScreenshot(page, "mounts-engine");

    MountsView::button(page.cards()[0], "Unmount")->click();
    ASSERT_TRUE(test::waitUntil([&] { return model->jobRevision() == 2; }));
    EXPECT_EQ(model->activeJob()->aggregator().exitCode(), std::optional<std::int64_t>(0));
    EXPECT_TRUE(model->mounts().rows().empty());
    EXPECT_TRUE(page.emptyNotice()->isVisible());
    // Unmounting must also clear away the recorded mount path on disk, not just drop the record
    // from the page.
    EXPECT_FALSE(fs::exists(row.record.mountPath));
}

}  // namespace
}  // namespace tolvane
