#pragma once

#include "capture/capture_services.h"
#include "cli/command.h"

namespace tvn {

// `archive`: images a drive or imports an image file into a new, complete,
// verified archive directory (or asks for the drive on a terminal when no source
// is named). Status 0; errors are thrown.
int cmdArchive(const Words& words);

// The layers a capture reaches through the command line: the verifier, the
// summary writer and (once this build has one) the image catalogue.
CaptureServices captureServices();

}  // namespace tvn
