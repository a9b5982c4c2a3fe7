/*
 * Builds a manifest of a directory tree by reading only. walk_tree_on_pool drives the traversal
 * and calls a ReadSteps instance for each file, directory and link, and those steps turn what they
 * find into revisions through file_revision, directory_revision and symlink_revision. Both public
 * entry points go through walk_with_budget, which packs the limits, the cancel predicate and any
 * LeftNames into one WalkBudget. No destination tree exists here, so every destination argument is
 * ignored and the leave and drop steps do nothing.
 */
#include "snapshot/tree_walk.h"

#include "common/utf8.h"
#include "snapshot/parallel_tree_walk.h"
#include "snapshot/walk_steps.h"

namespace zenlow {

// Attributes are read before any hashing, so a file whose attributes cannot be read fails without
// its content being read. The mode comes from the walk's status, not a fresh fstat of file_fd;
// masking with 07777 keeps the permission, set-user-ID, set-group-ID and sticky bits and drops the
// type bits.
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

// Unlike file_revision, the mode here comes from the attribute read on the handle itself, since no
// status of the name is passed in.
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

// The walk's steps that only read: a directory's and a file's revision.
class ReadSteps : public TreeWalkSteps {
public:
    // Holds the options by reference, so an instance must not outlive the WalkOptions it was built
    // from; walk_with_budget keeps both alive for the whole walk.
    explicit ReadSteps(const WalkOptions& options) : options_(options) {}

    ErrorResult<RevisionAndFlag> file(int /*dest_dir*/, const std::string& /*name*/, const struct stat& status,
                                      int source) const override {
        return file_revision(options_, source, status);
    }
    ErrorResult<EnteredDirectory> enter_directory(int /*dest_dir*/, int source_subdir,
                                                  const std::string& /*name*/) const override {
        auto revision = directory_revision(source_subdir);
        if (!revision) return unexpected(std::move(revision.error()));
        EnteredDirectory entered;
        entered.revision = std::move(revision->revision);
        entered.extended = revision->extended;
        return entered;
    }
    // A read-only walk creates no copies, so there is nothing to set a mode on or remove.
    ErrorResult<void> leave_directory(UniqueFd /*dest_subdir*/, std::uint32_t /*mode*/) const override { return {}; }
    ErrorResult<void> drop_directory(int /*dest_dir*/, const std::string& /*name*/,
                                     UniqueFd /*dest_subdir*/) const override {
        return {};
    }
    ErrorResult<Revision> link(int /*dest_dir*/, const std::string& target,
                               const std::string& /*name*/) const override {
        return symlink_revision(target);
    }

private:
    const WalkOptions& options_;
};

}  // namespace

namespace {

ErrorResult<Manifest> walk_with_budget(int dir_fd, const WalkOptions& options, const WalkBudget& budget) {
    Manifest manifest;
    const ReadSteps steps(options);
    // Without hashing a file costs a few system calls: not worth a hand-over.
    const std::size_t helpers = options.hash_content ? options.max_helpers : 0;
    // -1 stands for the absent destination, which no ReadSteps step uses; the empty prefix and
    // depth 0 mark the root. On failure the local manifest is dropped, so a caller never sees a
    // partial one.
    auto walked = walk_tree_on_pool(dir_fd, -1, "", 0, steps, helpers, budget, manifest);
    if (!walked) return unexpected(std::move(walked.error()));
    return manifest;
}

}  // namespace

ErrorResult<Manifest> walk_manifest(int dir_fd, const WalkOptions& options, std::uint64_t max_entries,
                                    std::uint64_t max_bytes, const CancelPredicate& entry_cancel) {
    return walk_with_budget(dir_fd, options, WalkBudget{max_entries, max_bytes, &entry_cancel});
}

ErrorResult<Manifest> walk_manifest_leaving(int dir_fd, const WalkOptions& options, std::uint64_t max_entries,
                                            std::uint64_t max_bytes, const CancelPredicate& entry_cancel,
                                            LeftNames& left) {
    // Cleared first so paths from an earlier use of the same LeftNames do not mix with this
    // walk's.
    left.paths.clear();
    return walk_with_budget(dir_fd, options, WalkBudget{max_entries, max_bytes, &entry_cancel, &left});
}

}  // namespace zenlow
