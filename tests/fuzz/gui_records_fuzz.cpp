// libFuzzer target over the app's record readers; the first byte picks the
// reader: the settings file, a verification history line, a preservation
// record (and its history folding), a time text, or the releases address an
// update check reports.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "core/app_settings.h"
#include "core/preservation_record.h"
#include "core/timestamp_parser.h"
#include "core/update_check_view_model.h"
#include "core/verification_history.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 5) {
        case 0:
            try {
                (void)tolvane::AppSettings::decode(text).encoded();
            } catch (const std::exception&) {
                // Refusals are expected; only crashes and sanitizer reports count.
            }
            break;
        case 1:
            (void)tolvane::VerificationHistory::tryParse(text);
            break;
        case 2:
            try {
                tolvane::PreservationRecord record = tolvane::PreservationRecord::parse(text, "id");
                record.applyHistory({text}, "m");
                (void)record.encoded();
            } catch (const std::exception&) {
            }
            break;
        case 3:
            (void)tolvane::TimestampParser::parse(text);
            break;
        default:
            (void)tolvane::UpdateCheckViewModel::isUsableReleasesUrl(text);
            break;
    }
    return 0;
}
