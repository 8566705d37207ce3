/*
 * Replaces and appends to files durably, works out which user a root run acts for, and reports
 * files that user does not own. A path-form write opens the containing folder first and then works
 * from its descriptor: temporary file, sync, rename, folder sync. The caller's identity comes from
 * the sudo or pkexec variables, is checked against the account database, and is cached together
 * with any refusal. The low-level write helpers return error numbers, which the functions above
 * them turn into exceptions after cleaning up.
 */
#include "util/durable.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <vector>

#include "util/archive_file.h"
#include "util/archive_folder.h"
#include "util/errors.h"
#include "util/file_descriptor.h"
#include "util/folder_walk.h"
#include "util/invoking_user_access.h"
#include "util/log.h"
#include "util/number_text.h"
#include "util/system.h"
#include "util/text.h"

namespace tvn {
namespace {

// Shared by all threads, so two of them writing the same target get different temporary names.
std::atomic<std::uint32_t> g_tempCounter{0};

// A user or group id as sudo and pkexec write it: only digits, no sign or
// blanks, and within 32 bits short of the all-ones value that means "none".
std::optional<std::uint32_t> parseId(const char* text) {
    const std::optional<std::uint64_t> v = text == nullptr ? std::nullopt : parseDecimal(text, 0xFFFFFFFEULL);
    if (!v) return std::nullopt;
    return static_cast<std::uint32_t>(*v);
}

// The variable's value when it is set and not empty; an empty one names no one.
const char* presentVariable(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : nullptr;
}

[[noreturn]] void refuseCaller(const std::string& reason) {
    throw ToolError("cannot tell which user this root run is for (" + reason +
                    "), so it does nothing: run tolvane-cli through sudo or pkexec from your own account, or "
                    "as root with neither SUDO_UID nor PKEXEC_UID set to act as root");
}

// Escaping keeps a variable that holds line breaks or terminal codes readable in the message.
std::string quoted(const char* value) { return "\"" + escapeControlCharacters(value) + "\""; }

// The password database entry of a user id, or of a name; nullopt when there is
// none or the account service does not answer.
struct Account {
    // Owned strings, because a passwd entry points into the lookup's buffer, which is gone once
    // lookUpAccount returns.
    std::string name;
    std::string home;
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
};

// Runs one of the getpw..._r calls, doubling the buffer while the call answers ERANGE: from 16384
// bytes up to 4 MiB at most, eight doublings. Another error, a missing entry and an entry without
// a name all come back as nullopt.
template <typename Lookup>
std::optional<Account> lookUpAccount(Lookup lookup) {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    int error = 0;
    while ((error = lookup(&entry, buffer, &found)) == ERANGE && buffer.size() < (1U << 22))
        buffer.resize(buffer.size() * 2);
    if (error != 0 || found == nullptr || found->pw_name == nullptr || *found->pw_name == '\0')
        return std::nullopt;
    return Account{found->pw_name, found->pw_dir != nullptr ? found->pw_dir : "", found->pw_uid,
                   found->pw_gid};
}

std::optional<Account> accountOf(std::uint32_t uid) {
    return lookUpAccount([uid](passwd* entry, std::vector<char>& buffer, passwd** found) {
        return ::getpwuid_r(static_cast<uid_t>(uid), entry, buffer.data(), buffer.size(), found);
    });
}

std::optional<Account> accountNamed(const std::string& name) {
    return lookUpAccount([&name](passwd* entry, std::vector<char>& buffer, passwd** found) {
        return ::getpwnam_r(name.c_str(), entry, buffer.data(), buffer.size(), found);
    });
}

// The user's groups as the system lists them, the primary one included; nullopt
// when they cannot be listed.
std::optional<std::vector<gid_t>> groupsOf(const std::string& name, gid_t primary) {
    std::vector<gid_t> groups(64);
    // When the array is too small, getgrouplist puts the needed number in count. A user with 100
    // groups fails the first call, which sets count to 100, and the second call fits. Further
    // attempts cover a list that grows in between.
    for (int attempt = 0; attempt < 4; ++attempt) {
        int count = static_cast<int>(groups.size());
        if (::getgrouplist(name.c_str(), primary, groups.data(), &count) >= 0) {
            groups.resize(static_cast<std::size_t>(count));
            return groups;
        }
        // A failure that asks for no more room would only repeat itself.
        if (count <= static_cast<int>(groups.size())) break;
        groups.resize(static_cast<std::size_t>(count));
    }
    return std::nullopt;
}

// Hands errno back as a value, so the caller can close and unlink before reporting it.
int syncDescriptor(int fd) { return ::fsync(fd) == 0 ? 0 : errno; }

constexpr std::string_view kWriterTemporaryMarker = ".tolvane-tmp.";

// The command name the kernel keeps for a process (its program's name, cut to
// 15 bytes); empty when it cannot be read.
std::optional<std::string> processName(pid_t pid) {
    std::string name = readProcessFile(pid, "comm", 64);
    if (name.empty()) return {};
    // The kernel ends this text with a newline, which is not part of the name.
    if (name.back() == '\n') name.pop_back();
    return name;
}

}  // namespace

namespace detail {

// Returns the untouched default when the run acts for itself: not root, neither variable set, or a
// caller id of 0. Otherwise id, group and name must all fit one account, or refuseCaller throws.
// The result is filled in only after those checks.
InvokingUser computeInvokingUser() {
    InvokingUser user;
    if (::geteuid() != 0) return user;
    // sudo's caller first; SUDO_UID 0 is root running sudo for itself.
    std::optional<std::uint32_t> uid;
    std::optional<std::uint32_t> gid;
    const char* sudoName = nullptr;
    if (const char* sudoUid = presentVariable("SUDO_UID")) {
        uid = parseId(sudoUid);
        // A value that is set but malformed is refused instead of counting as unset, since falling
        // through could end in a run that acts as plain root.
        if (!uid) refuseCaller("SUDO_UID is " + quoted(sudoUid) + ", which is no user id");
        if (*uid != 0) {
            // parseId takes a null pointer, so a missing and a malformed SUDO_GID end in the same
            // refusal.
            gid = parseId(presentVariable("SUDO_GID"));
            if (!gid) refuseCaller("SUDO_UID is set, but SUDO_GID is missing or no group id");
            sudoName = presentVariable("SUDO_USER");
        } else {
            // Gives pkexec its turn below: with SUDO_UID 0 and PKEXEC_UID 1000, the caller is user
            // 1000.
            uid.reset();
        }
    }
    if (!uid) {
        // pkexec names the user who answered its prompt and clears the rest.
        const char* pkexecUid = presentVariable("PKEXEC_UID");
        if (pkexecUid == nullptr) return user;  // a root shell, cron or a timer acts for nobody else
        uid = parseId(pkexecUid);
        if (!uid) refuseCaller("PKEXEC_UID is " + quoted(pkexecUid) + ", which is no user id");
        if (*uid == 0) return user;
    }
    // The user id decides the account; every other variable must agree with it,
    // since sudo sets them all from that one account. A caller whose account
    // cannot be looked up is not guessed at.
    std::optional<Account> account = accountOf(*uid);
    if (!account)
        refuseCaller("user id " + std::to_string(*uid) +
                     " has no account on this computer, or the account service did not answer");
    if (sudoName != nullptr && account->name != sudoName) {
        // A second name for the same user id (an alias entry) is that user too.
        std::optional<Account> named = accountNamed(sudoName);
        if (!named || named->uid != *uid)
            refuseCaller("SUDO_USER is " + quoted(sudoName) + ", but user id " + std::to_string(*uid) +
                         " is " + escapeControlCharacters(account->name));
        // From here on the group and the home are those of the entry that sudo named.
        account = std::move(named);
    }
    // Only the sudo branch sets gid; for pkexec the account's own group is taken without a
    // comparison.
    if (gid && *gid != account->gid)
        refuseCaller("SUDO_GID is " + std::to_string(*gid) + ", but the primary group of " +
                     escapeControlCharacters(account->name) + " is " + std::to_string(account->gid));
    // Root's group opens what root's folders keep for root alone.
    if (account->gid == 0)
        refuseCaller("the primary group of " + escapeControlCharacters(account->name) +
                     " is 0, root's group, which a run for any other user never takes");
    user.name = account->name;
    user.uid = *uid;
    user.gid = account->gid;
    std::optional<std::vector<gid_t>> groups = groupsOf(user.name, static_cast<gid_t>(user.gid));
    if (!groups)
        refuseCaller("the groups of the user " + escapeControlCharacters(user.name) + " cannot be listed");
    user.groups = std::move(*groups);
    user.home = account->home;
    user.known = true;
    return user;
}

}  // namespace detail

namespace {

// The caller, computed on first use; a refusal is kept and given every time.
struct CallerSlot {
    std::mutex mutex;
    // Lets invokingUser skip the mutex. It is stored with release order after user and refusal are
    // filled, so a thread that reads true also sees both.
    std::atomic<bool> computed{false};
    InvokingUser user;
    std::string refusal;
};

CallerSlot& callerSlot() {
    static CallerSlot slot;
    return slot;
}

}  // namespace

const InvokingUser& invokingUser() {
    CallerSlot& slot = callerSlot();
    if (!slot.computed.load(std::memory_order_acquire)) {
        const std::lock_guard<std::mutex> lock(slot.mutex);
        // Tested again under the lock, since another thread may have done the work while this one
        // waited. The mutex already gives the ordering, so a relaxed load is enough.
        if (!slot.computed.load(std::memory_order_relaxed)) {
            try {
                slot.user = detail::computeInvokingUser();
                slot.refusal.clear();
            } catch (const ToolError& error) {
                // Only a ToolError is kept as a refusal. Any other exception leaves computed
                // false, and the next call tries again.
                slot.user = InvokingUser{};
                slot.refusal = error.what();
            }
            slot.computed.store(true, std::memory_order_release);
        }
    }
    if (!slot.refusal.empty()) throw ToolError(slot.refusal);
    // The reference leads into the slot, so a computation after forgetInvokingUser changes what
    // its holders see.
    return slot.user;
}

namespace detail {

void forgetInvokingUser() {
    CallerSlot& slot = callerSlot();
    const std::lock_guard<std::mutex> lock(slot.mutex);
    // Only the mark is cleared; the old user and refusal stay until the next invokingUser call
    // overwrites them.
    slot.computed.store(false, std::memory_order_release);
}

}  // namespace detail

void writeFileAtomically(const std::filesystem::path& target, const void* data, std::size_t size,
                         std::string_view label) {
    // A path such as "out/" ends in an empty filename and gives the rename nothing to aim at.
    if (target.filename().empty())
        throw ToolError("atomic file target has no filename: " + pathToUtf8(target));
    // The entry must live until the write is over, because each step of it is relative to this
    // descriptor.
    const FolderEntry entry =
        openContainingFolder(target, "creating temporary file for " + std::string(label));
    writeFileAtomicallyAt(entry.folder.get(), entry.name, data, size, label);
}

// For the target "a.json" this gives, say, "a.json.tolvane-tmp.4242.7": process id, then counter.
// parseWriterTemporary reads the same form back, so the two must change together.
std::string nextWriterTemporaryName(std::string_view target) {
    return std::string(target) + std::string(kWriterTemporaryMarker) + std::to_string(currentProcessId()) +
           "." + std::to_string(g_tempCounter++);
}

// Accepts only names that nextWriterTemporaryName can produce. "a.tolvane-tmp.42.7" gives "a" and
// 42; ".tolvane-tmp.42.7" has no target and "a.tolvane-tmp.042.7" has a leading zero, so both give
// nullopt.
std::optional<WriterTemporary> parseWriterTemporary(std::string_view name) {
    const std::size_t at = name.find(kWriterTemporaryMarker);
    if (at == std::string_view::npos || at == 0 || name.find('/') != std::string_view::npos) return {};
    const std::string_view numbers = name.substr(at + kWriterTemporaryMarker.size());
    const std::size_t dot = numbers.find('.');
    if (dot == std::string_view::npos) return {};
    const std::string_view pidText = numbers.substr(0, dot);
    const std::string_view counterText = numbers.substr(dot + 1);
    // As std::to_string writes them: no sign, no leading zero.
    const auto canonical = [](std::string_view digits) { return digits.size() == 1 || digits[0] != '0'; };
    // The limit is the largest positive 32-bit pid_t, so the later cast cannot turn negative. Zero
    // is refused below as well: kill reads zero and negative ids as process groups.
    const std::optional<std::uint64_t> pid = parseDecimal(pidText, 0x7FFFFFFF);
    const std::optional<std::uint64_t> counter = parseDecimal(counterText, 0xFFFFFFFF);
    // The order counts: canonical looks at the first digit, so it runs only once parseDecimal has
    // accepted both texts.
    if (!pid || *pid == 0 || !counter || !canonical(pidText) || !canonical(counterText)) return {};
    return WriterTemporary{name.substr(0, at), *pid};
}

bool isTemporaryOfARunningWriter(std::string_view relative) {
    const std::optional<WriterTemporary> temporary = parseWriterTemporary(relative);
    if (!temporary) return false;
    const auto pid = static_cast<pid_t>(temporary->pid);
    // Signal 0 delivers nothing and only asks whether the process exists. EPERM means that it
    // does, but belongs to someone else.
    if (::kill(pid, 0) != 0 && errno != EPERM) return false;
    // A live id names this program's writer only while that process runs this
    // program; where its name cannot be read, it is taken to.
    const std::optional<std::string> theirs = processName(pid);
    const std::optional<std::string> ours = processName(currentProcessId());
    // An id that the system has since given to a different program compares unequal here, so its
    // temporary counts as left behind.
    return !theirs || !ours || *theirs == *ours;
}

// The content is synced before the rename, so the target's name leads to the old file or to the
// complete new one. The temporary lies in the same folder because a rename cannot cross
// filesystems. The target becomes a new file, created with mode 0644 less the umask; the mode of
// the one it replaces is not carried over.
void writeFileAtomicallyAt(int folderFd, std::string_view name, const void* data, std::size_t size,
                           std::string_view label) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string temp = nextWriterTemporaryName(name);
        const int fd =
            ::openat(folderFd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0) {
            // O_EXCL refuses a name already taken, perhaps by a leftover of an earlier process
            // with this id. The counter has moved on, so the next attempt uses another name.
            if (errno == EEXIST) continue;
            throwLastSystemError("creating temporary file for " + std::string(label));
        }
        int error = writeFully(fd, data, size);
        if (error == 0) error = syncDescriptor(fd);
        // The descriptor is closed in every case, but an error from close counts only when nothing
        // failed before it: the first error is the one reported.
        if (::close(fd) != 0 && error == 0) error = errno;
        if (error != 0) {
            ::unlinkat(folderFd, temp.c_str(), 0);
            throwSystemError(static_cast<unsigned>(error),
                             "writing temporary file for " + std::string(label));
        }
        if (::renameat(folderFd, temp.c_str(), folderFd, std::string(name).c_str()) != 0) {
            // Saved at once, since the unlink may overwrite errno.
            error = errno;
            ::unlinkat(folderFd, temp.c_str(), 0);
            throwSystemError(static_cast<unsigned>(error), "committing " + std::string(label));
        }
        (void)::fsync(folderFd);
        // The new file is already in place here, so a failed folder sync is not reported as a
        // failed write.
        return;
    }
    throw ToolError("could not allocate a unique temporary file for " + std::string(label));
}

