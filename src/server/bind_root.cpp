/*
 * Checks a bind request and opens the workspace root. check_and_open_root needs an absolute path
 * that is not a link, is a directory, and is not "/" once canonical. It refuses roots that meet a
 * pseudo-filesystem or a protected path, judged by path and by device-and-inode identity over the
 * ancestors of both paths. It then opens the root, compares that descriptor's identity with the
 * one the request expects, and builds the shell setup from the optional policy. The first refusal
 * is returned; a policy that decodes but fails validation still binds.
 */
#include "server/bind_root.h"

#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "common/canonical_path.h"
#include "common/path_components.h"
#include "common/system_error.h"
#include "shell/exec/policy.h"
#include "shell/exec/policy_decode.h"

namespace zenlow {
namespace {

constexpr const char* kPseudoFilesystems[] = {"/proc", "/sys", "/dev", "/run"};

ResponseError invalid_path(std::string message) { return make_error(ErrorCode::InvalidPath, std::move(message)); }

// The status of the path itself, a final link not followed; the failure is
// the system's error text.
MessageResult<struct stat> link_status(const std::string& path) {
    // A NUL byte would cut the C string handed to lstat, so such a path is refused first.
    if (holds_nul(path)) return unexpected(std::string(kNulInFileName));
    struct stat st;
    // lstat does not follow a final link, so a root that is a symbolic link shows up as a link
    // rather than as its target.
    if (::lstat(path.c_str(), &st) != 0) return unexpected(last_error_text());
    return st;
}

// The path and each of its ancestors up to "/", by components.
std::vector<std::string> self_and_ancestors(const std::string& path) {
    const auto components = path_components(path);
    std::vector<std::string> paths;
    // Counts down from all components to none, e.g. "/a/b" gives components a and b and yields
    // "/a/b", "/a", then "/" from the empty string.
    for (std::size_t count = components.size() + 1; count-- > 0;) {
        std::string ancestor;
        for (std::size_t i = 0; i < count; ++i) {
            ancestor.push_back('/');
            ancestor.append(components[i]);
        }
        paths.push_back(ancestor.empty() ? "/" : ancestor);
    }
    return paths;
}

// The identities found for the path and its ancestors; paths without one
// take no part.
std::vector<RootIdentity> lineage_identities(const std::string& path) {
    std::vector<RootIdentity> identities;
    for (const auto& ancestor : self_and_ancestors(path)) {
        // read_path_identity gives nothing on any failure, so missing or unopenable ancestors are
        // skipped silently.
        if (auto identity = read_path_identity(ancestor)) identities.push_back(*identity);
    }
    return identities;
}

bool contains(const std::vector<RootIdentity>& identities, const std::optional<RootIdentity>& identity) {
    // An absent identity never counts as contained.
    return identity && std::find(identities.begin(), identities.end(), *identity) != identities.end();
}

// The same directory reached through another path (a bind mount, a link
// in a parent) counts as overlapping, so identities are compared as well.
bool overlaps_protected_path(const std::string& root, const std::optional<RootIdentity>& root_identity,
                             const std::vector<RootIdentity>& root_lineage, const std::string& protected_path) {
    const std::string q = canonicalize_or_keep(protected_path);
    // Covers the root equal to, or inside, the protected path, and the reverse.
    if (paths_equal(root, q) || path_inside(root, q) || path_inside(q, root)) return true;
    // Q itself may have no identity (a file, a missing path) while an
    // ancestor has; comparing with the whole lineage refuses more, never less.
    if (root_identity && contains(lineage_identities(q), root_identity)) return true;
    // Catches the protected path resolving to the root or to one of the root's ancestors by
    // identity.
    return contains(root_lineage, read_path_identity(q));
}

ErrorResult<ShellSetup> shell_setup_for(const std::optional<std::string>& raw, const std::string& root) {
    // No "shell" value at all binds with the shell not configured; only a value that fails to
    // decode refuses the bind.
    if (!raw) return ShellSetup(ShellNotConfigured{});
    auto policy = decode_shell_policy(*raw);
    if (!policy) {
        return unexpected(make_error(ErrorCode::InvalidArguments,
                                     join_error_context(std::move(policy.error()), kInvalidShellPolicy)));
    }
    auto validated = validate_shell_policy(root, *policy);
    if (!validated) return ShellSetup(ShellUnavailable{std::move(validated.error())});
    return ShellSetup(ShellReady{std::make_shared<const ValidatedShellPolicy>(std::move(*validated))});
}

}  // namespace

std::optional<RootIdentity> read_path_identity(const std::string& path) {
    auto opened = open_workspace_root(path);
    if (!opened) return std::nullopt;
    auto identity = inspect_root_identity(opened->get());
    if (!identity) return std::nullopt;
    return *identity;
}

std::string canonicalize_or_keep(const std::string& path) {
    auto canonical = canonical_path(path);
    return canonical ? std::move(*canonical) : path;
}

ErrorResult<RootBinding> check_and_open_root(const BindRootRequest& request) {
    // Checked on the raw request before any system call; an empty root fails here too.
    if (request.root.empty() || request.root.front() != '/') {
        return unexpected(invalid_path(kRootMustBeAbsoluteForBind));
    }
    auto st = link_status(request.root);
    if (!st) return unexpected(invalid_path(join_error_context(std::move(st.error()), kCouldNotInspectRoot)));
    if (S_ISLNK(st->st_mode)) return unexpected(invalid_path(kRootIsLink));
    if (!S_ISDIR(st->st_mode)) return unexpected(invalid_path(kRootNotDirectory));
    auto canonical = canonical_path(request.root);
    if (!canonical) {
        return unexpected(invalid_path(join_error_context(std::move(canonical.error()), kCouldNotCanonicalizeRoot)));
    }
    const std::string& root = *canonical;
    // A canonical path with no components is "/" itself.
    if (path_components(root).empty()) return unexpected(invalid_path(kFilesystemRootProtected));

    // The identities of the root and its ancestors serve every comparison.
    const std::vector<RootIdentity> root_lineage = lineage_identities(root);
    const std::optional<RootIdentity> root_identity = read_path_identity(root);

    for (const char* pseudo : kPseudoFilesystems) {
        const std::string q = canonicalize_or_keep(pseudo);
        // For pseudo-filesystems only one direction of path_inside is tested, and the root's
        // identity is not looked up in the pseudo path's lineage.
        if (paths_equal(root, q) || path_inside(root, q) || contains(root_lineage, read_path_identity(q))) {
            return unexpected(invalid_path(kPseudoFilesystemProtected));
        }
    }
    for (const auto& entry : request.protected_paths) {
        // Each entry must be absolute; the first bad or overlapping entry ends the loop with its
        // refusal.
        if (entry.empty() || entry.front() != '/') return unexpected(invalid_path(kProtectedPathsMustBeAbsolute));
        if (overlaps_protected_path(root, root_identity, root_lineage, entry)) {
            return unexpected(invalid_path(kOverlapsProtectedData));
        }
    }

    // The root is opened again after the path checks. The identity read from this descriptor, not
    // from the path, is what gets compared and bound.
    auto opened = open_workspace_root(root);
    if (!opened) return unexpected(invalid_path(std::move(opened.error())));
    auto identity = inspect_root_identity(opened->get());
    if (!identity) return unexpected(invalid_path(std::move(identity.error())));
    // Device and inode are compared as decimal strings, because the request carries them as text.
    if (std::to_string(identity->device) != request.expected_identity.device ||
        std::to_string(identity->inode) != request.expected_identity.file) {
        return unexpected(invalid_path(kRootChanged));
    }

    auto shell = shell_setup_for(request.shell, root);
    if (!shell) return unexpected(std::move(shell.error()));
    // The binding takes ownership of the open descriptor, so the directory stays open as long as
    // the binding lives.
    return RootBinding{root, std::move(*shell), std::move(*opened)};
}

}  // namespace zenlow
