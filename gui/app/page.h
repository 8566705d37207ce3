#pragma once

#include <QWidget>

#include "core/app_model.h"

namespace tolvane {

// One section's page in the main window's detail column. A page observes its
// own view models and redraws in render(); pageShown() runs each time the
// section is shown (a page refreshes itself there, the window never does).
class Page : public QWidget {
    Q_OBJECT
public:
    using QWidget::QWidget;
    virtual void pageShown() {}
};

// The page of a section. Pages are made once and kept, so a page shows its last
// result again when the user comes back. A section whose page is not part of
// this build shows a page saying so.
Page* createPage(AppSection section, AppModel& model, QWidget* parent);

}  // namespace tolvane
