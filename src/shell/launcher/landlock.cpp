/*
 * Confines the calling process's file-system access with Landlock, scaled to the kernel's ABI
 * version. The version decides which rights the ruleset handles. Each rule is clipped to that set
 * and, for a non-directory, to the file rights. Only after no_new_privs is set does the ruleset
 * bind the caller.
 */
#include "shell/launcher/landlock.h"

#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "common/system_error.h"
#include "common/unique_fd.h"

namespace zenlow {

namespace {

constexpr std::uint64_t kExecute = 0x1;
constexpr std::uint64_t kWriteFile = 0x2;
constexpr std::uint64_t kReadFile = 0x4;
constexpr std::uint64_t kReadDir = 0x8;
constexpr std::uint64_t kTruncate = 0x4000;
constexpr std::uint64_t kAllRights = 0x7fff;  // execute .. truncate; device ioctls stay unhandled
// The rights that apply to a file rather than a directory's entries.
constexpr std::uint64_t kFileRights = kExecute | kWriteFile | kReadFile | kTruncate;

// A path that gets rights only when it can be opened; a missing one is skipped rather than
// failing.
struct OptionalRule {
    const char* path;
    std::uint64_t rights;
};

constexpr OptionalRule kOptionalRules[] = {
    {"/mnt/workspace", kAllRights}, {"/mnt/scratch", kAllRights}, {"/tmp", kAllRights},
    {"/dev/shm", kAllRights},       {"/run", kAllRights},         {"/dev", kWriteFile | kReadFile},
};

std::string landlock_error(const std::string& what) {
    return "could not apply the Landlock filesystem rules: " + what + ": " + last_error_text();
}

// Either error means the kernel offers no usable Landlock, which the caller treats as nothing to
// restrict.
bool landlock_unsupported(int error) { return error == ENOSYS || error == EOPNOTSUPP; }

}  // namespace

// Version 3 and any later one get kAllRights; abi 2 gives 0x3fff, so kTruncate (0x4000) is neither
// handled nor granted there.
std::uint64_t landlock_handled_rights(long abi) {
    if (abi < 1) return 0;
    if (abi == 1) return 0x1fff;  // no refer, no truncate
    if (abi == 2) return 0x3fff;  // no truncate
    return kAllRights;
}

Expected<void, std::string> apply_landlock_rules() {
    // With a null attribute and this flag, the call creates nothing and returns the ABI version.
    const long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    if (abi < 0) {
        if (landlock_unsupported(errno)) return {};
        return unexpected(landlock_error("could not query the Landlock version"));
    }
    const std::uint64_t handled = landlock_handled_rights(abi);
    if (handled == 0) return {};

    landlock_ruleset_attr attributes{};
    attributes.handled_access_fs = handled;
    const UniqueFd ruleset(
        static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attributes, sizeof attributes, 0)));
    if (!ruleset) {
        if (landlock_unsupported(errno)) return {};
        return unexpected(landlock_error("could not create the ruleset"));
    }

    const auto add_rule = [&](int directory, std::uint64_t rights) {
        struct stat status {};
        // Rights narrow to the file rights only when fstat succeeds and shows a non-directory; a
        // failed fstat leaves them whole.
        if (::fstat(directory, &status) == 0 && !S_ISDIR(status.st_mode)) rights &= kFileRights;
        landlock_path_beneath_attr rule{};
        // Masking with the handled set keeps the rule inside the ruleset; for example, on ABI 2
        // the truncate bit of kAllRights is dropped.
        rule.allowed_access = rights & handled;
        rule.parent_fd = directory;
        return ::syscall(SYS_landlock_add_rule, ruleset.get(), LANDLOCK_RULE_PATH_BENEATH, &rule, 0) == 0;
    };

    {
        // Scoped so that this descriptor closes once its rule has been added.
        const UniqueFd root(::open("/", O_PATH | O_CLOEXEC));
        if (!root) return unexpected(landlock_error("could not open /"));
        if (!add_rule(root.get(), kExecute | kReadFile | kReadDir)) {
            return unexpected(landlock_error("could not add the rule for /"));
        }
    }
    for (const OptionalRule& optional : kOptionalRules) {
        const UniqueFd directory(::open(optional.path, O_PATH | O_CLOEXEC));
        if (!directory) continue;  // a host without /tmp or /run
        if (!add_rule(directory.get(), optional.rights)) {
            return unexpected(landlock_error(std::string("could not add the rule for ") + optional.path));
        }
    }

    // Landlock requires no_new_privs (or CAP_SYS_ADMIN); the command would
    // get it anyway.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        return unexpected(landlock_error("could not set no_new_privs"));
    }
    // From here the calling thread and the processes it later creates are held to the rules; a
    // failure leaves no_new_privs already set.
    if (::syscall(SYS_landlock_restrict_self, ruleset.get(), 0) != 0) {
        return unexpected(landlock_error("could not restrict the supervisor"));
    }
    return {};
}

}  // namespace zenlow
