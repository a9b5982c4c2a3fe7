/*
 * Carries an overlay snapshot through three calls in order. prepare copies the workspace into a
 * base directory that serves as the lower layer, then makes empty snapshot, upper and work
 * directories. freeze lists the upper layer's unsupported entries and renames the live run
 * directory to its frozen place. collect_changes builds the current manifest through a scan child,
 * whose spec names base, upper, work and mount directories, and diffs it against the base. When
 * prepare could read the lower layer back, the child lists only upper entries and the rest come
 * from that layer; otherwise it scans the whole merged view.
 */
#include "snapshot/overlay_backend.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "common/path_components.h"
#include "common/system_error.h"
#include "common/utf8.h"
#include "snapshot/lower_layer.h"
#include "snapshot/manifest_json.h"
#include "snapshot/overlay_scan.h"
#include "snapshot/scan_child.h"
#include "snapshot/scan_spec.h"
#include "snapshot/snapshot_dirs.h"
#include "snapshot/tree_walk.h"
#include "sys/force_remove_tree.h"

namespace zenlow {
namespace {

ResponseError internal(std::string message) { return make_error(ErrorCode::Internal, std::move(message)); }

// The path without its last component; nothing for a path without a parent.
std::optional<std::string> parent_path(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    // Trailing slashes go first, a lone "/" kept: "/a/b/" gives "/a" and "/a" gives "/", while "a"
    // and "/" give nothing.
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string_view::npos || path == "/") return std::nullopt;
    return std::string(slash == 0 ? "/" : path.substr(0, slash));
}

// Whether the entry at `path` beneath `upper_fd` is an overlay whiteout: a
// character device numbered 0:0. Links are not followed on the way.
bool is_whiteout(int upper_fd, const std::string& path) {
    open_how how{};
    how.flags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
    // RESOLVE_BENEATH and RESOLVE_NO_SYMLINKS keep the lookup inside upper_fd and away from any
    // link; O_PATH is enough for fstat.
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
    const long fd = ::syscall(SYS_openat2, upper_fd, path.c_str(), &how, sizeof how);
    // A path that cannot be opened counts as no whiteout, so the entry stays reported.
    if (fd < 0) return false;
    struct stat status;
    const bool whiteout = ::fstat(static_cast<int>(fd), &status) == 0 && S_ISCHR(status.st_mode) &&
                          status.st_rdev == makedev(0, 0);
    ::close(static_cast<int>(fd));
    return whiteout;
}

// What is left after a failed step of prepare: only what prepare made.
void remove_made(bool made, const std::string& path) {
    // Removal errors are ignored, and only what this call made is touched.
    if (made) (void)force_remove_tree(path);
}

// Fresh scan directories: what an earlier scan of this run left is removed
// first; overlay makes work/work with mode 000, which only the forced removal
// takes away unprivileged.
ErrorResult<void> make_scan_dirs(const std::string& work, const std::string& mount_point) {
    (void)force_remove_tree(work);
    (void)force_remove_tree(mount_point);
    // If an old directory could not be removed, mkdir fails on it and that error is returned.
    if (auto made = create_private_dir(work); !made) return made;
    return create_private_dir(mount_point);
}

// The child's error output as one trimmed line of text.
std::string trimmed_lossy(const std::string& bytes) {
    std::string text = utf8_lossy(bytes);
    const char* space = " \t\n\r\f\v";
    const std::size_t start = text.find_first_not_of(space);
    // Empty or all-whitespace output gives an empty line.
    if (start == std::string::npos) return "";
    return text.substr(start, text.find_last_not_of(space) - start + 1);
}

}  // namespace

bool usable_as_overlay_layer(std::string_view path) {
    for (const char c : path) {
        const auto byte = static_cast<unsigned char>(c);
        // Refuses comma, colon and backslash, which overlay mount options use as separators and
        // escape, plus DEL and every byte below 0x20.
        if (byte == ',' || byte == ':' || byte == '\\' || byte == 0x7f || byte < 0x20) return false;
    }
    return true;
}

ErrorResult<void> create_private_dir(const std::string& path) {
    // Mode 0700 before the umask; an existing path fails.
    if (::mkdir(path.c_str(), 0700) != 0) {
        return unexpected(internal("could not create " + utf8_lossy(path) + ": " + last_error_text()));
    }
    return {};
}

