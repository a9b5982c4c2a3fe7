/*
 * Builds an artifact from a recipe of stored parts. publish_artifact bounds the recipe and gives
 * store_new_artifact a filler. assemble_artifact appends the parts in order through append_part,
 * which checks each part's size, digest and file identity while copying it. It then checks the
 * concatenation against the expected size and digest before verify_and_publish re-reads the
 * temporary and renames it without replacing. The first failing part stops assembly, and
 * store_new_artifact then unlinks the temporary.
 */
#include "workspace/artifact/publish.h"

#include <sys/stat.h>

#include "common/sha256.h"
#include "common/system_error.h"
#include "workspace/artifact/identity.h"
#include "workspace/artifact/inspect.h"
#include "workspace/artifact/store.h"
#include "workspace/dir_access.h"

namespace zenlow {
namespace {

// Copies one part onto the end of the temporary, feeding both digests, and
// checks that the part is still the file first seen with the recorded bytes.
MessageResult<std::uint64_t> append_part(int root, const ArtifactPart& part, int temporary, Sha256& whole,
                                         const CancelPredicate& cancel, ArtifactBuffer buffer) {
    // Cancellation is checked once per part and again for every block below.
    if (cancel()) return unexpected(std::string(kOperationCancelled));
    auto opened = open_regular_file(root, part.path);
    if (!opened) return unexpected(std::move(opened.error()));
    const struct stat first = opened->metadata;
    // The size is checked before anything is read; a recorded size above the chunk limit is
    // refused even when the file matches it.
    if (part.size > kArtifactChunkLimit || static_cast<std::uint64_t>(first.st_size) != part.size)
        return unexpected(std::string(kChunkSizeChanged));

    Sha256 digest;
    // One byte more than recorded shows growth: part.size 262144 lets total reach 262145, which
    // fails the check below.
    const std::uint64_t limit = part.size + 1;
    std::uint64_t total = 0;
    while (total < limit) {
        if (cancel()) return unexpected(std::string(kOperationCancelled));
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), limit - total));
        const ssize_t got = read_retrying(opened->fd.get(), buffer.data(), want);
        if (got < 0) return unexpected(join_error_context(last_error_text(), kCouldNotReadChunk));
        if (got == 0) break;
        const std::string_view block(buffer.data(), static_cast<std::size_t>(got));
        // Bytes are appended before the part's digest is known; if the part turns out wrong, the
        // whole temporary is discarded by the caller.
        if (auto written = write_all(temporary, block); !written)
            return unexpected(join_error_context(io_error_text(written.error()), kCouldNotAssembleArtifact));
        digest.update(block);
        // The same bytes feed the whole-artifact digest, so the concatenation is never read back
        // for it.
        whole.update(block);
        total += block.size();
    }

    // Opening the path again catches a part that was renamed or replaced while its descriptor was
    // being read.
    auto reopened = open_regular_file(root, part.path);
    if (!reopened) return unexpected(std::move(reopened.error()));
    const struct stat third = reopened->metadata;
    reopened->fd.reset();
    struct stat second;
    if (::fstat(opened->fd.get(), &second) != 0) return unexpected(last_error_text());
    if (total != part.size || digest.finish_hex() != part.sha256 || !same_file_identity(first, second) ||
        !same_file_identity(first, third))
        return unexpected(std::string(kChunkChangedDuringPublication));
    // On success total equals part.size.
    return total;
}

MessageResult<struct stat> assemble_artifact(int root, const std::vector<ArtifactPart>& sources,
                                             std::uint64_t expected_size, std::string_view expected_sha256,
                                             const CancelPredicate& cancel, const PublicationPlan& plan,
                                             ArtifactBuffer buffer) {
    Sha256 whole;
    std::uint64_t total = 0;
    // Parts are appended in vector order; an empty recipe gives total 0, which still has to match
    // expected_size and the expected digest.
    for (const ArtifactPart& part : sources) {
        auto appended = append_part(root, part, plan.temporary, whole, cancel, buffer);
        if (!appended) return unexpected(std::move(appended.error()));
        total += *appended;
    }
    // Even when every part matches its own record, the recipe as a whole must match the expected
    // size and digest before anything is flushed or renamed.
    if (total != expected_size || whole.finish_hex() != expected_sha256)
        return unexpected(std::string(kArtifactDoesNotMatchRecipe));
    return verify_and_publish(plan, expected_size, expected_sha256, cancel, buffer);
}

}  // namespace

MessageResult<nlohmann::json> publish_artifact(int root, const std::vector<ArtifactPart>& sources,
                                               std::string_view target, std::uint64_t expected_size,
                                               std::string_view expected_sha256, const CancelPredicate& cancel) {
    // Checked before the lock; 4096 parts of at most 262144 bytes bound an artifact to 1 GiB.
    if (sources.size() > kArtifactRecipeLimit) return unexpected(std::string(kRecipeTooLong));
    if (cancel()) return unexpected(std::string(kOperationCancelled));
    // When the target already holds the expected content, store_new_artifact answers without
    // calling this filler, so the parts are never opened.
    auto inspection = store_new_artifact(root, target, expected_size, expected_sha256, cancel,
                                         [&](const PublicationPlan& plan, ArtifactBuffer buffer) {
                                             return assemble_artifact(root, sources, expected_size, expected_sha256,
                                                                      cancel, plan, buffer);
                                         });
    if (!inspection) return unexpected(std::move(inspection.error()));
    return artifact_inspection_json(*inspection);
}

}  // namespace zenlow
