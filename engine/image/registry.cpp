/*
 * Decides which filesystem a range of an image holds and opens a reader for it. probeRangeWith
 * asks each driver for its signature and, only if none answers, for copies of it; when several
 * answer, chooseAmong opens them all and weighs which volume was made last. probeVolume stores the
 * outcome in an ImageVolume, and openFilesystem later uses the driver recorded there, so a volume
 * has to be probed before it is opened. A driver without an open function stands for a format that
 * is named but never read.
 */
#include "image/registry.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "filesystems/drivers.h"
#include "image/derived_sources.h"
#include "util/errors.h"

namespace tvn {

namespace {

// The ranges noted of one probe: the bytes that make up its signature.
constexpr std::size_t kMaxSignatureRanges = 64;

// An empty string means no match. The two texts returned are also the names listed by
// encryptedVolumeDriver, so a change to one has to be made in both places.
std::string probeEncrypted(ImageSource& source, std::uint64_t offset, std::uint64_t length) {
    if (length < 512) return {};
    const std::vector<std::byte> sector = source.read(offset, 512, false);
    if (std::memcmp(sector.data() + 3, "-FVE-FS-", 8) == 0) return "BitLocker (encrypted; not opened)";
    if (std::memcmp(sector.data(), "LUKS", 4) == 0) return "LUKS (encrypted; not opened)";
    return {};
}

// A reader over a MaskedSource it owns.
class MaskedReader : public FilesystemReader {
public:
    MaskedReader(std::unique_ptr<MaskedSource> source, std::unique_ptr<FilesystemReader> reader)
        : source_(std::move(source)), reader_(std::move(reader)) {}
    // Frees the inner reader while its source still exists. Reverse member destruction gives the
    // same order as long as source_ stays declared first.
    ~MaskedReader() override { reader_.reset(); }

