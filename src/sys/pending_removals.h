#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/unique_fd.h"
#include "sys/background_removal.h"

namespace zenlow {

// A tree already taken out of the way (renamed) whose removal may wait: the
// entry `name` beneath the directory `parent`; `hold` is released once the
// tree is gone.
struct RetiredTree {
    UniqueFd parent;
    std::string name;
    std::shared_ptr<void> hold;
};

// Removals that need not be waited for by the request that asked for them:
// each runs as a BackgroundRemoval while the request answers. At most `bound`
// are pending at a time, so a burst of requests cannot fill the disk with
// trees waiting to go: a new one first waits until one of those ends.
class PendingRemovals {
public:
    // Removes the entry `name` beneath the directory `parent`; failures are
    // its to ignore.
    using TreeRemover = std::function<void(int parent, const std::string& name)>;

    // `remover` removes one tree; by default force_remove_tree_at, its
    // failure ignored.
    explicit PendingRemovals(std::size_t bound, TreeRemover remover = {});
    PendingRemovals(const PendingRemovals&) = delete;
    PendingRemovals& operator=(const PendingRemovals&) = delete;
    ~PendingRemovals() { wait_all(); }

    // Once fewer than `bound` removals are pending, calls `retire`, which
    // takes a tree out of the way; the tree it gives is then removed in the
    // background. Retiring and queueing are one step for the bound: calls
    // from several threads take turns.
    void add(const std::function<std::optional<RetiredTree>()>& retire);

    // Returns once every removal added before the call has ended.
    void wait_all();

    // Removals not yet ended.
    std::size_t pending() const;

private:
    // What the removing thread reports back; guarded by `mutex_`.
    struct Completion {
        bool ended = false;
        std::shared_ptr<void> hold;  // released as soon as the tree is gone
    };
    struct Entry {
        std::shared_ptr<Completion> completion;
        BackgroundRemoval removal;
    };
    // Takes out the entries whose removal has ended; `mutex_` held.
    std::vector<std::unique_ptr<Entry>> take_ended();

    const std::size_t bound_;
    const TreeRemover remover_;
    std::mutex turns_;  // one add (or wait_all) at a time
    mutable std::mutex mutex_;
    std::condition_variable ended_;
    std::deque<std::unique_ptr<Entry>> entries_;  // oldest first
};

// How many removals of state directories may be pending in this process.
inline constexpr std::size_t kPendingRemovalBound = 4;

// The process's pending removals of state directories, bounded by
// kPendingRemovalBound; never destroyed, so detached threads may still add.
PendingRemovals& pending_removals();

}  // namespace zenlow
