/*
 * Shows the help documents, the update check and the program's own details, each from a view
 * model. The three widgets share one pattern: the constructor builds the widgets empty, connects
 * the model's change signal to render(), then calls render() once for the first content. User
 * actions go the other way, into the model, and come back to the screen through that signal. The
 * page puts the update card above three tabs, whose buttons, stacked pages and Tab values are tied
 * together by the same index.
 */
#include "app/about_page.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>
#include <QUrl>

#include "app/components.h"
#include "app/desktop_panels.h"
#include "app/markdown_view.h"
#include "app/qt_main_queue.h"

namespace tolvane {

namespace {

// takeAt hands ownership of the item to the caller, and deleting an item does not delete its
// widget, so both are deleted. An item without a widget yields null, which delete ignores. Widgets
// inside a nested layout would be missed, so use this only on layouts that hold widgets directly.
void clearLayout(QVBoxLayout* layout) {
    while (QLayoutItem* item = layout->takeAt(0)) {
        delete item->widget();
        delete item;
    }
}

QLabel* secondaryLabel(const QString& text, double scale, QWidget* parent, bool selectable = false) {
    QLabel* label = selectable ? selectableLabel(text, parent) : new TextLabel(text, parent);
    // The scale applies to the font the label already has, so 0.85 gives 85 percent of that size.
    label->setFont(scaledFont(label->font(), scale));
    makeSecondary(label);
    return label;
}

}  // namespace

HelpView::HelpView(HelpViewModel& help, QWidget* parent) : QWidget(parent), help_(help) {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* card = new CardView(QString(), this);
    outer->addWidget(card);

    auto* row = new QHBoxLayout;
    auto* label = new QLabel(QStringLiteral("Document"), card);
    picker_ = new ElidedComboBox(card);
    picker_->setMaximumWidth(320);
    picker_->setAccessibleName(QStringLiteral("Document"));
    label->setBuddy(picker_);
    // The title is what the user sees; the key travels as item data, and all lookups go by it, so
    // titles can change or repeat freely.
    for (const auto& document : help_.documents()) picker_->addItem(qs(document.title), qs(document.key));
    row->addWidget(label);
    row->addWidget(picker_);
    row->addStretch(1);
    showFile_ = new QPushButton(QStringLiteral("Show file"), card);
    row->addWidget(showFile_);
    card->contentLayout()->addLayout(row);

    summary_ = secondaryLabel(QString(), 0.95, card);
    card->addWidget(summary_);
    // This inner layout stays for the life of the view; render() replaces only what is in it.
    notices_ = new QVBoxLayout;
    notices_->setSpacing(12);
    card->contentLayout()->addLayout(notices_);
    card->addWidget(dividerLine(card));
    document_ = new MarkdownBlocksView(card);
    card->addWidget(document_);

    // The activated signal fires for a user's choice but not for setCurrentIndex, so render() can
    // move the picker without sending the selection back to the model.
    connect(picker_, &QComboBox::activated, this,
            [this](int index) { help_.setSelectedKey(picker_->itemData(index).toString().toStdString()); });
    // The file manager opens the folder that holds the document.
    connect(showFile_, &QPushButton::clicked, this, [this] {
        // render() hides the button when there is no path; the test here also covers a click that
        // arrives before the button is hidden.
        if (help_.sourcePath().empty()) return;
        // absolutePath drops the file name, so a document at /a/b/doc.md opens /a/b.
        DesktopPanels::openWithDesktop(QFileInfo(qs(help_.sourcePath())).absolutePath().toStdString(), this);
    });
    auto* signal = new ModelSignal(help_, this);
    connect(signal, &ModelSignal::changed, this, &HelpView::render);
    // Comes last because render() uses every widget created above; without it the view would stay
    // blank until the model's first change.
    render();
}

void HelpView::render() {
    const HelpDocument& document = help_.selectedDocument();
    const int index = picker_->findData(qs(help_.selectedKey()));
    // findData returns -1 for a key the picker does not hold, which would leave it with no
    // selection; the recovery document's entry is shown instead. This affects the picker only, as
    // the text comes from selectedDocument().
    picker_->setCurrentIndex(index >= 0 ? index : picker_->findData(qs(HelpDocumentCatalog::recovery().key)));
    showFile_->setVisible(!help_.sourcePath().empty());
    showFile_->setToolTip(qs(help_.sourcePath()));
    summary_->setText(qs(document.summary));
    // Notices are built afresh on each call; without clearing, every model change would add
    // another copy.
    clearLayout(notices_);
    if (document.isRecovery)
        notices_->addWidget(
            new NoticeBox(QStringLiteral("This document is copied into every archive as RECOVERY.md. "
                                         "Recovery never depends on this app."),
                          CheckTone::success, this));
    // Independent of the notice above, so a recovery document that has an error shows both boxes.
    if (!help_.errorText().empty())
        notices_->addWidget(new NoticeBox(qs(help_.errorText()), CheckTone::danger, this));
    // The document is rebuilt only when a load happened, not on every notice.
    if (shownLoad_ != help_.loadCount()) {
        // Comparing load counts instead of keys means that reloading the same document also
        // refreshes the view.
        shownLoad_ = help_.loadCount();
        document_->setBlocks(help_.blocks());
    }
}

UpdatesCard::UpdatesCard(UpdateCheckViewModel& updates, QWidget* parent)
    : QWidget(parent), updates_(updates) {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* card = new CardView(QStringLiteral("Updates"), this);
    outer->addWidget(card);
    toggle_ = new QCheckBox(QStringLiteral("Check for updates when Tolvane starts"), card);
    card->addWidget(toggle_);
    lastCheck_ = secondaryLabel(QString(), 0.95, card);
    card->addWidget(lastCheck_);
    auto* row = new QHBoxLayout;
    check_ = new QPushButton(QStringLiteral("Check for updates now"), card);
    row->addWidget(check_);
    row->addStretch(1);
    card->contentLayout()->addLayout(row);
    card->addWidget(new BusyRow(updates_.busy(), card));
    result_ = new QVBoxLayout;
    result_->setSpacing(8);
    card->contentLayout()->addLayout(result_);
    settingsPath_ = secondaryLabel(QString(), 0.85, card, true);
    card->addWidget(settingsPath_);

    // Unlike a click signal, toggled also fires when code changes the box, which is why render()
    // has to block it.
    connect(toggle_, &QCheckBox::toggled, this, [this](bool on) { updates_.setCheckForUpdates(on); });
    connect(check_, &QPushButton::clicked, this, [this] { updates_.checkForUpdatesNow(); });
    auto* signal = new ModelSignal(updates_, this);
    connect(signal, &ModelSignal::changed, this, &UpdatesCard::render);
    render();
}

void UpdatesCard::render() {
    {
        // Without the blocker, setChecked would emit toggled and write the value just read back
        // into the model in the middle of a render. The inner braces end the blocking as soon as
        // the box is set.
        const QSignalBlocker block(toggle_);
        toggle_->setChecked(updates_.checkForUpdates());
    }
    lastCheck_->setText(qs(updates_.lastCheckLine()));
    clearLayout(result_);
    // The status governs the whole result area: with an empty one, neither the detail nor the
    // releases link is shown.
    if (!updates_.updateStatus().empty()) {
        std::string text = updates_.updateStatus();
        if (!updates_.updateDetail().empty()) text += "\n\n" + updates_.updateDetail();
        result_->addWidget(new NoticeBox(qs(text), updates_.updateStatusTone(), this));
        // Binding to a const reference keeps a result returned by value alive until the end of the
        // if statement, so the uses of *url below are valid.
        if (const auto& url = updates_.releasesUrl()) {
            // The address is placed inside a quoted HTML attribute, so it must be escaped: a quote
            // would end the attribute early, and "a&b" becomes "a&amp;b". The tooltip gets the
            // unescaped form.
            auto* link = new QLabel(
                QStringLiteral("<a href=\"%1\">Open releases page</a>").arg(qs(*url).toHtmlEscaped()), this);
            link->setTextFormat(Qt::RichText);
            // Makes the label open the link itself through the desktop; otherwise it would only
            // emit linkActivated, which nothing here handles.
            link->setOpenExternalLinks(true);
            link->setTextInteractionFlags(Qt::TextBrowserInteraction);
            link->setToolTip(qs(*url));
            result_->addWidget(link);
        }
    }
    // Visibility depends on the path and not on the label's text, which is never empty because of
    // its prefix.
    settingsPath_->setVisible(!updates_.settingsPath().empty());
    settingsPath_->setText(QStringLiteral("Engine settings file: ") + qs(updates_.settingsPath()));
}

AboutPage::AboutPage(AboutViewModel& about, HelpViewModel& help, UpdateCheckViewModel& updates,
                     QWidget* parent)
    : Page(parent), about_(about), updates_(updates) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* container = new PageContainer(this);
    layout->addWidget(container);

