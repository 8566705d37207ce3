#pragma once

#include <string>

#include "filesystems/reader.h"
#include "util/errors.h"

namespace tvn::test {

// What one driver alone makes of a range, as the registry asks it: its own
// signature, else (unreadable or absent) its copies. The registry asks the
// copies only once no driver's own signature answered; a reader test that
// holds one format's volume asks just that driver.
inline std::string recognisedBy(const FilesystemDriver& driver, ImageSource& source, std::uint64_t offset,
                                std::uint64_t length) {
    try {
        if (std::string name = driver.probe(source, offset, length); !name.empty()) return name;
    } catch (const CancelledError&) {
        throw;
    } catch (const ToolError&) {
    }
    return driver.probeCopy ? driver.probeCopy(source, offset, length).name : std::string();
}

}  // namespace tvn::test
