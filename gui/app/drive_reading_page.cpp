/*
 * Builds the inspection page once and from then on mirrors a view model. User input goes from a
 * control to a setter or command on inspect_; the model's change signal then leads to render,
 * which writes the model's state back into the controls. The controls are updated on each pass,
 * while the error and report widgets are replaced only when their texts differ from those last
 * shown. Signals are blocked while controls are written, so that a redraw is not taken for user
 * input.
 */
#include "app/drive_reading_page.h"

#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
#include <QStyle>

#include "app/components.h"
#include "app/qt_main_queue.h"
#include "core/archive_option_catalog.h"

namespace tolvane {

// Creates the widgets, connects them, then calls render for the first time. That order matters:
// render dereferences picker_, run_, results_ and the other members, which have no value until
// they are assigned here. The page keeps only a reference to the view model, which must outlive
// it.
InspectPage::InspectPage(InspectViewModel& inspect, QWidget* parent) : Page(parent), inspect_(inspect) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* container = new PageContainer(this);
    layout->addWidget(container);
    container->addWidget(new PageHeader(
        QStringLiteral("Inspect a drive"),
        QStringLiteral(
            "Read the drive head, optional evenly spaced samples, and optionally the tail, and report "
            "what is there. Nothing is written. Useful before archiving a drive whose contents are "
            "uncertain.")));

    auto* card = new CardView(QString());
    container->addWidget(card);
    auto* driveRow = new QHBoxLayout;
    auto* driveLabel = new QLabel(QStringLiteral("Drive"), card);
    picker_ = new ElidedComboBox(card);
    picker_->setAccessibleName(QStringLiteral("Drive"));
    picker_->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    driveLabel->setBuddy(picker_);
    // The desktop theme's icon is preferred; the style's reload icon stands in where the theme has
    // none.
    lookAgain_ = new QPushButton(
        QIcon::fromTheme(QStringLiteral("view-refresh"), style()->standardIcon(QStyle::SP_BrowserReload)),
        QStringLiteral("Look again"), card);
    lookAgain_->setToolTip(QStringLiteral("Enumerate the connected drives again"));
    driveRow->addWidget(driveLabel);
    driveRow->addWidget(picker_, 1);
    driveRow->addWidget(lookAgain_);
    card->contentLayout()->addLayout(driveRow);

    // The options go on in a row below where the card is narrow.
    auto* options = new QWidget(card);
    auto* optionsRow = new FlowLayout(options, 24, 6);
    auto* stepper = new QWidget(options);
    auto* stepperRow = new QHBoxLayout(stepper);
    stepperRow->setContentsMargins(0, 0, 0, 0);
    spotCheckLabel_ = new QLabel(stepper);
    spotCheck_ = new QSpinBox(stepper);
    // The spin box clamps to this range, also when render sets the value from the model.
    spotCheck_->setRange(0, InspectViewModel::kMaxSpotCheck);
    spotCheck_->setSingleStep(1);
    spotCheckLabel_->setBuddy(spotCheck_);
    stepperRow->addWidget(spotCheckLabel_);
    stepperRow->addWidget(spotCheck_);
    optionsRow->addWidget(stepper);
    tail_ = new QCheckBox(QStringLiteral("Read the final 1 MiB"), options);
    optionsRow->addWidget(tail_);
    card->addWidget(options);

    plan_ = new TextLabel(QString(), card);
    plan_->setFont(scaledFont(plan_->font(), 0.95));
    makeSecondary(plan_);
    card->addWidget(plan_);
    card->addWidget(
        new NoticeBox(QStringLiteral("Inspecting reads the raw disk, which Linux reserves for root. "
                                     "Tolvane will ask for an administrator password; the drive is "
                                     "only read."),
                      CheckTone::warning, card));
    auto* runRow = new QHBoxLayout;
    run_ = accentButton(QStringLiteral("Run inspection"), card);
    run_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    runRow->addWidget(run_, 0, Qt::AlignTop);
    runRow->addWidget(new BusyRow(inspect_.busy(), card), 1);
    runRow->addStretch(0);  // keeps the button at the leading edge while the busy row is hidden
    card->contentLayout()->addLayout(runRow);

    // Stays empty here; render fills and empties this area through results_.
    auto* results = new QWidget;
    results_ = new QVBoxLayout(results);
    results_->setContentsMargins(0, 0, 0, 0);
    results_->setSpacing(18);
    container->addWidget(results);

