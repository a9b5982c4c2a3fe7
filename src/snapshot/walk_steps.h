#pragma once

// The steps that the manifest walk and the tree copy share: listing, the
// examination of each name up to its classification and the limit checks, and
// the opening of files, directories and links without following links.

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/cancel.h"
#include "common/response_error.h"
#include "common/unique_fd.h"
#include "snapshot/manifest.h"

namespace zenlow {

// Names a walk leaves to its caller: `leave` is asked with each name's path
// before the name is examined (from any thread of the walk); a name it
// answers yes for is neither examined, counted nor recorded, and its path goes
// to `paths` in walk order instead.
struct LeftNames {
    std::function<bool(const std::string& path)> leave;
    std::vector<std::string> paths;
};

struct WalkBudget {
    std::uint64_t max_entries = 0;
    std::uint64_t max_bytes = 0;
    const CancelPredicate* entry_cancel = nullptr;
    LeftNames* left = nullptr;  // none: every name is walked
};

// LIMIT_EXCEEDED when depth is past 256 levels.
ErrorResult<void> check_walk_depth(int depth);

// All names of the directory but "." and "..", in ascending byte order. The
// listing goes through a descriptor of its own (the handle may be path-only)
// and is closed before this returns. With `vanished`, a directory removed
// after it was opened (the listing fails with ENOENT) sets it and has no names
// instead of failing: to a walk it is a name that vanished.
ErrorResult<std::vector<std::string>> list_sorted_names(int dir_fd, bool* vanished = nullptr);

// What the examination of one name found (walk steps 4.1 to 4.7).
struct EntryStart {
    std::string path;
    struct stat status;  // taken without following a link
    EntryKind kind = EntryKind::Unsupported;
    UnsupportedReason reason = UnsupportedReason::Unknown;  // for kind unsupported
    std::uint64_t mtime_ms = 0;
};

// The examination of one name: asks entry_cancel, takes the status, builds
// the path (lossy for names that are not UTF-8) and classifies; nothing when
// the name vanished. Then, in walk order, the entry and byte limits against
// the manifest (`regular` with the file's size counts into its regular files
// and bytes). Examination may run ahead of the manifest on other threads.
ErrorResult<std::optional<EntryStart>> examine_entry(int dir_fd, const std::string& parent, const std::string& name,
                                                     const CancelPredicate& entry_cancel);
ErrorResult<void> count_entry(bool regular, std::uint64_t size, const WalkBudget& budget, Manifest& manifest);

// Classification by file type first, then link count: overlay whiteouts are
// multiply linked character devices and must come out as devices.
void classify_status(const struct stat& status, EntryKind& kind, UnsupportedReason& reason);

// A regular file opened for reading and checked to be the file examined.
struct OpenedEntryFile {
    UniqueFd fd;
    bool vanished = false;
    std::optional<UnsupportedReason> unsupported;  // unreadable, unknown or hardlink
};
ErrorResult<OpenedEntryFile> open_entry_file(int dir_fd, const std::string& name, const struct stat& status);

// A subdirectory opened beneath its parent. A directory that cannot be opened
// for lack of permission, or because it vanished or is no longer a directory,
// is unreadable; any other failure (descriptor or memory exhaustion, I/O)
// fails the walk rather than hiding everything below it.
struct OpenedEntryDirectory {
    UniqueFd fd;
    bool unreadable = false;
};
ErrorResult<OpenedEntryDirectory> open_entry_directory(int dir_fd, const std::string& name);
// Whether a failure message of open_directory_beneath means "unreadable".
bool is_unreadable_directory_failure(std::string_view message);

// The link's target bytes; nothing when the name vanished.
ErrorResult<std::optional<std::string>> read_entry_link(int dir_fd, const std::string& name,
                                                        const struct stat& status);

// The entry for an examined name with its final kind and revision.
ManifestEntry make_entry(const EntryStart& start, Revision revision, bool extended);
ManifestEntry make_unsupported_entry(const EntryStart& start, UnsupportedReason reason);

}  // namespace zenlow