void writeFileAtomically(const std::filesystem::path& target, std::string_view bytes,
                         std::string_view label) {
    writeFileAtomically(target, bytes.data(), bytes.size(), label);
}

void renameReplace(const std::filesystem::path& source, const std::filesystem::path& target,
                   std::string_view label) {
    // Both folders are held open before anything moves; when either cannot be opened, the source
    // stays where it is.
    const FolderEntry from = openContainingFolder(source, label);
    const FolderEntry to = openContainingFolder(target, label);
    renameReplaceAt(from.folder.get(), from.name, to.folder.get(), to.name, label);
}

// Syncs the target's folder but not the file's content. A caller that needs the content on disk
// before the name changes must flush it first.
void renameReplaceAt(int fromFolderFd, std::string_view fromName, int toFolderFd, std::string_view toName,
                     std::string_view label) {
    const std::string from(fromName);
    if (::renameat(fromFolderFd, from.c_str(), toFolderFd, std::string(toName).c_str()) != 0)
        throwLastSystemError(label);
    (void)::fsync(toFolderFd);
}

// Writes the bytes as given and adds no newline, so the caller supplies it. The lock makes writers
// that use it take turns, and O_APPEND finds the end of the file at the time of the write, after
// any wait for the lock.
void appendLineLocked(const std::filesystem::path& path, std::string_view bytes, std::string_view label) {
    refuseNamedPathInRootScope(path);
    const std::string what(label);
    int fd = -1;
    try {
        // release() gives up the automatic close, so each way out below has to close fd itself.
        fd = openArchiveFile(path.parent_path(), path.filename(), O_WRONLY | O_APPEND | O_CREAT).release();
    } catch (const ToolError& error) {
        throw ToolError("opening " + what + ": " + error.what());
    }
    while (::flock(fd, LOCK_EX) != 0) {
        // The cancel handlers are installed without SA_RESTART, so a cancel signal can end this
        // wait early; it is then simply resumed.
        if (errno == EINTR) continue;
        const int error = errno;
        ::close(fd);
        throwSystemError(static_cast<unsigned>(error), "locking " + what);
    }
    int error = writeFully(fd, bytes.data(), bytes.size());
    if (error != 0) {
        ::flock(fd, LOCK_UN);
        ::close(fd);
        throwSystemError(static_cast<unsigned>(error), "appending " + what);
    }
    // Still under the lock, so the next writer starts only after this line has been flushed.
    error = syncDescriptor(fd);
    if (error != 0) {
        ::flock(fd, LOCK_UN);
        ::close(fd);
        throwSystemError(static_cast<unsigned>(error), "flushing " + what);
    }
    ::flock(fd, LOCK_UN);
    ::close(fd);
}