    auto* header = new CardView(QString(), this);
    auto* headerRow = new QHBoxLayout;
    headerRow->setSpacing(16);
    auto* mark = new QLabel(header);
    mark->setPixmap(symbolIcon(Symbol::archiveBox, Theme::accent(), 40).pixmap(40, 40));
    mark->setAccessibleName(QString());
    headerRow->addWidget(mark, 0, Qt::AlignTop);
    auto* lines = new QVBoxLayout;
    lines->setSpacing(4);
    appVersion_ = selectableLabel(QString(), header);
    appVersion_->setFont(scaledFont(font(), 1.55, QFont::DemiBold));
    lines->addWidget(appVersion_);
    lines->addWidget(
        secondaryLabel(QStringLiteral("Complete drive archives, clearly explained."), 1.0, header));
    engineVersion_ = selectableLabel(QString(), header);
    engineVersion_->setFont(scaledFont(font(), 0.95));
    lines->addWidget(engineVersion_);
    enginePath_ = secondaryLabel(QString(), 0.85, header, true);
    lines->addWidget(enginePath_);
    lines->addWidget(
        secondaryLabel(QStringLiteral("Tolvane is made by its contributors and comes with no warranty; "
                                      "see the licence agreement."),
                       0.85, header));
    lines->addWidget(secondaryLabel(QString::fromLatin1(AboutViewModel::noWebsiteText), 0.95, header));
    headerRow->addLayout(lines, 1);
    header->contentLayout()->addLayout(headerRow);
    container->addWidget(header);

