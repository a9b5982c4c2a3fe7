/*
 * Keeps a bounded set of tree removals running in the background. add takes turns through turns_,
 * waits on ended_ until fewer than bound_ entries are still running, then calls retire and queues
 * a BackgroundRemoval. The removal's remover reports back through a shared Completion under
 * mutex_, releasing the hold and notifying ended_. Finished entries are collected on later adds,
 * and wait_all drains whatever is queued.
 */
#include "sys/pending_removals.h"

#include <algorithm>
#include <utility>

#include "sys/force_remove_tree.h"

namespace zenlow {
namespace {

// The default remover: the outcome of force_remove_tree_at is discarded.
void remove_at_ignoring_failure(int parent, const std::string& name) { (void)force_remove_tree_at(parent, name); }

}  // namespace

// An empty remover falls back to the default.
PendingRemovals::PendingRemovals(std::size_t bound, TreeRemover remover)
    : bound_(bound), remover_(remover ? std::move(remover) : remove_at_ignoring_failure) {}

std::vector<std::unique_ptr<PendingRemovals::Entry>> PendingRemovals::take_ended() {
    std::vector<std::unique_ptr<Entry>> ended;
    for (auto entry = entries_.begin(); entry != entries_.end();) {
        if ((*entry)->completion->ended) {
            ended.push_back(std::move(*entry));
            entry = entries_.erase(entry);
        } else {
            ++entry;
        }
    }
    return ended;
}

void PendingRemovals::add(const std::function<std::optional<RetiredTree>()>& retire) {
    const std::lock_guard turn(turns_);
    {
        std::vector<std::unique_ptr<Entry>> ended;  // destroyed after the lock, once their threads let go
        std::unique_lock lock(mutex_);
        // The predicate runs on every wakeup and first collects the entries whose removal has
        // finished. For example, with a bound of 4 and four running, it waits until one remover
        // sets ended and notifies.
        ended_.wait(lock, [&] {
            for (std::unique_ptr<Entry>& entry : take_ended()) ended.push_back(std::move(entry));
            return entries_.size() < bound_;
        });
    }
    // Runs without mutex_, so removers can still report, but with turns_ held, so no other add can
    // take the freed slot.
    std::optional<RetiredTree> retired = retire();
    // Nothing retired: no slot is used.
    if (!retired) return;
    auto completion = std::make_shared<Completion>();
    completion->hold = std::move(retired->hold);
    // The remover reports the end here, before its BackgroundRemoval does.
    auto parent = std::make_shared<UniqueFd>(std::move(retired->parent));
    auto remove_and_report = [this, remover = remover_, parent, completion](const std::string& name) {
        try {
            remover(parent->get(), name);
        } catch (...) {
            // Ignored, as every failure of a removal of a state directory.
        }
        // The hold moves out under the lock, but whatever it owns is freed only at the end of the
        // lambda, with mutex_ already released.
        std::shared_ptr<void> released;
        {
            const std::lock_guard lock(mutex_);
            released = std::move(completion->hold);
            completion->ended = true;
        }
        ended_.notify_all();
    };
    // The removal may already have ended here; its entry is still queued and is collected by a
    // later take_ended.
    const std::lock_guard lock(mutex_);
    entries_.push_back(std::unique_ptr<Entry>(
        new Entry{completion, BackgroundRemoval({std::move(retired->name)}, std::move(remove_and_report))}));
}

void PendingRemovals::wait_all() {
    const std::lock_guard turn(turns_);
    std::deque<std::unique_ptr<Entry>> waiting;
    {
        const std::lock_guard lock(mutex_);
        waiting.swap(entries_);
    }
    // Waits outside mutex_, which removers need in order to report their end.
    for (const std::unique_ptr<Entry>& entry : waiting) entry->removal.wait();
}

std::size_t PendingRemovals::pending() const {
    const std::lock_guard lock(mutex_);
    // Entries that have ended but are not yet collected are not counted.
    return static_cast<std::size_t>(std::count_if(
        entries_.begin(), entries_.end(), [](const std::unique_ptr<Entry>& entry) { return !entry->completion->ended; }));
}

PendingRemovals& pending_removals() {
    // Never deleted, so no destructor runs wait_all at exit.
    static PendingRemovals* const removals = new PendingRemovals(kPendingRemovalBound);
    return *removals;
}

}  // namespace zenlow
