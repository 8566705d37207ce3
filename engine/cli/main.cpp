#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "cli/driver.h"
#include "util/cancel.h"
#include "util/elevation.h"
#include "util/text.h"

int main(int argc, char** argv) {
    std::vector<std::string> raw;
    tvn::Words words;
    for (int i = 0; i < argc; ++i) {
        raw.emplace_back(argv[i]);
        words.push_back(tvn::utf8ToWide(argv[i]));
    }
    tvn::setProcessArguments(std::move(raw));
    tvn::installCancelHandler();
    const int status = tvn::cliMain(words);
    std::fclose(stdout);
    std::fclose(stderr);
    ::_exit(status & 0xFF);
}
