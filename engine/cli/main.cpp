#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "cli/driver.h"
#include "util/cancel.h"
#include "util/elevation.h"

int main(int argc, char** argv) {
    // The words stay the bytes the system gave: a path that is not UTF-8 must reach
    // the system call unchanged.
    tvn::Words words(argv, argv + argc);
    tvn::setProcessArguments(words);
    tvn::installCancelHandler();
    const int status = tvn::cliMain(words);
    std::fclose(stdout);
    std::fclose(stderr);
    ::_exit(status & 0xFF);
}
