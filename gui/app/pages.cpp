#include "app/about_page.h"
#include "app/components.h"
#include "app/drive_reading_page.h"
#include "app/drives_page.h"
#include "app/library_view.h"
#include "app/mounts_view.h"
#include "app/page.h"

namespace tolvane {

namespace {

// The page of a section whose screens are not in this build yet.
class UnavailablePage : public Page {
public:
    UnavailablePage(AppSection section, QWidget* parent) : Page(parent) {
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        auto* container = new PageContainer(this);
        container->addWidget(new PageHeader(QString::fromStdString(AppSections::title(section)), QString()));
        container->addWidget(new NoticeBox(
            QStringLiteral("This section is not available in this build of Tolvane yet. The engine's command "
                           "line offers the same work: run tolvane-cli help."),
            CheckTone::info));
        layout->addWidget(container);
    }
};

}  // namespace

// A new page: a Page subclass over the section's view model (owned by AppModel),
// and one case here.
Page* createPage(AppSection section, AppModel& model, QWidget* parent) {
    switch (section) {
        case AppSection::about:
            return new AboutPage(model.about(), model.help(), model.updates(), parent);
        case AppSection::mounts:
            return new MountsView(model.mounts(), model, parent);
        case AppSection::drives:
            return new DrivesPage(model, parent);
        case AppSection::inspect:
            return new InspectPage(model.inspect(), parent);
        case AppSection::archives:
            model.library().setPanels(desktopLibraryPanels());
            return new LibraryView(model.library(), model, parent);
    }
    return new UnavailablePage(section, parent);
}

}  // namespace tolvane
