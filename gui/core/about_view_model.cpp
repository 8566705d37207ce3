/*
 * Supplies the about texts and the help documents to their screens. The engine line starts as a
 * placeholder and is replaced once a background query delivers its events on the main queue, while
 * help documents are read and parsed synchronously. Both models call notifyChanged after updating
 * their state, so observers read finished values.
 */
#include "core/about_view_model.h"

#include "core/cli_query.h"

namespace tolvane {

// enginePath_ reads the member jobs_, declared first and so already set; the parameter has been
// moved from by then.
AboutViewModel::AboutViewModel(std::shared_ptr<JobService> jobs, const AboutInfo& info, MainQueue& queue)
    : jobs_(std::move(jobs)),
      queue_(queue),
      appVersionText_(info.versionText),
      enginePath_(jobs_->cliPath().string()),
      thirdPartyNotices_(info.thirdPartyNotices),
      eulaText_(info.eulaText) {}

// The first hello event wins. Tool "tolvane-cli", version "1.4.0" and protocol 2 give "Engine:
// tolvane-cli 1.4.0 (porcelain protocol 2)".
std::string AboutViewModel::engineVersionLine(const std::vector<CliEvent>& events) {
    for (const auto& event : events) {
        if (const auto* hello = event.as<HelloEvent>())
            return "Engine: " + hello->tool + " " + hello->version + " (porcelain protocol " +
                   std::to_string(hello->protocolVersion) + ")";
    }
    return "Engine version: tolvane-cli gave no hello event";
}

void AboutViewModel::loadEngineVersion() {
    std::shared_ptr<CliJob> job;
    try {
        job = jobs_->startQuery({"settings"});
    } catch (const std::exception&) {
        // The reason is not shown; the line says the engine could not run.
        engineVersionText_ = "Engine version: could not run tolvane-cli";
        notifyChanged();
        return;
    }
    // The query can outlive this model; self_ dies with it, so a late result finds nothing to lock
    // and is dropped.
    std::weak_ptr<AboutViewModel*> weak = self_;
    CliQuery::drainAsync(job, queue_, [weak](QueryOutcome outcome) {
        const auto self = weak.lock();
        if (!self) return;
        (*self)->engineVersionText_ = engineVersionLine(outcome.events);
        (*self)->notifyChanged();
    });
}

HelpViewModel::HelpViewModel(DocumentLocation location)
    : location_(std::move(location)), selectedKey_(HelpDocumentCatalog::recovery().key) {
    load();
}

void HelpViewModel::setSelectedKey(const std::string& key) {
    if (key == selectedKey_) return;
    selectedKey_ = key;
    load();
}

void HelpViewModel::load() {
    const HelpDocument& document = selectedDocument();
    // Counted before the read, so failed loads count too.
    ++loadCount_;
    try {
        const std::string text = HelpDocumentCatalog::loadText(document, location_);
        blocks_ = MarkdownParser::parse(text);
        errorText_.clear();
        const auto path = location_.url(document.fileName);
        sourcePath_ = path ? path->string() : std::string();
    } catch (const std::exception& e) {
        // Clears the previous document, so its blocks and path never stand beside the new error.
        blocks_.clear();
        sourcePath_.clear();
        errorText_ = e.what();
    }
    notifyChanged();
}

}  // namespace tolvane
