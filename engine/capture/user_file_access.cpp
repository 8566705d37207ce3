#include "capture/user_file_access.h"

#include <grp.h>
#include <unistd.h>

#include "sources/container_image.h"
#include "util/durable.h"
#include "util/elevation.h"
#include "util/errors.h"
#include "util/log.h"
#include "util/system.h"

namespace tvn {

bool leaveRootForContainerImport(const std::filesystem::path& image) {
    const InvokingUser& user = invokingUser();
    if (!isRunningElevated() || !user.known || user.uid == 0) return false;
    bool container = false;
    {
        const InvokingUserFileAccess asUser;
        container = looksLikeContainerImage(image);
    }
    if (!container) return false;
    // The C library applies these to every thread of the process; real, effective
    // and saved ids all change, so root cannot be taken back.
    const std::vector<gid_t>& groups = user.groups;
    if (::setgroups(groups.size(), groups.data()) != 0 || ::setresgid(user.gid, user.gid, user.gid) != 0 ||
        ::setresuid(user.uid, user.uid, user.uid) != 0)
        throwLastSystemError("run the container import as the invoking user");
    if (::geteuid() == 0 || ::getuid() == 0) throw ToolError("could not leave root for the container import");
    logInfo("Container image: reading it as " + (user.name.empty() ? std::to_string(user.uid) : user.name) +
            ", not as root");
    return true;
}

}  // namespace tvn