ErrorResult<PreparedSnapshot> OverlaySnapshotBackend::prepare(int root_fd, const std::string& snapshot_dir,
                                                              const WalkLimits& limits,
                                                              const CancelPredicate& cancel) const {
    // The run directory holds snapshot_dir and the base copy side by side.
    const auto run_dir = parent_path(snapshot_dir);
    if (!run_dir) return unexpected(internal("snapshot directory has no parent"));
    const std::string base = join_path(*run_dir, "base");
    if (!usable_as_overlay_layer(base)) return unexpected(internal(kUnusableOverlayLayerPath));

    // base must not exist yet. Until the snapshot directories exist, a failure removes only base.
    if (::mkdir(base.c_str(), 0700) != 0) {
        return unexpected(internal("could not create snapshot directory: " + last_error_text()));
    }
    PreparedSnapshot prepared;
    Manifest& manifest = prepared.base;
    {
        auto base_fd = open_path_directory(base);
        if (!base_fd) {
            remove_made(true, base);
            return unexpected(
                internal("could not open snapshot directory: " + io_error_text(base_fd.error())));
        }
        const CopyOptions options{&copier_, cancel, true};
        // Fills prepared.base with the copy's manifest under the given limits; on failure the
        // partial copy is removed.
        auto copied = copy_workspace_tree(root_fd, base_fd->get(), "", 0, options, limits.max_entries,
                                          limits.max_bytes, cancel, manifest);
        if (!copied) {
            remove_made(true, base);
            return unexpected(std::move(copied).error());
        }
        // An empty result is no error: collect_changes then scans the whole merged view. base_fd
        // closes when this scope ends.
        prepared.lower = read_lower_layer(base_fd->get(), manifest);
    }
    bool made_snapshot = false;
    // snapshot_dir comes first because upper and work are made inside it.
    for (const std::string& dir :
         {snapshot_dir, join_path(snapshot_dir, "upper"), join_path(snapshot_dir, "work")}) {
        auto created = create_private_dir(dir);
        if (!created) {
            remove_made(true, base);
            remove_made(made_snapshot, snapshot_dir);
            return unexpected(std::move(created).error());
        }
        // From here a failure also removes snapshot_dir, with whatever was made inside it.
        made_snapshot = true;
    }
    return prepared;
}

ErrorResult<FrozenSnapshot> OverlaySnapshotBackend::freeze(const std::string& state_dir,
                                                           const std::string& run_id,
                                                           const WalkLimits& limits) const {
    std::vector<UnsupportedPath> unsupported;
    {
        auto upper = open_path_directory(join_path(live_snapshot_dir(state_dir, run_id), "upper"));
        if (!upper)
            return unexpected(internal("could not open the upper layer: " + io_error_text(upper.error())));
        // Only lists the upper layer, without hashing, to find its unsupported entries under the
        // caller's limits.
        auto listed = walk_manifest(upper->get(), WalkOptions{never_cancelled(), false}, limits.max_entries,
                                    limits.max_bytes, never_cancelled());
        if (!listed) return unexpected(std::move(listed).error());
        for (const UnsupportedPath& entry : unsupported_paths(*listed)) {
            // A whiteout is a file the command deleted: the scan sees it gone.
            if (entry.reason == UnsupportedReason::Device && is_whiteout(upper->get(), entry.path)) continue;
            unsupported.push_back(entry);
        }
    }

    const std::string live_run = run_dir(state_dir, "live", run_id);
    const std::string frozen_run = frozen_dir(state_dir, run_id);
    // The whole run directory moves, so collect_changes finds base two directories above the
    // frozen upper layer.
    if (::rename(live_run.c_str(), frozen_run.c_str()) != 0) {
        return unexpected(internal("could not freeze the working copy: " + last_error_text()));
    }
    std::string tree = join_path(join_path(frozen_run, "snapshot"), "upper");
    auto tree_fd = open_path_directory(tree);
    if (!tree_fd) {
        return unexpected(
            internal("could not open the frozen upper layer: " + io_error_text(tree_fd.error())));
    }
    FrozenSnapshot snapshot;
    snapshot.run_id = run_id;
    snapshot.tree = std::move(tree);
    snapshot.tree_fd = std::move(*tree_fd);
    snapshot.unsupported = std::move(unsupported);
    return snapshot;
}

