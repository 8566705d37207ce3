#include "util/version.h"

// Defined here, not in the header, so that only this file's compile line carries
// the build's host setting.
#ifndef TOLVANE_UPDATE_HOST
#error "TOLVANE_UPDATE_HOST must name the host of the product's web site and update feed"
#endif

namespace tvn {

const char kProductWebSite[] = "https://" TOLVANE_UPDATE_HOST;

}  // namespace tvn