    // Sits outside the stacked pages, so it stays visible whichever tab is chosen.
    container->addWidget(new UpdatesCard(updates_, this));

    // The segmented picker of the three tabs.
    auto* segments = new QWidget(this);
    segments->setAccessibleName(QStringLiteral("About section"));
    auto* segmentRow = new QHBoxLayout(segments);
    segmentRow->setContentsMargins(0, 0, 0, 0);
    segmentRow->setSpacing(0);
    // A button group is exclusive by default, so checking one tab button unchecks the previous
    // one.
    tabs_ = new QButtonGroup(this);
    const QString titles[] = {QStringLiteral("Help"), QStringLiteral("Licence agreement"),
                              QStringLiteral("Third-party notices")};
    for (int i = 0; i < 3; ++i) {
        auto* button = new QPushButton(titles[i], segments);
        button->setCheckable(true);
        // The id given here is later cast to Tab and used as the page index. The order of the
        // titles, of the addWidget calls on tabPages_ and of the Tab values must therefore agree:
        // id 1 is the licence agreement in both the titles and the pages.
        tabs_->addButton(button, i);
        segmentRow->addWidget(button);
    }
    segmentRow->addStretch(1);
    container->addWidget(segments);

    tabPages_ = new QStackedWidget(this);
    helpView_ = new HelpView(help, tabPages_);
    tabPages_->addWidget(helpView_);
    auto* eula = new CardView(QStringLiteral("End user licence agreement"), tabPages_);
    // The licence and notice texts are read once, during construction; render() does not refresh
    // them.
    eula->addWidget(new MonospacedTextBox(qs(about_.eulaText()), 400, eula));
    tabPages_->addWidget(eula);
    auto* notices = new CardView(QStringLiteral("Third-party notices"), tabPages_);
    notices->addWidget(
        secondaryLabel(QStringLiteral("Attribution for the components Tolvane ships with."), 0.95, notices));
    notices->addWidget(new MonospacedTextBox(qs(about_.thirdPartyNotices()), 400, notices));
    tabPages_->addWidget(notices);
    container->addWidget(tabPages_);
    // idClicked reports clicks only, so the setChecked call inside selectTab does not lead back
    // here.
    connect(tabs_, &QButtonGroup::idClicked, this, [this](int id) { selectTab(static_cast<Tab>(id)); });
    // Needs the button group and all three pages in place, since it uses both.
    selectTab(Tab::help);

    auto* signal = new ModelSignal(about_, this);
    connect(signal, &ModelSignal::changed, this, &AboutPage::render);
    render();
}

void AboutPage::selectTab(Tab tab) {
    tab_ = tab;
    // After a click the button is already checked; this call matters when the tab is chosen by
    // code, as in pageShown().
    tabs_->button(static_cast<int>(tab))->setChecked(true);
    tabPages_->setCurrentIndex(static_cast<int>(tab));
}

void AboutPage::pageShown() {
    // Each showing starts at Help and asks the engine again.
    selectTab(Tab::help);
    about_.loadEngineVersion();
    // Once the model reports a check, later showings skip the refresh, while the engine version
    // above is loaded on every showing.
    if (!updates_.hasChecked()) updates_.refresh();
}

// Covers only the header's three changing lines; the help view and the update card listen to their
// own models.
void AboutPage::render() {
    appVersion_->setText(qs(about_.appVersionText()));
    engineVersion_->setText(qs(about_.engineVersionText()));
    enginePath_->setText(QStringLiteral("Engine: ") + qs(about_.enginePath()));
}

}  // namespace tolvane
