#include "util/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

#include "util/durable.h"
#include "util/errors.h"
#include "util/system.h"
#include "util/text.h"

namespace tvn {
namespace {

constexpr int kCreateFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY;

std::atomic<std::uint32_t> g_outputCounter{0};

std::filesystem::path parentOf(const std::filesystem::path& path) {
    return path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
}

void syncFolder(const std::filesystem::path& folder) {
    const FileDescriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.isOpen()) (void)::fsync(fd.get());
}

[[noreturn]] void refuseExisting(const std::filesystem::path& path, std::string_view replaceOption) {
    struct stat st {};
    const std::string shown = pathToUtf8(path);
    const std::string option(replaceOption);
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
        throw ToolError("refusing to write " + shown +
                        ": a symbolic link is in its place (remove it, or pass " + option +
                        " to replace the link itself)");
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        throw ToolError("refusing to write " + shown + ": it is a folder");
    throw ToolError("refusing to write " + shown + ": it already exists (pass " + option + " to replace it)");
}

}  // namespace

OutputFile::OutputFile(const std::filesystem::path& path, ExistingOutput existing,
                       std::string_view replaceOption, unsigned mode)
    : path_(path) {
    if (path.filename().empty() || path.filename() == "." || path.filename() == "..")
        throw ToolError("refusing to write " + pathToUtf8(path) + ": it does not name a file");
    if (existing == ExistingOutput::refuse) {
        written_ = path;
        fd_.reset(::open(path.c_str(), kCreateFlags, static_cast<mode_t>(mode)));
        if (!fd_.isOpen()) {
            if (errno == EEXIST) refuseExisting(path, replaceOption);
            throwLastSystemError("cannot create " + pathToUtf8(path));
        }
    } else {
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            throw ToolError("refusing to write " + pathToUtf8(path) + ": it is a folder");
        const std::string base =
            "." + path.filename().native() + ".tolvane-tmp." + std::to_string(currentProcessId()) + ".";
        for (int attempt = 0; attempt < 100 && !fd_.isOpen(); ++attempt) {
            written_ = parentOf(path) / (base + std::to_string(g_outputCounter++));
            fd_.reset(::open(written_.c_str(), kCreateFlags, static_cast<mode_t>(mode)));
            if (!fd_.isOpen() && errno != EEXIST)
                throwLastSystemError("cannot create a temporary file beside " + pathToUtf8(path));
        }
        if (!fd_.isOpen())
            throw ToolError("could not allocate a unique temporary file beside " + pathToUtf8(path));
    }
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0) {
        const int error = errno;
        discard();
        throwSystemError(static_cast<unsigned>(error), "cannot inspect " + pathToUtf8(written_));
    }
    device_ = st.st_dev;
    inode_ = st.st_ino;
}

OutputFile::~OutputFile() {
    if (!committed_) discard();
}

void OutputFile::commit() {
    if (committed_) return;
    try {
        if (::fsync(fd_.get()) != 0) throwLastSystemError("cannot flush " + pathToUtf8(path_));
        const InvokingUser& user = invokingUser();
        if (user.known) (void)::fchown(fd_.get(), user.uid, user.gid);
        if (!fd_.close()) throwLastSystemError("cannot write " + pathToUtf8(path_));
        if (written_ != path_ && ::rename(written_.c_str(), path_.c_str()) != 0)
            throwLastSystemError("cannot put " + pathToUtf8(path_) + " in place");
    } catch (...) {
        discard();
        throw;
    }
    committed_ = true;
    syncFolder(parentOf(path_));
}

void OutputFile::discard() noexcept {
    fd_.reset();
    struct stat st {};
    // Only the file this object made: a user may have put something else there since.
    if (!written_.empty() && ::lstat(written_.c_str(), &st) == 0 && st.st_dev == device_ &&
        st.st_ino == inode_)
        ::unlink(written_.c_str());
}

}  // namespace tvn
