#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "cli/driver.h"
#include "util/cancel.h"
#include "util/elevation.h"
#include "util/errors.h"
#include "util/invoking_user_access.h"
#include "util/system.h"

int main(int argc, char** argv) {
    // Before anything opens a file: a closed standard stream would otherwise be
    // the first file opened, written to as standard error and inherited by children.
    if (!tvn::openClosedStandardStreams()) ::_exit(tvn::kExitFailure);
    // Run again as root through sudo, the engine that asked tells sudo's refusal
    // from this run's own status by this word alone; an engine that did not ask
    // is not ended by it.
    tvn::installElevatedStartHandler();
    tvn::announceElevatedStart();
    // The words stay the bytes the system gave: a path that is not UTF-8 must reach
    // the system call unchanged.
    tvn::Words words(argv, argv + argc);
    tvn::setProcessArguments(words);
    // Before any thread exists, so that every thread of the run inherits it.
    try {
        tvn::adoptInvokingUserFileIdentity();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "error: %s\n", error.what());
        ::_exit(tvn::kExitFailure);
    }
    tvn::installCancelHandler();
    const int status = tvn::cliMain(words);
    std::fclose(stdout);
    std::fclose(stderr);
    ::_exit(status & 0xFF);
}
