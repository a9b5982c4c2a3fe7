/*
 * Sizes a walk's helper threads, keeps the failure at the lowest walk position whichever thread
 * reports it, and lets file entries enter the manifest at once while their revisions arrive later
 * from file tasks.
 */
#include "snapshot/pooled_file_work.h"

namespace zenlow {

// For example, 8 asked with a pool of 4 gives 4.
std::size_t pool_helpers(std::size_t max_helpers) {
    return max_helpers == 0 ? 0 : std::min(max_helpers, worker_pool_size());
}

void EarliestFailure::fail(WalkPosition position, ResponseError error) {
    const std::lock_guard lock(mutex_);
    // Only a strictly earlier position replaces the kept error, so of two failures at one position
    // the first reported stays.
    if (position >= position_.load(std::memory_order_relaxed)) return;
    error_ = std::move(error);
    position_.store(position, std::memory_order_relaxed);
}

RevisionAndFlag& PendingFiles::record(Manifest& manifest, const EntryStart& start) {
    Revision revision;
    revision.kind = EntryKind::Regular;
    Pending& pending = pending_.emplace_back();
    pending.entry = &insert_manifest_entry(manifest, make_entry(start, std::move(revision), false));
    return pending.revision;
}

void PendingFiles::complete() {
    for (Pending& pending : pending_) {
        // A later entry of the same path (a name shown lossily) replaced the file's.
        if (pending.entry->kind != EntryKind::Regular) continue;
        pending.entry->revision = std::move(pending.revision.revision);
        pending.entry->extended = pending.revision.extended;
    }
}

}  // namespace zenlow
