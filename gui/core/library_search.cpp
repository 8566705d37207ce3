/*
 * Runs one file search at a time over the library's archive roots. The query is trimmed of blanks
 * and passed with the roots to a command-line query job, whose events are drained without blocking
 * and turned into a hit list and a status message. isSearching_ spans that whole time: it is set
 * before the job starts and cleared on both the failed-start and finished paths, and canSearch()
 * refuses while it is set. Observers are notified once when the search begins and again when its
 * outcome is known.
 */
#include "core/library_view_model.h"

#include <algorithm>

#include "core/cli_query.h"
#include "core/library_view_model_internal.h"

namespace tolvane {

using library_detail::plural;

namespace {

// The length of a leading blank (a Unicode space separator or a tab) at text[i], else 0.
std::size_t blankAt(const std::string& text, std::size_t i) {
    // The cast matters where char is signed: a raw 0xC2 byte would then compare as a negative
    // number and match none of the constants below.
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    // The caller must pass i below text.size(); left then keeps the two- and three-byte tests from
    // reading past the end of a truncated character.
    const std::size_t left = text.size() - i;
    if (text[i] == ' ' || text[i] == '\t') return 1;
    if (left >= 2 && byte(i) == 0xC2 && byte(i + 1) == 0xA0) return 2;  // U+00A0
    if (left >= 3) {
        const unsigned a = byte(i), b = byte(i + 1), c = byte(i + 2);
        if (a == 0xE1 && b == 0x9A && c == 0x80) return 3;               // U+1680
        if (a == 0xE2 && b == 0x80 && c >= 0x80 && c <= 0x8A) return 3;  // U+2000..U+200A
        if (a == 0xE2 && b == 0x80 && c == 0xAF) return 3;               // U+202F
        if (a == 0xE2 && b == 0x81 && c == 0x9F) return 3;               // U+205F
        if (a == 0xE3 && b == 0x80 && c == 0x80) return 3;               // U+3000
    }
    return 0;
}

// The query without blanks and tabs at both ends; line feeds stay.
std::string trimmedQuery(const std::string& text) {
    // A query made only of blanks moves start to the end of the text, so the backward loop stops
    // at once and the result is empty.
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t n = blankAt(text, start);
        if (n == 0) break;
        start += n;
    }
    std::size_t end = text.size();
    for (;;) {
        // Walk back to the start of the last character and test it.
        if (end <= start) break;
        // Continuation bytes have the form 10xxxxxx, so stepping over them finds the lead byte.
        // For "a" followed by C2 A0, end is 3, k goes from 2 to 1, blankAt gives 2, and end
        // becomes 1.
        std::size_t k = end - 1;
        while (k > start && (static_cast<unsigned char>(text[k]) & 0xC0) == 0x80) --k;
        const std::size_t n = blankAt(text, k);
        // The blank must reach exactly to end. A space followed by a stray 0x80 byte gives k + 1,
        // one short of end, so the text is left as it is.
        if (n == 0 || k + n != end) break;
        end = k;
    }
    return text.substr(start, end - start);
}

}  // namespace

// ---------------------------------------------------------------- search

void LibraryViewModel::setSearchQuery(std::string query) {
    // Stored as typed; canSearch() and search() each trim their own copy.
    searchQuery_ = std::move(query);
    notifyChanged();
}

bool LibraryViewModel::canSearch() const {
    return !isSearching_ && !roots_.empty() && !trimmedQuery(searchQuery_).empty();
}

void LibraryViewModel::search(Done done) {
    const std::string query = trimmedQuery(searchQuery_);
    // A refused search still calls done, and leaves the earlier message and results in place.
    if (!canSearch()) {
        if (done) done();
        return;
    }
    isSearching_ = true;
    searchMessage_ = "Searching file indexes…";
    searchResults_.clear();
    notifyChanged();
    std::vector<std::string> words{"search"};
    for (const auto& root : roots_) {
        words.push_back("--root");
        words.push_back(root);
    }
    words.push_back("--query");
    words.push_back(query);
    std::shared_ptr<CliJob> job;
    try {
        job = jobs_->startQuery(words);
    } catch (const std::exception& error) {
        searchMessage_ = std::string("File search failed: ") + error.what();
        // Without this reset a job that failed to start would block every later search.
        isSearching_ = false;
        notifyChanged();
        if (done) done();
        return;
    }
    // Only a file index (files.sha256) knows contents; the capture's catalogue knows names alone.
    const bool isHash =
        query.size() == 64 && query.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
    // Worked out now and captured as a plain flag, so the answer fits the archives known when the
    // search began, even if the list changes meanwhile.
    const bool anyHashIndex = std::any_of(archives_.begin(), archives_.end(),
                                          [](const ArchiveCard& card) { return card.hasHashIndex; });
    // A weak pointer lets the view model go away during a search. In that case the callback
    // returns early and done is not called.
    std::weak_ptr<LibraryViewModel> weak = weak_from_this();
    CliQuery::drainAsync(
        job, queue_, [weak, done, unanswerable = isHash && !anyHashIndex](QueryOutcome outcome) {
            auto self = weak.lock();
            if (!self) return;
            std::vector<SearchHit> hits;
            std::size_t malformed = 0;
            for (const auto& event : outcome.events) {
                if (const auto* file = event.as<FileEvent>())
                    hits.push_back(SearchHit{FileSearchResult(*file)});
                if (event.as<MalformedLine>()) ++malformed;
            }
            // Hits that arrived before a failing exit are kept too; only the message tells of the
            // failure.
            self->searchResults_ = std::move(hits);
            const auto count = static_cast<std::int64_t>(self->searchResults_.size());
            if (outcome.exitCode != 0) {
                self->searchMessage_ = "File search failed: " + outcome.failureSummary();
            } else {
                self->searchMessage_ =
                    std::to_string(count) + " matching file" + plural(count, "", "s") + ".";
                if (count == 0 && unanswerable)
                    self->searchMessage_ +=
                        " No archive here has a file index, so none could answer a SHA-256 search. Index "
                        "files, on "
                        "a mounted archive's card, makes one.";
                if (malformed > 0)
                    self->searchMessage_ +=
                        " Ignored " + std::to_string(malformed) + " malformed output line(s).";
            }
            // Cleared before observers and done run, so either of them may start the next search.
            self->isSearching_ = false;
            self->notifyChanged();
            if (done) done();
        });
}

}  // namespace tolvane
