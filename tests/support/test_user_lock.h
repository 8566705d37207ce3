#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace tvn::test {

// Tests that act as the test user share that user's runtime folder
// (/run/user/<uid>): whether it exists decides where mount works. Each such
// test holds this lock for its whole run, so test processes that CTest runs in
// parallel take turns instead of mounting into, or removing, each other's folder.
// The lock is the machine's, as that folder is, so it lives among the system's
// locks (/run/lock) and not in a temporary folder a run may have of its own.
// Only a file of root's that no other user may open serves as the lock: in that
// shared folder another user could make one first (and hold it for ever, or
// remove it under a holder), or put a link or a FIFO there. Root replaces any
// such file with its own, and fails when it cannot; anyone else takes no lock
// (only root's tests act as the test user).
class TestUserLock {
public:
    TestUserLock() : TestUserLock(defaultPath()) {}
    explicit TestUserLock(const std::filesystem::path& path) : fd_(openOwnLock(path)) {
        // Root's test goes on only with the lock: without it, it would act as
        // the test user beside another run's test.
        if (fd_ < 0 && ::geteuid() == 0)
            throw std::runtime_error("cannot take the test user's lock " + path.string() +
                                     ": something keeps putting another file in its place");
        if (fd_ >= 0) ::flock(fd_, LOCK_EX);
    }
    ~TestUserLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    TestUserLock(const TestUserLock&) = delete;
    TestUserLock& operator=(const TestUserLock&) = delete;

    bool held() const { return fd_ >= 0; }

    static std::filesystem::path defaultPath() {
        std::error_code ec;
        const std::filesystem::path folder = std::filesystem::is_directory("/run/lock", ec)
                                                 ? "/run/lock"
                                                 : std::filesystem::temp_directory_path();
        return folder / "tolvane-test-user.lock";
    }

private:
    static bool isRootsOwn(const struct stat& info) {
        return S_ISREG(info.st_mode) && info.st_uid == 0 && (info.st_mode & 077) == 0;
    }

    // A descriptor of root's lock file at path, made when missing or not root's
    // own; -1 for anyone but root when there is none. Never waits on a FIFO, never
    // follows a link.
    static int openOwnLock(const std::filesystem::path& path) {
        for (int attempt = 0; attempt < 16; ++attempt) {
            int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) {
                struct stat info {};
                if (::fstat(fd, &info) == 0 && isRootsOwn(info)) return fd;
                ::close(fd);
            }
            if (::geteuid() != 0) return -1;
            // Removed only while it is still not root's own: a root process
            // beside this one may have just put its own in its place.
            struct stat seen {};
            if (::lstat(path.c_str(), &seen) == 0 && !isRootsOwn(seen) && ::unlink(path.c_str()) != 0)
                return -1;
            fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (fd >= 0) return fd;
            if (errno != EEXIST) return -1;
        }
        return -1;
    }

    int fd_ = -1;
};

}  // namespace tvn::test
