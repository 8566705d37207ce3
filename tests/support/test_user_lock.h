#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>

namespace tvn::test {

// Tests that act as the test user share that user's runtime folder
// (/run/user/<uid>): whether it exists decides where mount works. Each such
// test holds this lock for its whole run, so test processes that CTest runs in
// parallel take turns instead of mounting into, or removing, each other's folder.
// The lock is the machine's, as that folder is, so it lives among the system's
// locks (/run/lock) and not in a temporary folder a run may have of its own.
class TestUserLock {
public:
    TestUserLock() {
        std::error_code ec;
        const std::filesystem::path folder = std::filesystem::is_directory("/run/lock", ec)
                                                 ? "/run/lock"
                                                 : std::filesystem::temp_directory_path();
        const std::filesystem::path path = folder / "tolvane-test-user.lock";
        fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd_ >= 0) ::flock(fd_, LOCK_EX);
    }
    ~TestUserLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    TestUserLock(const TestUserLock&) = delete;
    TestUserLock& operator=(const TestUserLock&) = delete;

private:
    int fd_ = -1;
};

}  // namespace tvn::test