void flushFileToStableStorage(const std::filesystem::path& path) {
    // fsync needs no write access; a link or a FIFO planted in a user-owned archive
    // folder must neither redirect the open nor block it.
    const FileDescriptor fd = openInFolder(path, O_RDONLY | O_NONBLOCK);
    if (!fd.isOpen()) throwLastSystemError("open for flush: " + pathToUtf8(path));
    const int error = syncDescriptor(fd.get());
    if (error != 0)
        throwSystemError(static_cast<unsigned>(error), "flush to stable storage: " + pathToUtf8(path));
}

// Returns 0 or the error number. A write may take fewer bytes than asked: when 4096 of 10000 are
// taken, the loop goes on with the remaining 5904.
int writeFully(int fd, const void* data, std::size_t size) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, bytes, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        // No progress with bytes still left would loop forever, so it counts as an I/O error.
        if (n == 0) return EIO;
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
    return 0;
}

// Same contract as writeFully, but pwrite neither uses nor moves the file position, so threads can
// write separate ranges through one descriptor.
int writeFullyAt(int fd, const void* data, std::size_t size, std::uint64_t offset) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    while (size > 0) {
        const ssize_t n = ::pwrite(fd, bytes, size, static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return EIO;
        bytes += n;
        size -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
    return 0;
}

// Writes the whole blocks with direct I/O and the rest through the page cache. If the alignment
// were 4096, 10000 bytes would go out as 8192 direct and 1808 cached. direct is the caller's
// record of the descriptor's mode; once cleared here, later calls with it go through the cache
// entirely.
int writeAtAroundPageCache(int fd, bool& direct, const void* data, std::size_t size, std::uint64_t offset) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    if (direct) {
        const std::size_t whole = size - size % kDirectIoAlignment;
        const int error = writeFullyAt(fd, bytes, whole, offset);
        if (error == 0) {
            bytes += whole;
            size -= whole;
            offset += whole;
        } else if (error != EINVAL) {
            // EINVAL alone falls through, the usual answer where memory, offset or filesystem does
            // not suit direct I/O. Nothing has been advanced then, so the whole range is written
            // again below.
            return error;
        }
        // Skipped when no tail is left, which keeps direct mode for the next call. If the flag
        // cannot be cleared, direct stays true and still matches the descriptor.
        if (size > 0) direct = !setDirectIo(fd, false);
    }
    return writeFullyAt(fd, bytes, size, offset);
}

