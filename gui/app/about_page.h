#pragma once

#include <QWidget>

#include "app/page.h"
#include "core/about_view_model.h"
#include "core/update_check_view_model.h"

class QButtonGroup;
class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;
class QStackedWidget;
class QVBoxLayout;

namespace tolvane {

class MarkdownBlocksView;
class ModelSignal;

// The help viewer: a document picker, the document's summary and notices, and
// the rendered document.
class HelpView : public QWidget {
    Q_OBJECT
public:
    HelpView(HelpViewModel& help, QWidget* parent = nullptr);
    void render();
    QComboBox* picker() const { return picker_; }
    QPushButton* showFileButton() const { return showFile_; }
    MarkdownBlocksView* document() const { return document_; }

private:
    HelpViewModel& help_;
    QComboBox* picker_;
    QPushButton* showFile_;
    QLabel* summary_;
    QVBoxLayout* notices_;
    MarkdownBlocksView* document_;
    const std::vector<MarkdownBlock>* shownBlocks_ = nullptr;
    int shownLoad_ = -1;
};

// The update-check card: the engine's update setting, a check now and its result.
class UpdatesCard : public QWidget {
    Q_OBJECT
public:
    UpdatesCard(UpdateCheckViewModel& updates, QWidget* parent = nullptr);
    void render();
    QCheckBox* toggle() const { return toggle_; }
    QPushButton* checkButton() const { return check_; }

private:
    UpdateCheckViewModel& updates_;
    QCheckBox* toggle_;
    QLabel* lastCheck_;
    QPushButton* check_;
    QVBoxLayout* result_;
    QLabel* settingsPath_;
};

// About & Help: the versions and the engine's place, the update card, and the
// Help, licence agreement and third-party notices tabs.
class AboutPage : public Page {
    Q_OBJECT
public:
    enum class Tab { help, eula, notices };

    AboutPage(AboutViewModel& about, HelpViewModel& help, UpdateCheckViewModel& updates, QWidget* parent);
    void pageShown() override;
    void render();
    void selectTab(Tab tab);
    Tab tab() const { return tab_; }
    HelpView* helpView() const { return helpView_; }

private:
    AboutViewModel& about_;
    UpdateCheckViewModel& updates_;
    QLabel* appVersion_;
    QLabel* engineVersion_;
    QLabel* enginePath_;
    QButtonGroup* tabs_;
    QStackedWidget* tabPages_;
    HelpView* helpView_;
    Tab tab_ = Tab::help;
};

}  // namespace tolvane
