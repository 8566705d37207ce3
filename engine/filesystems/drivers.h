#pragma once

#include "filesystems/reader.h"

namespace tvn {

// The driver record of each filesystem family, one static instance each, built on
// first use. The registry orders them. Each is defined in its reader's folder,
// in <fs>_reader.cpp beside its probe, its opener and the public reader class;
// the reader's own types live in tvn::<fs> in <fs>_internal.h.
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
