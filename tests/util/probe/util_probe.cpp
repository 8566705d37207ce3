// Test helper: util_probe <action> [args]. Exit statuses tell the test what happened.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

#include "util/cancel.h"
#include "util/durable.h"
#include "util/errors.h"
#include "util/invoking_user_access.h"
#include "util/log.h"

int main(int argc, char** argv) {
    if (argc < 2) return 64;
    const std::string action = argv[1];
    try {
        // As the engine does: files are reached with the SUDO_UID user's rights,
        // and a caller that cannot be resolved stops the run before anything.
        tvn::adoptInvokingUserFileIdentity();
        tvn::installCancelHandler();
        if (action == "write" && argc == 4) {
            // write <target> <text>
            tvn::writeFileAtomically(argv[2], std::string(argv[3]), "probe file");
            return 0;
        }
        if (action == "check-owner" && argc == 3) {
            // check-owner <path>: warns about what under it is not the SUDO_UID user's.
            tvn::checkOwnedByInvokingUser(argv[2]);
            return 0;
        }
        if (action == "wait-cancel") {
            // Announces readiness, then polls until a cancel arrives.
            std::cout << "ready" << std::endl;
            for (int i = 0; i < 6000; ++i) {
                tvn::throwIfCancelled("probe wait");
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            return 10;
        }
        if (action == "pause-cycle") {
            // Waits for a pause request, then for the resume; prints what it saw.
            std::cout << "ready" << std::endl;
            for (int i = 0; i < 6000 && !tvn::isPauseRequested(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (!tvn::isPauseRequested()) return 11;
            std::cout << "paused" << std::endl;
            tvn::waitForResumeOrCancel("probe pause");
            std::cout << "resumed pause=" << tvn::isPauseRequested() << std::endl;
            return 0;
        }
        if (action == "hold-lock" && argc == 3) {
            // Holds the capture lock until standard input closes.
            tvn::CaptureLogLock lock(argv[2], false);
            std::cout << "locked" << std::endl;
            char c;
            while (::read(0, &c, 1) > 0) {
            }
            return 0;
        }
    } catch (const tvn::CancelledError& error) {
        std::cout << error.what() << std::endl;
        return 4;
    } catch (const tvn::ToolError& error) {
        std::cout << error.what() << std::endl;
        return 2;
    }
    return 64;
}
