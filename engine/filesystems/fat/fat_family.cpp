/*
 * Hands a listed file's DOS date, time and attribute numbers to receipts as decimal text, without
 * decoding them.
 */
#include "filesystems/fat/fat_internal.h"

#include "util/errors.h"

namespace tvn {

std::vector<ReceiptField> dosReceiptFields(const ImageFile& file) {
    return {{"fat_modified_date", std::to_string(file.fatModifiedDate)},
            {"fat_modified_time", std::to_string(file.fatModifiedTime)},
            {"fat_attributes", std::to_string(file.fatAttributes)}};
}

}  // namespace tvn
