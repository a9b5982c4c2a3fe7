#include "snapshot/overlay_scan.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/json_escape.h"
#include "common/response_error.h"
#include "common/system_error.h"
#include "common/utf8.h"
#include "snapshot/manifest_json.h"
#include "snapshot/scan_spec.h"
#include "snapshot/snapshot_backend.h"
#include "snapshot/tree_walk.h"
#include "sys/mounts.h"

namespace zenlow {
namespace {

// All of standard input; a closed one reads as empty.
Expected<std::string, int> read_standard_input() {
    std::string text;
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && errno == EBADF) return text;
        if (got < 0) return unexpected(errno);
        if (got == 0) return text;
        text.append(buffer, static_cast<std::size_t>(got));
    }
}

// 0 or the error number; partial writes continue.
int write_fully(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote < 0) return errno;
        if (wrote == 0) return EIO;
        bytes.remove_prefix(static_cast<std::size_t>(wrote));
    }
    return 0;
}

// This process is fresh: a pooled walk would start the pool's threads for
// this one walk, which costs more than a small tree takes on one thread. So
// the walk runs alone within these bounds first, and only a tree past them is
// walked again on the pool; both walks give the same manifest or error.
constexpr std::uint64_t kLoneWalkMaxEntries = 512;
constexpr std::uint64_t kLoneWalkMaxBytes = 1048576;

ErrorResult<Manifest> walk_view(int view_fd, std::size_t helpers, std::uint64_t max_entries,
                                std::uint64_t max_bytes, LeftNames* left) {
    const WalkOptions options{never_cancelled(), true, helpers};
    if (left == nullptr) return walk_manifest(view_fd, options, max_entries, max_bytes, never_cancelled());
    return walk_manifest_leaving(view_fd, options, max_entries, max_bytes, never_cancelled(), *left);
}

ErrorResult<Manifest> walk_merged_view(int view_fd, LeftNames* left) {
    auto alone = walk_view(view_fd, 0, kLoneWalkMaxEntries, kLoneWalkMaxBytes, left);
    if (alone || alone.error().code != ErrorCode::LimitExceeded) return alone;
    return walk_view(view_fd, kAllPoolHelpers, kScanMaxEntries, kScanMaxBytes, left);
}

// The names of the merged view that the upper layer does not hold: the
// lower layer's, which the walk leaves to the server. Without redirects
// (never followed here) such a name shows the lower entry of the same path.
// A name not valid UTF-8 is never left, so that every path left can be told.
LeftNames names_missing_from(int upper_fd) {
    return LeftNames{[upper_fd](const std::string& path) {
                         struct stat status;
                         return is_valid_utf8(path) &&
                                ::fstatat(upper_fd, path.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 &&
                                errno == ENOENT;
                     },
                     {}};
}

std::string write_upper_entries_scan(const Manifest& manifest, const std::vector<std::string>& lower_paths) {
    std::string out = write_manifest_json(manifest);
    out += "\n[";
    for (std::size_t index = 0; index < lower_paths.size(); ++index) {
        if (index > 0) out.push_back(',');
        append_json_string(out, lower_paths[index]);
    }
    out.push_back(']');
    return out;
}

[[noreturn]] void fail_scan(const std::string& message) {
    (void)write_fully(STDERR_FILENO, message + "\n");
    ::_exit(1);
}

}  // namespace

Expected<std::string, std::string> scan_overlay(std::string_view spec_text) {
    auto spec = parse_scan_spec(spec_text);
    if (!spec) return unexpected("invalid scan spec: " + spec.error().text());
    if (auto made = make_mounts_private(); !made) return unexpected(std::move(made).error());
    const std::string options = overlay_mount_options(spec->lower, spec->upper, spec->work);
    if (auto mounted = mount_filesystem("overlay", spec->mount_point, "overlay",
                                        MS_RDONLY | MS_NOSUID | MS_NODEV, options);
        !mounted) {
        return unexpected(std::move(mounted).error());
    }
    auto view = open_path_directory(spec->mount_point);
    if (!view) return unexpected("could not open the merged view: " + io_error_text(view.error()));
    std::optional<LeftNames> left;
    UniqueFd upper;
    if (spec->upper_entries_only.value_or(false)) {
        auto opened = open_path_directory(spec->upper);
        if (!opened) return unexpected("could not open the upper layer: " + io_error_text(opened.error()));
        upper = std::move(*opened);
        left = names_missing_from(upper.get());
    }
    // A pooled walk's threads start here: in the program the exec made,
    // after the mount, inheriting its namespaces.
    auto manifest = walk_merged_view(view->get(), left ? &*left : nullptr);
    if (!manifest) {
        ResponseError error = std::move(manifest).error();
        return unexpected(join_error_context(std::move(error.message), error_code_name(error.code)));
    }
    if (left) return write_upper_entries_scan(*manifest, left->paths);
    return write_manifest_json(*manifest);
}

Expected<UpperEntriesScan, std::string> read_upper_entries_scan(std::string_view text) {
    const std::size_t newline = text.find('\n');
    if (newline == std::string_view::npos) return unexpected(std::string("no list of lower paths"));
    auto manifest = read_manifest(text.substr(0, newline));
    if (!manifest) return unexpected(std::move(manifest).error());
    JsonReader reader(text.substr(newline + 1));
    auto paths = reader.read_list([](JsonReader& element) { return element.read_string(); });
    if (!paths) return unexpected(paths.error().text());
    if (auto finished = reader.finish(); !finished) return unexpected(finished.error().text());
    return UpperEntriesScan{std::move(*manifest), std::move(*paths)};
}

void run_overlay_scan() {
    auto input = read_standard_input();
    if (!input) fail_scan("could not read the scan spec: " + io_error_text(input.error()));
    auto manifest = scan_overlay(*input);
    if (!manifest) fail_scan(manifest.error());
    if (int failed = write_fully(STDOUT_FILENO, *manifest))
        fail_scan("could not write the manifest: " + io_error_text(failed));
    ::_exit(0);
}

}  // namespace zenlow
