#include "snapshot/tree_walk.h"

#include "common/utf8.h"
#include "snapshot/walk_steps.h"

namespace zenlow {

ErrorResult<RevisionAndFlag> file_revision(const WalkOptions& options, int file_fd, const struct stat& status) {
    auto attributes = read_file_attributes(file_fd);
    if (!attributes) return unexpected(std::move(attributes.error()));
    std::string content;
    if (options.hash_content) {
        auto digest = hash_file_content(file_fd, options.read_cancel);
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

ErrorResult<void> walk_tree(int dir_fd, const std::string& parent, int depth, const WalkOptions& options,
                            std::uint64_t max_entries, std::uint64_t max_bytes, const CancelPredicate& entry_cancel,
                            Manifest& manifest) {
    if (auto depth_ok = check_walk_depth(depth); !depth_ok) return depth_ok;
    auto names = list_sorted_names(dir_fd);
    if (!names) return unexpected(std::move(names.error()));
    const WalkBudget budget{max_entries, max_bytes, &entry_cancel};

    for (const std::string& name : *names) {
        auto started = start_entry(dir_fd, parent, name, budget, manifest);
        if (!started) return unexpected(std::move(started.error()));
        if (!*started) continue;
        const EntryStart& start = **started;

        switch (start.kind) {
            case EntryKind::Regular: {
                auto opened = open_entry_file(dir_fd, name, start.status);
                if (!opened) return unexpected(std::move(opened.error()));
                if (opened->vanished) break;
                if (opened->unsupported) {
                    insert_manifest_entry(manifest, make_unsupported_entry(start, *opened->unsupported));
                    break;
                }
                auto revision = file_revision(options, opened->fd.get(), start.status);
                if (!revision) return unexpected(std::move(revision.error()));
                insert_manifest_entry(manifest, make_entry(start, std::move(revision->revision), revision->extended));
                break;
            }
            case EntryKind::Directory: {
                auto opened = open_entry_directory(dir_fd, name);
                if (!opened) return unexpected(std::move(opened.error()));
                if (opened->unreadable) {
                    insert_manifest_entry(manifest, make_unsupported_entry(start, UnsupportedReason::Unreadable));
                    break;
                }
                auto revision = directory_revision(opened->fd.get());
                if (!revision) return unexpected(std::move(revision.error()));
                const std::string path = start.path;
                insert_manifest_entry(manifest, make_entry(start, std::move(revision->revision), revision->extended));
                auto below = walk_tree(opened->fd.get(), path, depth + 1, options, max_entries, max_bytes,
                                       entry_cancel, manifest);
                if (!below) return below;
                break;
            }
            case EntryKind::Symlink: {
                auto target = read_entry_link(dir_fd, name, start.status);
                if (!target) return unexpected(std::move(target.error()));
                if (!*target) break;
                insert_manifest_entry(manifest, make_entry(start, symlink_revision(**target), false));
                break;
            }
            case EntryKind::Unsupported:
                insert_manifest_entry(manifest, make_unsupported_entry(start, start.reason));
                break;
        }
    }
    return {};
}

ErrorResult<Manifest> walk_manifest(int dir_fd, const WalkOptions& options, std::uint64_t max_entries,
                                    std::uint64_t max_bytes, const CancelPredicate& entry_cancel) {
    Manifest manifest;
    auto walked = walk_tree(dir_fd, "", 0, options, max_entries, max_bytes, entry_cancel, manifest);
    if (!walked) return unexpected(std::move(walked.error()));
    return manifest;
}

}  // namespace zenlow
