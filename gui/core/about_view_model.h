#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/about_info.h"
#include "core/help_documents.h"
#include "core/job_service.h"
#include "core/markdown_parser.h"
#include "core/observable.h"

namespace tolvane {

// The about side of the About & Help screen: the app's and the engine's
// versions, where the engine lives, and the two legal texts. Main thread only.
class AboutViewModel : public Observable {
public:
    // Tolvane has no web page to link to; the header says so plainly.
    static constexpr const char* noWebsiteText =
        "Tolvane has no website. Its guides come with it: see Help below.";
    static constexpr const char* checkingText = "Engine version: checking…";

    AboutViewModel(std::shared_ptr<JobService> jobs, const AboutInfo& info, MainQueue& queue);

    const std::string& appVersionText() const { return appVersionText_; }
    const std::string& engineVersionText() const { return engineVersionText_; }
    const std::string& enginePath() const { return enginePath_; }
    const std::string& thirdPartyNotices() const { return thirdPartyNotices_; }
    const std::string& eulaText() const { return eulaText_; }

    // Runs `settings` as a query and shows the first hello event's tool,
    // version and protocol; the result arrives later on the main queue.
    void loadEngineVersion();
    // The line for a finished query (pure).
    static std::string engineVersionLine(const std::vector<CliEvent>& events);

private:
    std::shared_ptr<JobService> jobs_;
    MainQueue& queue_;
    std::string appVersionText_;
    std::string engineVersionText_ = checkingText;
    std::string enginePath_;
    std::string thirdPartyNotices_;
    std::string eulaText_;
    std::shared_ptr<AboutViewModel*> self_ = std::make_shared<AboutViewModel*>(this);
};

// The help documents: the catalogue, the selected one and its parsed blocks, or
// why it could not be read. Main thread only.
class HelpViewModel : public Observable {
public:
    // Loads the recovery document before returning.
    explicit HelpViewModel(DocumentLocation location);

    const std::vector<HelpDocument>& documents() const { return HelpDocumentCatalog::all(); }
    const std::string& selectedKey() const { return selectedKey_; }
    // The document with the selected key, else the recovery document.
    const HelpDocument& selectedDocument() const { return HelpDocumentCatalog::select(selectedKey_); }
    const std::vector<MarkdownBlock>& blocks() const { return blocks_; }
    const std::string& errorText() const { return errorText_; }
    const std::string& sourcePath() const { return sourcePath_; }
    const DocumentLocation& location() const { return location_; }
    // How many times a document was read; a re-selection of the same key reads nothing.
    int loadCount() const { return loadCount_; }

    // Stores the key and loads the document when the key changed.
    void setSelectedKey(const std::string& key);
    // Reads and parses the selected document; failures end in errorText.
    void load();

private:
    DocumentLocation location_;
    std::string selectedKey_;
    std::vector<MarkdownBlock> blocks_;
    std::string errorText_;
    std::string sourcePath_;
    int loadCount_ = 0;
};

}  // namespace tolvane
