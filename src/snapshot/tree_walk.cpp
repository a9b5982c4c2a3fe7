#include "snapshot/tree_walk.h"

#include "common/utf8.h"
#include "snapshot/pooled_file_work.h"
#include "snapshot/walk_steps.h"

namespace zenlow {

ErrorResult<RevisionAndFlag> file_revision(const WalkOptions& options, int file_fd, const struct stat& status) {
    auto attributes = read_file_attributes(file_fd);
    if (!attributes) return unexpected(std::move(attributes.error()));
    std::string content;
    if (options.hash_content) {
        auto digest = options.content_hasher(file_fd, options.read_cancel);
        if (!digest) return unexpected(std::move(digest.error()));
        content = std::move(*digest);
    }
    RevisionAndFlag result;
    result.revision.kind = EntryKind::Regular;
    result.revision.content = std::move(content);
    result.revision.mode = static_cast<std::uint32_t>(status.st_mode & 07777);
    result.revision.metadata = digest_extended_attributes(*attributes);
    result.extended = !attributes->empty();
    return result;
}

ErrorResult<RevisionAndFlag> directory_revision(int dir_fd) {
    auto attributes = read_directory_attributes(dir_fd);
    if (!attributes) return unexpected(std::move(attributes.error()));
    RevisionAndFlag result;
    result.revision.kind = EntryKind::Directory;
    result.revision.mode = attributes->mode;
    result.revision.metadata = digest_extended_attributes(attributes->attributes);
    result.extended = !attributes->attributes.empty();
    return result;
}

Revision symlink_revision(std::string_view target) {
    Revision revision;
    revision.kind = EntryKind::Symlink;
    revision.target = utf8_lossy(target);
    return revision;
}

namespace {

struct HashTask {
    WalkPosition position = 0;
    UniqueFd file;
    struct stat status {};
    RevisionAndFlag* result = nullptr;
};

// The walking thread lists, examines, applies the limits, opens each file and
// takes directories and links in byte order of names; regular files' attributes
// and contents are read by pool threads that join it.
class ManifestWalk {
public:
    ManifestWalk(const WalkOptions& options, std::size_t helpers, const WalkBudget& budget, Manifest& manifest)
        : options_(options),
          budget_(budget),
          manifest_(manifest),
          tasks_(helpers, [this](HashTask& task) { hash_file(task); }) {}

    ErrorResult<void> run(int dir_fd) {
        tasks_.walk_and_serve([&] { (void)walk(dir_fd, "", 0); });
        if (auto failure = failure_.take()) return unexpected(std::move(*failure));
        files_.complete();
        return {};
    }

private:
    // False once the walk stops: it failed, or a step before it did.
    bool walk(int dir_fd, const std::string& parent, int depth) {
        if (auto depth_ok = check_walk_depth(depth); !depth_ok) return walk_failed(std::move(depth_ok.error()));
        auto names = list_sorted_names(dir_fd);
        if (!names) return walk_failed(std::move(names.error()));

        for (const std::string& name : *names) {
            // A file already failed: nothing from here on can be the walk's error.
            if (failure_.before(position_ + 1)) return false;
            auto started = start_entry(dir_fd, parent, name, budget_, manifest_);
            if (!started) return walk_failed(std::move(started.error()));
            if (!*started) continue;
            const EntryStart& start = **started;

            switch (start.kind) {
                case EntryKind::Regular: {
                    auto opened = open_entry_file(dir_fd, name, start.status);
                    if (!opened) return walk_failed(std::move(opened.error()));
                    if (opened->vanished) break;
                    if (opened->unsupported) {
                        insert_manifest_entry(manifest_, make_unsupported_entry(start, *opened->unsupported));
                        break;
                    }
                    RevisionAndFlag& result = files_.record(manifest_, start);
                    tasks_.push(HashTask{++position_, std::move(opened->fd), start.status, &result},
                                static_cast<std::uint64_t>(start.status.st_size));
                    break;
                }
                case EntryKind::Directory: {
                    auto opened = open_entry_directory(dir_fd, name);
                    if (!opened) return walk_failed(std::move(opened.error()));
                    if (opened->unreadable) {
                        insert_manifest_entry(manifest_, make_unsupported_entry(start, UnsupportedReason::Unreadable));
                        break;
                    }
                    auto revision = directory_revision(opened->fd.get());
                    if (!revision) return walk_failed(std::move(revision.error()));
                    const std::string path = start.path;
                    insert_manifest_entry(manifest_,
                                          make_entry(start, std::move(revision->revision), revision->extended));
                    if (!walk(opened->fd.get(), path, depth + 1)) return false;
                    break;
                }
                case EntryKind::Symlink: {
                    auto target = read_entry_link(dir_fd, name, start.status);
                    if (!target) return walk_failed(std::move(target.error()));
                    if (!*target) break;
                    insert_manifest_entry(manifest_, make_entry(start, symlink_revision(**target), false));
                    break;
                }
                case EntryKind::Unsupported:
                    insert_manifest_entry(manifest_, make_unsupported_entry(start, start.reason));
                    break;
            }
        }
        return true;
    }

    bool walk_failed(ResponseError error) {
        failure_.fail(++position_, std::move(error));
        return false;
    }

    void hash_file(HashTask& task) {
        if (!failure_.before(task.position)) {
            auto revision = file_revision(options_, task.file.get(), task.status);
            if (revision) {
                *task.result = std::move(*revision);
            } else {
                failure_.fail(task.position, std::move(revision.error()));
            }
        }
        task.file.reset();
    }

    const WalkOptions& options_;
    const WalkBudget budget_;
    Manifest& manifest_;

    // The walking thread's alone.
    WalkPosition position_ = 0;
    PendingFiles files_;

    FileTaskQueue<HashTask> tasks_;
    EarliestFailure failure_;
};

}  // namespace

ErrorResult<Manifest> walk_manifest(int dir_fd, const WalkOptions& options, std::uint64_t max_entries,
                                    std::uint64_t max_bytes, const CancelPredicate& entry_cancel) {
    Manifest manifest;
    // Without hashing a file costs a few system calls: not worth a hand-over.
    const std::size_t helpers = options.hash_content ? pool_helpers(options.max_helpers) : 0;
    ManifestWalk walk(options, helpers, WalkBudget{max_entries, max_bytes, &entry_cancel}, manifest);
    if (auto walked = walk.run(dir_fd); !walked) return unexpected(std::move(walked.error()));
    return manifest;
}

}  // namespace zenlow
