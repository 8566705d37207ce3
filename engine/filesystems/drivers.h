#pragma once

#include "filesystems/reader.h"

namespace tvn {

// The driver record of each filesystem family, one static instance each, built on
// first use. The registry orders them; each is defined in its reader's folder.
const FilesystemDriver& exfatDriver();
const FilesystemDriver& ntfsDriver();
const FilesystemDriver& fatDriver();
const FilesystemDriver& apfsDriver();
const FilesystemDriver& hfsDriver();
const FilesystemDriver& extDriver();
const FilesystemDriver& btrfsDriver();
const FilesystemDriver& xfsDriver();
const FilesystemDriver& udfDriver();
const FilesystemDriver& iso9660Driver();

}  // namespace tvn
