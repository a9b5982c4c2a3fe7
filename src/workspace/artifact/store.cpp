/*
 * Creates artifact files without ever replacing one. store_new_artifact takes the workspace write
 * lock and resolves the target's parent directory. It answers an existing target whose content
 * matches; otherwise it creates a unique temporary beside it and lets the caller's filler write
 * that temporary. The filler ends in verify_and_publish, which flushes and re-hashes the
 * temporary, checks that it and its parent are where they were, and renames with RENAME_NOREPLACE.
 * After publication the target is read and checked once more under the same lock.
 */
#include "workspace/artifact/store.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "common/sha256.h"
#include "common/system_error.h"
#include "common/unique_fd.h"
#include "workspace/dir_access.h"
#include "workspace/race_hook.h"
#include "workspace/temporary_name.h"
#include "workspace/write_lock.h"

namespace zenlow {
namespace {

std::string cancelled_text() { return kOperationCancelled; }

// Device and inode only; times and link counts are left to the callers.
bool same_place(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

Expected<void, int> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // A partial write drops its written prefix, and the loop goes on with the rest.
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            // The errno value itself is the error, for callers to turn into text.
            return unexpected(errno);
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

MessageResult<void> publish_noreplace(int parent, std::string_view temporary_name, std::string_view target_name) {
    const std::string from(temporary_name);
    const std::string to(target_name);
    // A file system without RENAME_NOREPLACE fails here too (EINVAL): never
    // fall back to a rename that could replace.
    if (::renameat2(parent, from.c_str(), parent, to.c_str(), RENAME_NOREPLACE) != 0)
        return unexpected(join_error_context(last_error_text(), kExclusivePublicationFailed));
    return {};
}

MessageResult<struct stat> verify_and_publish(const PublicationPlan& plan, std::uint64_t expected_length,
                                              std::string_view expected_digest, const CancelPredicate& cancel,
                                              ArtifactBuffer buffer) {
    // The flush is retried on EINTR and must succeed before the re-read, so what gets hashed and
    // renamed is what the flush covered.
    while (::fsync(plan.temporary) != 0) {
        if (errno != EINTR) return unexpected(join_error_context(last_error_text(), kCouldNotFlushArtifact));
    }
    if (cancel()) return unexpected(cancelled_text());
    struct stat first;
    // This first look is what the look by name and the final fstat must match.
    if (::fstat(plan.temporary, &first) != 0) return unexpected(last_error_text());
    // The filler leaves the offset at the end, so the re-read starts from byte 0.
    if (::lseek(plan.temporary, 0, SEEK_SET) != 0) return unexpected(last_error_text());
    if (cancel()) return unexpected(cancelled_text());

    Sha256 digest;
    // One byte beyond the expected length shows a temporary that grew.
    const std::uint64_t limit = expected_length + 1;
    std::uint64_t total = 0;
    while (total < limit) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), limit - total));
        const ssize_t got = read_retrying(plan.temporary, buffer.data(), want);
        if (got < 0) return unexpected(last_error_text());
        if (cancel()) return unexpected(cancelled_text());
        if (got == 0) break;
        digest.update(buffer.data(), static_cast<std::size_t>(got));
        total += static_cast<std::uint64_t>(got);
    }

    reach_race_point(RacePoint::BeforeRecheck);
    const std::string temporary_name(plan.temporary_name);
    struct stat named;
    // Looked up by name without following links: the temporary name must still lead to the inode
    // being verified, so a temporary renamed or replaced meanwhile is refused.
    if (::fstatat(plan.parent, temporary_name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0)
        return unexpected(join_error_context(last_error_text(), kArtifactTemporaryMoved));
    struct stat second;
    if (::fstat(plan.temporary, &second) != 0) return unexpected(last_error_text());
    if (total != expected_length || digest.finish_hex() != expected_digest || !same_file_identity(first, named) ||
        !same_file_identity(first, second))
        return unexpected(std::string(kArtifactTemporaryChanged));

    // The parent is reached again from root by path; when its device and inode differ from
    // parent_look, a moved or replaced directory is refused before the rename.
    auto reopened = open_parent_directory(plan.root, plan.path);
    if (!reopened) return unexpected(std::move(reopened.error()));
    struct stat parent_now;
    if (::fstat(reopened->fd.get(), &parent_now) != 0) return unexpected(last_error_text());
    reopened->fd.reset();
    if (!same_place(parent_now, plan.parent_look)) return unexpected(std::string(kArtifactDirectoryMoved));

    reach_race_point(RacePoint::BeforeMove);
    // A target that appeared in the meantime makes this rename fail instead of being overwritten.
    if (auto published = publish_noreplace(plan.parent, plan.temporary_name, plan.target_name); !published)
        return unexpected(std::move(published.error()));
    reach_race_point(RacePoint::AfterChange);
    // The temporary's look before the rename; store_new_artifact compares the published file's
    // device and inode with it.
    return second;
}