    // activated fires only when the user picks an entry, not when code moves the index. The "No
    // drives found" entry carries no data, so its QVariant is invalid and picking it clears the
    // selection.
    connect(picker_, &QComboBox::activated, this, [this](int index) {
        const QVariant number = picker_->itemData(index);
        inspect_.setSelectedDriveNumber(number.isValid() ? std::optional<std::int64_t>(number.toLongLong())
                                                         : std::nullopt);
    });
    connect(lookAgain_, &QPushButton::clicked, this, [this] { inspect_.refreshDrives(); });
    connect(spotCheck_, &QSpinBox::valueChanged, this, [this](int value) { inspect_.setSpotCheck(value); });
    connect(tail_, &QCheckBox::toggled, this, [this](bool on) { inspect_.setReadTail(on); });
    connect(run_, &QPushButton::clicked, this, [this] { inspect_.run(); });
    auto* signal = new ModelSignal(inspect_, this);
    connect(signal, &ModelSignal::changed, this, &InspectPage::render);
    render();
}

void InspectPage::pageShown() {
    // Tests the list and not whether a search took place: while no drive is found, each showing of
    // the page looks again, but a filled list is kept.
    if (inspect_.drives().empty()) inspect_.refreshDrives();
}

// Can run at any time after construction and as often as the model changes. The part up to the
// early return is repeated each time; the rest replaces the result widgets.
void InspectPage::render() {
    {
        // Emptying and refilling the list moves the current index several times; the blocker keeps
        // these steps from being signalled.
        const QSignalBlocker block(picker_);
        picker_->clear();
        if (inspect_.drives().empty()) picker_->addItem(QStringLiteral("No drives found"));
        // Each entry stores its drive's id as a qlonglong, the same type findData is given below,
        // so the lookup compares like with like.
        for (const auto& row : inspect_.drives())
            picker_->addItem(qs(row.modelText() + " — " + row.detailText()),
                             QVariant::fromValue<qlonglong>(row.id()));
        const auto& selected = inspect_.selectedDriveNumber();
        // Looks the selected drive up by id because its position can change between lists. With
        // ids 4 and 5 and 5 selected, the index is 1. No selection, or an id no longer listed,
        // gives -1, and the picker then displays entry 0.
        const int index = selected ? picker_->findData(QVariant::fromValue<qlonglong>(*selected)) : -1;
        picker_->setCurrentIndex(index >= 0 ? index : 0);
    }
    setEnabledKeepingFocus(lookAgain_, !inspect_.isRefreshingDrives());
    {
        // Without the blocker setValue would emit valueChanged and send the number back to the
        // model as if the user had entered it.
        const QSignalBlocker block(spotCheck_);
        spotCheck_->setValue(inspect_.spotCheck());
    }
    spotCheckLabel_->setText(QStringLiteral("Spot-check samples: %1").arg(inspect_.spotCheck()));
    {
        // Blocked for the same reason: setChecked emits toggled when the state changes.
        const QSignalBlocker block(tail_);
        tail_->setChecked(inspect_.readTail());
    }
    plan_->setText(qs(InspectionPlan::buildText(inspect_.spotCheck(), inspect_.readTail())));
    setEnabledKeepingFocus(run_, inspect_.canRun());

    // The results are rebuilt only when they change, so a selection in the report survives other redraws.
    if (resultsBuilt_ && shownError_ == inspect_.errorText() && shownReport_ == inspect_.reportText()) return;
    // Lets the first pass through even though the remembered texts and the model's may all be
    // empty then.
    resultsBuilt_ = true;
    shownError_ = inspect_.errorText();
    shownReport_ = inspect_.reportText();
    // takeAt hands over the layout item, and deleting an item does not delete its widget, so both
    // are deleted here.
    while (QLayoutItem* item = results_->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    // The accessors hand these pointers out, so they must not keep pointing at the widgets just
    // deleted.
    error_ = nullptr;
    reportCard_ = nullptr;
    report_ = nullptr;
    // Error and report are tested separately, so both can be on show, with the error on top.
    if (!shownError_.empty()) {
        error_ = new NoticeBox(qs(shownError_), CheckTone::danger);
        results_->addWidget(error_);
    }
    if (!shownReport_.empty()) {
        reportCard_ = new CardView(QStringLiteral("Report"));
        report_ = new MonospacedTextBox(qs(shownReport_), 320, reportCard_);
        reportCard_->addWidget(report_);
        results_->addWidget(reportCard_);
    }
}

}  // namespace tolvane