    ImageFile find(const std::string& path) override { return reader_->find(path); }
    std::vector<ImageFile> list(const ImageFile& directory) override { return reader_->list(directory); }
    FileLayout layout(const ImageFile& file) override { return reader_->layout(file); }
    std::vector<ImageFile> namedStreams(const ImageFile& file) override {
        return reader_->namedStreams(file);
    }
    std::vector<BadRegion> allocatedRanges() override { return reader_->allocatedRanges(); }
    std::vector<BadRegion> reservedUnwrittenRanges() override { return reader_->reservedUnwrittenRanges(); }
    std::vector<BadRegion> claimedRanges() override { return reader_->claimedRanges(); }
    std::uint64_t declaredBytes() const override { return reader_->declaredBytes(); }
    std::string name() const override { return reader_->name(); }
    std::vector<ReceiptField> receiptFields(const ImageFile& file) const override {
        return reader_->receiptFields(file);
    }
    std::string browseNote() const override { return reader_->browseNote(); }
    void willWalk(const ImageFile& top) override { reader_->willWalk(top); }
    std::uint64_t walkEntriesHint() override { return reader_->walkEntriesHint(); }
    std::vector<std::string> volumeIssues() const override { return reader_->volumeIssues(); }

private:
    std::unique_ptr<MaskedSource> source_;  // outlives reader_, which reads through it
    std::unique_ptr<FilesystemReader> reader_;
};

struct SignatureCandidate {
    const FilesystemDriver* driver = nullptr;
    std::string name;
    // Offsets count from the start of the image, not of the volume, which lets chooseAmong compare
    // them with allocated ranges.
    std::vector<BadRegion> signature;  // the ranges its probe read
};

// A driver can go by several names and a match with one is enough. Comparing a std::string with
// each entry compares the text, not the pointers.
bool namesOf(const FilesystemDriver& driver, const std::string& name) {
    return std::any_of(driver.names.begin(), driver.names.end(), [&](const char* n) { return name == n; });
}

// Signatures a found driver carries by design are no second format.
void dropCarried(std::vector<SignatureCandidate>& found) {
    std::erase_if(found, [&](const SignatureCandidate& c) {
        return std::any_of(found.begin(), found.end(), [&](const SignatureCandidate& other) {
            return other.driver != c.driver &&
                   std::any_of(other.driver->carries.begin(), other.driver->carries.end(),
                               [&](const char* carried) { return namesOf(*c.driver, carried); });
        });
    });
}

// Whether some byte of `r` lies in `allocated` and not in `reserved` (both
// ascending): space a volume reserved without writing says nothing of which
// volume came first.
bool holdsWritten(const std::vector<BadRegion>& allocated, const std::vector<BadRegion>& reserved,
                  const BadRegion& r) {
    for (const BadRegion& a : allocated) {
        // The overlap of the allocated range and r, as from up to but not including to; if from is
        // not below to, the two do not meet.
        std::uint64_t from = std::max(a.offset, r.offset);
        const std::uint64_t to = std::min(a.offset + a.length, r.offset + r.length);
        // Moves from past each reserved stretch that covers it. For an overlap of 150 to 180 and
        // reserved ranges 140 to 160 and 160 to 180, from goes to 160 and then 180, so nothing
        // written is left; with the first range alone, 160 to 180 remains and the answer is true.
        for (const BadRegion& u : reserved) {
            if (from >= to) break;
            // Reserved ranges ascend, so once one begins beyond from, no later one can cover that
            // byte.
            if (u.offset > from) break;
            from = std::max(from, std::min(to, u.offset + u.length));
        }
        if (from < to) return true;
    }
    return false;
}

// Several formats' own signatures in one range: a volume made over another
// without wiping it keeps parts of the old one, and the old one may still
// open. The reading that holds together is taken; between two that do, the
// one written last, whose signature lies in space the other counts as its own.
ProbeResult chooseAmong(ImageSource& source, std::uint64_t offset, std::uint64_t length,
                        std::vector<SignatureCandidate>& found, bool copies) {
    // The result of opening one candidate; trials and found share the same indexes throughout.
    struct Trial {
        std::string failure;  // empty: opens and lists its root
        std::unique_ptr<FilesystemReader> reader;
        std::optional<std::vector<BadRegion>> allocated;  // absent: not known
        std::vector<BadRegion> reserved;                  // allocated, left unwritten by its maker
    };
    std::vector<Trial> trials(found.size());
    // Each candidate is opened as if it were the volume's only format. Listing the root makes the
    // driver read real structures, which a leftover signature alone may not be able to satisfy.
    for (std::size_t i = 0; i < found.size(); ++i) {
        ImageVolume volume;
        volume.offset = offset;
        volume.length = length;
        volume.filesystem = found[i].name;
        volume.probe = FilesystemProbe::recognised;
        volume.driver = found[i].driver;
        try {
            trials[i].reader = found[i].driver->open(source, volume);
            if (!trials[i].reader) throw ToolError("filesystem driver returned no reader");
            (void)trials[i].reader->list(trials[i].reader->find(""));
        } catch (const CancelledError&) {
            // Cancellation must not be taken for a candidate's failure, which would sway the
            // choice.
            throw;
        } catch (const ToolError& e) {
            trials[i].failure = e.what();
            trials[i].reader.reset();
        }
    }
    std::vector<std::size_t> holding;
    for (std::size_t i = 0; i < found.size(); ++i)
        if (trials[i].failure.empty()) holding.push_back(i);
    // Where they are is asked only when two readings hold: it reads every
    // allocation map.
    if (holding.size() > 1)
        for (const std::size_t i : holding) {
            try {
                // If this fails, allocated stays absent and the candidate is never judged to be
                // overwritten, though it remains among those that hold.
                trials[i].allocated = trials[i].reader->allocatedRanges();
                trials[i].reserved = trials[i].reader->reservedUnwrittenRanges();
            } catch (const CancelledError&) {
                throw;
            } catch (const ToolError&) {
            }
        }
    // The readers have served their purpose; what follows works on the copied ranges and failure
    // texts.
    for (Trial& trial : trials) trial.reader.reset();
    // Among those that hold, one whose own space holds another's signature
    // was written over; the first such other is named in its line.
    constexpr std::size_t kNone = ~std::size_t{0};
    // For each candidate, the index of the one written over it, or kNone, a value no index can
    // reach.
    std::vector<std::size_t> overwrittenBy(found.size(), kNone);
    for (const std::size_t i : holding) {
        if (!trials[i].allocated) continue;
        // A format may leave its first bytes unwritten, so a foreign signature wholly inside that
        // lead says nothing about age. With the volume at 1,048,576 and a lead of 1024, a
        // signature in the first 512 bytes ends before 1,049,600 and is ignored.
        const std::uint64_t ownFrom = offset + std::min(found[i].driver->unwrittenLead, length);
        // Candidate i is the older one when a signature of j lies in space that i counts as
        // allocated and written: i's own data would have replaced it had i come later.
        for (const std::size_t j : holding) {
            if (j == i || overwrittenBy[i] != kNone) continue;
            if (std::any_of(found[j].signature.begin(), found[j].signature.end(), [&](const BadRegion& r) {
                    return r.offset + r.length > ownFrom &&
                           holdsWritten(*trials[i].allocated, trials[i].reserved, r);
                }))
                overwrittenBy[i] = j;
        }
    }
    // Can come out empty when candidates overwrite each other in a circle; the choice below then
    // falls back to the first that holds.
    std::vector<std::size_t> newest;
    for (const std::size_t i : holding)
        if (overwrittenBy[i] == kNone) newest.push_back(i);
    // Where no overlap tells, a signature in the lead another's maker clears
    // was written after that one was made.
    std::vector<std::size_t> madeBeforeBy(found.size(), kNone);
    if (newest.size() > 1) {
        std::vector<std::size_t> later;
        // Here i is the older one if its maker clears the lead and j's signature nevertheless
        // starts there, since making i later would have erased it.
        for (const std::size_t i : newest) {
            const FilesystemDriver& driver = *found[i].driver;
            const std::uint64_t leadEnd = offset + std::min(driver.unwrittenLead, length);
            if (driver.makerClearsLead)
                for (const std::size_t j : newest) {
                    if (j == i || madeBeforeBy[i] != kNone) continue;
                    if (std::any_of(
                            found[j].signature.begin(), found[j].signature.end(),
                            [&](const BadRegion& r) { return r.offset >= offset && r.offset < leadEnd; }))
                        madeBeforeBy[i] = j;
                }
            if (madeBeforeBy[i] == kNone) later.push_back(i);
        }
        // The lead test counts only if it leaves exactly one candidate. Otherwise its marks are
        // cleared, so that the notes do not give an order that was not settled.
        if (later.size() == 1)
            newest = later;
        else
            std::fill(madeBeforeBy.begin(), madeBeforeBy.end(), kNone);
    }
    // Never one just found to be older: of those not written over, the first.
    const std::size_t chosen = !newest.empty() ? newest[0] : !holding.empty() ? holding[0] : 0;

    ProbeResult result{FilesystemProbe::recognised, found[chosen].driver, found[chosen].name, {}, {}};
    for (std::size_t i = 0; i < found.size(); ++i) {
        if (i == chosen) continue;
        std::string note = "the volume also bears " +
                           std::string(copies ? "a copy of the signature" : "the signature") + " of " +
                           found[i].name + "; ";
        // The reasons run from the strongest down: a failed opening, then an overlap, then a
        // cleared lead, and last a tie. Only a tie also offers the candidate as another reading.
        if (!trials[i].failure.empty())
            note += "its structures do not hold together (" + trials[i].failure + ")";
        else if (overwrittenBy[i] != kNone)
            note += "its structures are an earlier volume's, which the " + found[overwrittenBy[i]].name +
                    " volume's own overwrite";
        else if (madeBeforeBy[i] != kNone)
            note += "its structures are an earlier volume's: the " + found[madeBeforeBy[i]].name +
                    " signature lies in bytes the " + found[i].name + " format's maker clears";
        else {
            note +=
                "its structures hold together too, and which of the two volumes was made last is not "
                "known";
            if (trials[chosen].failure.empty())
                result.otherReadings.emplace_back(found[i].driver, found[i].name);
        }
        // The chosen candidate can have failed only if all of them did, so this follows a note
        // that already tells of a failure.
        if (!trials[chosen].failure.empty())
            note += ", and neither does " + found[chosen].name + "'s (" + trials[chosen].failure + ")";
        result.notes.push_back(note + "; it is read as " + found[chosen].name);
    }
    return result;
}

}  // namespace

const FilesystemDriver& encryptedVolumeDriver() {
    // The null open is what marks these formats: probeRangeWith returns such a match at once, and
    // openFilesystem refuses it.
    static const FilesystemDriver driver{
        .names = {"BitLocker (encrypted; not opened)", "LUKS (encrypted; not opened)"},
        .probe = probeEncrypted,
        .open = nullptr,
        .coexistsWithPartitionTable = false};
    return driver;
}

// The order matters. Candidates are collected in it, and chooseAmong takes the earlier one where
// nothing else decides. The list is built on the first call, which avoids depending on the
// initialisation order of other source files.
const std::vector<const FilesystemDriver*>& filesystemDrivers() {
    static const std::vector<const FilesystemDriver*> drivers{&encryptedVolumeDriver(),
                                                              &exfatDriver(),
                                                              &ntfsDriver(),
                                                              &fatDriver(),
                                                              &apfsDriver(),
                                                              &hfsDriver(),
                                                              &extDriver(),
                                                              &btrfsDriver(),
                                                              &xfsDriver(),
                                                              &udfDriver(),
                                                              &iso9660Driver()};
    return drivers;
}

// Names are matched exactly, including case; an unknown name gives null.
const FilesystemDriver* driverNamed(const std::string& name) {
    for (const FilesystemDriver* driver : filesystemDrivers())
        for (const char* candidate : driver->names)
            if (name == candidate) return driver;
    return nullptr;
}

ProbeResult probeRange(ImageSource& source, std::uint64_t offset, std::uint64_t length) {
    return probeRangeWith(filesystemDrivers(), source, offset, length);
}

// Lets the caller limit which drivers are asked; probeRange passes the full list.
ProbeResult probeRangeWith(const std::vector<const FilesystemDriver*>& drivers, ImageSource& source,
                           std::uint64_t offset, std::uint64_t length) {
    // The first test makes the subtraction in the second one valid, and no sum of offset and
    // length is formed that could wrap.
    if (offset > source.size() || length > source.size() - offset)
        throw ToolError("volume outside image bounds");
    bool unreadable = false;
    // Faults and unreadable probes gather over both passes but are used only when neither pass
    // finds a candidate.
    std::vector<std::string> faults;
    std::string unreadableBy;  // the formats whose probes met unreadable bytes
    std::string unreadableWhy;
    // Each driver in order, through a source that notes what it read; a
    // probe that cannot read its metadata is no answer. One source for all:
    // it copies the image's gap list, which a failing drive's makes long.
    RecordingSource recording(source, kMaxSignatureRanges);
    // Runs one pass over the drivers and is used twice, for signatures and then for copies. Ranges
    // noted for the previous driver are discarded before each question, so that a candidate keeps
    // only what its own probe read.
    const auto askEach = [&](const auto& ask) {
        std::vector<SignatureCandidate> found;
        for (const FilesystemDriver* driver : drivers) {
            (void)recording.takeRanges();
            try {
                CopyProbe answer = ask(*driver, recording);
                // The recorded ranges are taken right away, before another driver reads through
                // the same source. A fault counts only when the driver gave no name.
                if (!answer.name.empty())
                    found.push_back({driver, std::move(answer.name), recording.takeRanges()});
                else if (!answer.fault.empty())
                    faults.push_back(std::move(answer.fault));
            } catch (const CancelledError&) {
                throw;
            } catch (const ToolError& e) {
                // One unreadable probe does not stop the pass, because another driver may still
                // recognise the range.
                unreadable = true;
                // A driver that cannot open volumes still counts towards the unreadable outcome
                // but is not listed in the note.
                if (driver->open == nullptr || unreadableBy.find(driver->names.front()) != std::string::npos)
                    continue;
                unreadableBy += (unreadableBy.empty() ? "" : ", ") + std::string(driver->names.front());
                if (unreadableWhy.empty()) unreadableWhy = e.what();
            }
        }
        dropCarried(found);
        return found;
    };
    const auto recognised = [](SignatureCandidate& c) {
        return ProbeResult{FilesystemProbe::recognised, c.driver, std::move(c.name), {}, {}};
    };

    // A driver without a probe gives an empty name and is passed over. Signature probes report no
    // fault, only a name or nothing.
    std::vector<SignatureCandidate> found = askEach([&](const FilesystemDriver& driver, ImageSource& s) {
        return CopyProbe{driver.probe ? driver.probe(s, offset, length) : std::string(), {}};
    });
    // A volume that is never opened (an encrypted one) is never read as
    // another format whose signature its first sector also holds.
    for (SignatureCandidate& c : found)
        if (c.driver->open == nullptr) return recognised(c);
    // A lone match is taken without a trial opening, so a recognised volume may still fail in
    // openFilesystem.
    if (found.size() == 1) return recognised(found[0]);
    // The trials read through the plain source, as their reads are not part of any signature.
    if (found.size() > 1) return chooseAmong(source, offset, length, found, false);

    // Copies, weighed like signatures: a drive reformatted without wiping keeps
    // the old format's copies beside the new one's.
    found = askEach([&](const FilesystemDriver& driver, ImageSource& s) {
        // A driver without probeCopy gives an empty answer, which askEach passes over.
        return driver.probeCopy ? driver.probeCopy(s, offset, length) : CopyProbe{};
    });
    if (found.size() == 1) return recognised(found[0]);
    if (found.size() > 1) return chooseAmong(source, offset, length, found, true);
    ProbeResult result;
    // Only the first fault is reported, and it takes precedence over the note on unreadable bytes.
    // The outcome below is still set to unreadable if some probe could not read.
    if (!faults.empty())
        result.notes.push_back(std::move(faults.front()));
    else if (!unreadableBy.empty())
        result.notes.push_back("no filesystem could be named: the bytes where " + unreadableBy +
                               " keep the structure that names the volume cannot be read (" + unreadableWhy +
                               "), and no copy of one was found");
    if (unreadable) result.outcome = FilesystemProbe::unreadableMetadata;
    return result;
}

// The volume's offset and length have to be set beforehand; the fields assigned here are
// overwritten, and a range outside the image throws.
void probeVolume(ImageSource& source, ImageVolume& volume) {
    ProbeResult result = probeRange(source, volume.offset, volume.length);
    volume.filesystem = probeText(result);
    volume.probe = result.outcome;
    volume.driver = result.driver;
    volume.probeNotes = std::move(result.notes);
    volume.otherReadings = std::move(result.otherReadings);
}

std::string probeText(const ProbeResult& result) {
    // There is no default case, so compilers that check enum switches can point out an outcome
    // added later.
    switch (result.outcome) {
        case FilesystemProbe::recognised:
            return result.name;
        case FilesystemProbe::unreadableMetadata:
            return "unreadable filesystem metadata";
        case FilesystemProbe::unsupported:
            break;
    }
    return "unsupported filesystem";
}

std::string probeFilesystem(ImageSource& source, std::uint64_t offset, std::uint64_t length) {
    return probeText(probeRange(source, offset, length));
}

// False both for a volume where nothing was recognised, which has no driver, and for a recognised
// format that is never opened.
bool filesystemReadable(const ImageVolume& volume) {
    return volume.driver != nullptr && volume.driver->open != nullptr;
}

std::unique_ptr<FilesystemReader> openFilesystem(ImageSource& source, const ImageVolume& volume) {
    if (!filesystemReadable(volume))
        throw ToolError(volume.filesystem + "; use whole-image extract or mounting for this volume");
    // Without foreign ranges the driver reads the image directly, and no wrapper is needed.
    if (volume.foreignRanges.empty()) {
        std::unique_ptr<FilesystemReader> reader = volume.driver->open(source, volume);
        if (!reader) throw ToolError("filesystem driver returned no reader");
        return reader;
    }
    // Allocated on the heap so that its address stays the same when ownership moves into
    // MaskedReader; the driver was given a reference to this object.
    auto masked = std::make_unique<MaskedSource>(source, volume.foreignRanges);
    std::unique_ptr<FilesystemReader> reader = volume.driver->open(*masked, volume);
    if (!reader) throw ToolError("filesystem driver returned no reader");
    return std::make_unique<MaskedReader>(std::move(masked), std::move(reader));
}

}  // namespace tvn