MessageResult<ArtifactInspection> store_new_artifact(int root, std::string_view target, std::uint64_t expected_size,
                                                     std::string_view expected_digest, const CancelPredicate& cancel,
                                                     const ArtifactFiller& fill) {
    // Held through the final re-read; every descriptor below is closed first.
    auto hold = workspace_write_lock().take();
    if (!hold) return unexpected(std::move(hold.error()));

    auto path = validate_workspace_path(target, false);
    if (!path) return unexpected(std::move(path.error()));
    // parent->name is the last component; it serves both as the target name and for the existence
    // check below.
    auto parent = open_parent_creating(root, *path);
    if (!parent) return unexpected(std::move(parent.error()));
    struct stat parent_look;
    // Recorded before filling, for verify_and_publish to compare with a fresh open of the parent.
    if (::fstat(parent->fd.get(), &parent_look) != 0) return unexpected(last_error_text());

    struct stat existing;
    // Without following links, so a link at the target is found and then refused by read_artifact
    // rather than followed.
    if (::fstatat(parent->fd.get(), parent->name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
        // Already stored (a retried request) when it holds exactly the expected
        // content; read_artifact refuses links and other kinds.
        auto inspection = read_artifact(root, target, cancel);
        if (!inspection) return unexpected(std::move(inspection.error()));
        if (inspection->size != expected_size || inspection->sha256 != expected_digest)
            return unexpected(std::string(kDifferentArtifactExists));
        return inspection;
    }
    // errno here comes from fstatat; any failure other than a missing target stops the store.
    if (errno != ENOENT) return unexpected(join_error_context(last_error_text(), kCouldNotInspectArtifact));

    const std::string temporary_name = next_temporary_name(kArtifactTemporaryPrefix);
    // O_EXCL with O_NOFOLLOW only ever creates a new file and never opens an existing name or
    // link; mode 0600.
    UniqueFd temporary(::openat(parent->fd.get(), temporary_name.c_str(),
                                O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    // A name already taken is someone else's (a crashed process with our
    // pid): nothing is removed then.
    if (!temporary) return unexpected(join_error_context(last_error_text(), kCouldNotCreateArtifactTemporary));

    // The plan borrows the parent and temporary descriptors; both stay open until the filler
    // returns.
    const PublicationPlan plan{root, *path, parent->fd.get(), parent_look, temporary.get(), temporary_name,
                               parent->name};
    const auto block = std::make_unique<char[]>(kArtifactBlock);
    // One 65536-byte buffer serves every read the filler and verify_and_publish make.
    auto published = fill(plan, ArtifactBuffer(block.get(), kArtifactBlock));
    // Closed before the unlink or the final read, so no descriptor here outlives the fill.
    temporary.reset();
    if (!published) {
        (void)::unlinkat(parent->fd.get(), temporary_name.c_str(), 0);
        return unexpected(std::move(published.error()));
    }

    // From here on the file is published and stays, whatever the answer.
    auto inspection = read_artifact(root, target, cancel);
    if (!inspection) return unexpected(std::move(inspection.error()));
    // A fresh open by path gives the published file's current look, compared below with the
    // temporary's.
    auto reopened = open_regular_file(root, target);
    if (!reopened) return unexpected(std::move(reopened.error()));
    const struct stat now = reopened->metadata;
    reopened->fd.reset();
    // Device and inode only: the rename itself moved the change time.
    if (inspection->size != expected_size || inspection->sha256 != expected_digest || !same_place(now, *published) ||
        now.st_nlink != 1)
        return unexpected(std::string(kArtifactChangedAcrossPublication));
    return inspection;
}

}  // namespace zenlow