ErrorResult<Changeset> OverlaySnapshotBackend::collect_changes(
    const FrozenSnapshot& frozen, const PreparedSnapshot& prepared,
    const std::vector<UnsupportedPath>& unsupported, const ChangesetLimits& limits) const {
    // tree is <run>/snapshot/upper, so the run directory is two parents up; a shorter path is
    // refused.
    const auto snapshot_dir = parent_path(frozen.tree);
    const auto run_dir = snapshot_dir ? parent_path(*snapshot_dir) : std::nullopt;
    if (!run_dir) return unexpected(internal("frozen layout is malformed"));
    const std::string work = join_path(*run_dir, "scanwork");
    const std::string mount_point = join_path(*run_dir, "scanmount");
    const ScanSpec spec{
        join_path(*run_dir, "base"), frozen.tree, work, mount_point, ::getuid(), ::getgid(), std::nullopt};

    std::optional<Manifest> current;
    // The fast path runs only when prepare read the lower layer back.
    if (prepared.lower) {
        if (auto made = make_scan_dirs(work, mount_point); !made) return unexpected(std::move(made).error());
        current = scan_upper_entries(executable_, spec, prepared.base, *prepared.lower);
    }
    // Any failure of the fast path falls back to the whole view. The scan directories are made
    // afresh, since the first attempt may have left contents in them.
    if (!current) {
        if (auto made = make_scan_dirs(work, mount_point); !made) return unexpected(std::move(made).error());
        auto whole = scan_whole_merged_view(executable_, spec);
        if (!whole) return unexpected(std::move(whole).error());
        current = std::move(*whole);
    }
    (void)force_remove_tree(work);
    (void)force_remove_tree(mount_point);
    // The scan directories are removed whatever the outcome, and the diff is taken against
    // prepare's base manifest.
    return diff_manifests(prepared.base, *current, unsupported, limits);
}

ErrorResult<Manifest> scan_whole_merged_view(const std::string& executable, const ScanSpec& spec) {
    auto spec_text = write_scan_spec(spec);
    if (!spec_text) return unexpected(internal(std::move(spec_text).error()));
    auto scanned = run_scan_child(executable, spec.uid, spec.gid, *spec_text);
    if (!scanned) return unexpected(std::move(scanned).error());
    // A child killed by a signal fails here too, since WIFEXITED is false.
    if (!WIFEXITED(scanned->status) || WEXITSTATUS(scanned->status) != 0) {
        return unexpected(internal("the changeset reader failed: " + trimmed_lossy(scanned->err)));
    }
    // The child's standard output is the manifest JSON that read_manifest parses.
    auto read = read_manifest(scanned->out);
    if (!read) return unexpected(malformed_manifest_error(read.error()));
    return std::move(*read);
}

std::optional<Manifest> scan_upper_entries(const std::string& executable, const ScanSpec& spec,
                                           const Manifest& base, const LowerLayer& lower) {
    // A copy, so the caller's spec stays usable for the whole-view fallback.
    ScanSpec upper_only = spec;
    upper_only.upper_entries_only = true;
    auto spec_text = write_scan_spec(upper_only);
    if (!spec_text) return std::nullopt;
    auto scanned = run_scan_child(executable, spec.uid, spec.gid, *spec_text);
    // Every failure yields nothing rather than an error, so the caller can retry with the whole
    // view.
    if (!scanned || !WIFEXITED(scanned->status) || WEXITSTATUS(scanned->status) != 0) return std::nullopt;
    auto read = read_upper_entries_scan(scanned->out);
    if (!read) return std::nullopt;
    // The scan's own limit constants apply here, not the caller's limits.
    return merge_lower_entries(std::move(*read), base, lower, kScanMaxEntries, kScanMaxBytes);
}

std::optional<Manifest> merge_lower_entries(UpperEntriesScan scan, const Manifest& base,
                                            const LowerLayer& lower, std::uint64_t max_entries,
                                            std::uint64_t max_bytes) {
    Manifest merged = std::move(scan.manifest);
    if (!add_lower_entries(base, lower, scan.lower_paths, merged)) return std::nullopt;
    // Below both limits with room for one more name, the whole walk passes
    // them in any order; at or past them, only the whole walk tells where.
    if (merged.entries.size() >= max_entries || merged.bytes > max_bytes) return std::nullopt;
    // Example: with 250000 entries allowed, 249999 pass and 250000 do not; bytes of exactly 4 GiB
    // still pass.
    return merged;
}

}  // namespace zenlow