bool setDirectIo(int fd, bool on) {
    // F_SETFL replaces the status flags as a set, so the current ones are read first and only
    // O_DIRECT changes. The flag belongs to the open file description and so also affects
    // duplicates of fd.
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, on ? flags | O_DIRECT : flags & ~O_DIRECT) == 0;
}

// Counts the entries at and under path that belong to someone else and logs one warning; it
// changes nothing and lets no exception out.
void checkOwnedByInvokingUser(const std::filesystem::path& path) {
    try {
        const InvokingUser& user = invokingUser();
        if (!user.known || !invokingUserFileIdentityAdopted()) return;
        // Looked at from the descriptor of the folder that holds the entry,
        // never through a link: the user may swap a folder of the tree for a
        // link meanwhile. Inside a bound archive folder its descriptor is the way in.
        const std::filesystem::path target = path.filename().empty() ? path.parent_path() : path;
        const ArchiveFolder* bound = boundArchiveFolder();
        const std::optional<std::filesystem::path> inside =
            bound != nullptr ? bound->relativeOf(target) : std::nullopt;
        FileDescriptor parentFd;
        // target has already lost a trailing slash, so "out/run/" gives "run" here.
        std::filesystem::path name = target.filename();
        if (inside && *inside == ".") {
            parentFd.reset(::openat(bound->fd(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
            name = ".";
        } else if (inside) {
            FolderEntry entry = openContainingFolder(target, "checking the owner");
            parentFd = std::move(entry.folder);
            name = entry.name;
        } else {
            // A bare name is looked up in the current directory. O_PATH is enough, since the
            // descriptor only serves as a starting point for the calls below, and it needs no read
            // permission on the folder.
            const std::filesystem::path parent = target.has_parent_path() ? target.parent_path() : ".";
            parentFd.reset(::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        }
        if (!parentFd.isOpen() || name.empty()) return;
        // "." names the bound folder itself, reached through its descriptor.
        const int topFolder = name == "." ? bound->fd() : parentFd.get();
        struct stat top {};
        // Judges a link by its own owner, not by that of the file it leads to.
        if (::fstatat(topFolder, name.c_str(), &top, AT_SYMLINK_NOFOLLOW) != 0) return;
        std::uint64_t others = 0;
        std::string first;
        const auto look = [&](const std::string& shown, const struct stat& status) {
            // The count is zero only at the first foreign entry, so first keeps that one's name:
            // after three such entries, others is 3 and first still names the earliest.
            if (status.st_uid != user.uid && others++ == 0) first = shown;
        };
        look(pathToUtf8(path), top);
        if (S_ISDIR(top.st_mode)) {
            // The entry may have become a link since the fstatat; O_NOFOLLOW then makes the open
            // fail, and only the top entry has been counted.
            const FileDescriptor folder(
                ::openat(topFolder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (folder.isOpen())
                walkFolderTree(
                    folder.get(),
                    [&](const FolderWalkEntry& entry) {
                        look(pathToUtf8(path / std::string(entry.relative)), entry.status);
                    },
                    [](std::string_view, int) {});
        }
        if (others > 0) {
            const std::string who = user.name.empty() ? "uid " + std::to_string(user.uid) : user.name;
            logWarn(std::to_string(others) + " item(s) under " + pathToUtf8(path) + " do not belong to " +
                    who + " (first: " + first + "); they are left as they are");
        }
    } catch (...) {
        // A look only; the warning above is its only report.
    }
}

// Outside root, an absolute XDG_CONFIG_HOME decides. Otherwise a home directory is chosen and
// ".config/tolvane" added to it. A kept refusal of the caller is thrown from here too, before any
// folder is picked.
std::filesystem::path perUserDataDirectory() {
    const InvokingUser& user = invokingUser();
    if (::geteuid() != 0) {
        // A relative value is passed over, and the home directory decides instead.
        if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && *xdg == '/')
            return std::filesystem::path(xdg) / "tolvane";
    }
    std::string home;
    if (user.known && !user.home.empty()) {
        // The account database gives this home, because in a root run for another user HOME may
        // name root's.
        home = user.home;
    } else if (const char* env = std::getenv("HOME"); env != nullptr && *env != '\0' && !user.known) {
        home = env;
    } else if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir && *pw->pw_dir) {
        home = pw->pw_dir;
    }
    // An empty result means no home was found. Callers must test for it, since a name appended to
    // an empty path would be relative to the current directory.
    if (home.empty()) return {};
    return std::filesystem::path(home) / ".config" / "tolvane";
}

}  // namespace tvn
