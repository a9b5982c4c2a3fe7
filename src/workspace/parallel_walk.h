#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/cancel.h"
#include "common/response_error.h"
#include "workspace/ignore_rules.h"
#include "workspace/walk.h"
#include "workspace/workspace_path.h"

namespace zenlow {

inline constexpr std::size_t kNoListedTag = static_cast<std::size_t>(-1);


// The walk's look at an entry listed as a regular file: still one, with one
// link (Kept); no longer a regular file (Dropped, as if never listed); or the
// walk's failure there.
struct FileLook {
    enum class Kind : std::uint8_t { Kept, Dropped, Failed };
    Kind kind = Kind::Kept;
    std::string failure;
};

// The look itself, at `name` in `dir`, never following a link.
FileLook look_at_listed_file(int dir, const char* name);

// One file a thread of the walk has listed, and where its tag goes.
struct ListedFileSlot {
    const std::string* path;
    std::size_t* tag;
    // Where the walk's look at the file goes when the walk listed it from its
    // entry's type alone, leaving the look to whoever opens it (else to the
    // pass in walk order); null when the walk looked itself.
    std::optional<FileLook>* look;
};

// Told, from any thread, the files a thread of the walk listed together in
// one directory, with that directory open (kept open for as long as the
// callee keeps the pointer); sets each one's tag, which the walk hands back
// beside the path.
using ListedFiles =
    std::function<void(const std::vector<ListedFileSlot>& files, const std::shared_ptr<const DirReader>& parent)>;

struct WalkedFiles {
    std::vector<std::string> paths;  // in walk order
    std::vector<std::size_t> tags;   // beside each path: its tag, or kNoListedTag
};

struct WalkDirectory;

// walk_workspace_files with its directories listed and examined by several
// threads at once: each directory is a job that lists its entries, looks at
// them, applies the .gitignore rules and opens its subdirectories, which
// become jobs in turn. finish() then takes every step in the order of the
// one-thread walk, doing itself whatever no thread did, so that the list,
// the first failure and the point where a limit trips are that walk's.
class ParallelWalk {
public:
    // `wake` is called when a job is queued or the walk has ended, for
    // threads waiting on has_queued() or ended(). With `leave_looks`, files
    // whose entries say they are regular are listed without a look of the
    // walk's own, which the one who opens them makes in passing.
    ParallelWalk(int root, bool include_ignored, const CancelFlag& cancel, ListedFiles listed,
                 std::function<void()> wake, std::size_t threads, bool leave_looks = false);
    ~ParallelWalk();
    ParallelWalk(const ParallelWalk&) = delete;
    ParallelWalk& operator=(const ParallelWalk&) = delete;

    // On the calling thread: the start's rules and descriptor; queues its job.
    // A failure here is the walk's answer.
    MessageResult<void> begin(const WorkspacePath& start);

    // On the calling thread, after begin() and before any other thread helps:
    // walks alone until the walk ends, `entries` entries have been examined,
    // or as many directories wait as the threads would queue. True when the
    // walk has ended, so that a small tree never wakes the pool; else the
    // directory it stopped in waits with the others.
    bool walk_alone(std::size_t entries);

    // By any thread: walks one queued directory. False when none is queued.
    bool help();
    bool has_queued() const { return queued_.load() > 0; }
    // No job is queued or running, and none will be.
    bool ended() const { return ended_.load(); }
    // A job met a failure, a limit or cancellation: the walk fails.
    bool stopped() const { return stopped_.load(std::memory_order_relaxed); }

    // Once no thread calls help() any more: the pass in walk order.
    MessageResult<WalkedFiles> finish();

private:
    void walk_ahead(WalkDirectory& directory);
    void schedule(WalkDirectory& directory);
    void end_job();
    void stop() { stopped_.store(true, std::memory_order_relaxed); }
    // `listed`, ahead of the pass in walk order: the directory's files not yet told.
    void examine(WalkDirectory& directory, std::size_t index, std::vector<ListedFileSlot>* listed);
    bool list_without_look(WalkDirectory& directory, std::size_t index, std::vector<ListedFileSlot>* listed);
    void tell_listed(std::vector<ListedFileSlot>& listed, const WalkDirectory& directory);
    MessageResult<void> settle(WalkDirectory& directory, WalkedFiles& walked);

    const int root_;
    const bool include_ignored_;
    const CancelFlag& cancel_;
    const ListedFiles listed_;
    const std::function<void()> wake_;
    const bool leave_looks_;
    const std::size_t queue_limit_;

    // While walk_alone() runs: the entries it may still examine. Only the
    // calling thread touches them, before any other thread helps.
    bool alone_ = false;
    std::size_t alone_entries_ = 0;

    std::unique_ptr<WalkDirectory> top_;
    std::atomic<bool> stopped_{false};
    std::atomic<bool> ended_{false};
    std::atomic<std::size_t> listed_files_{0};
    std::atomic<std::size_t> queued_{0};

    std::mutex mutex_;
    std::deque<WalkDirectory*> queue_;
    std::size_t active_ = 0;
};

// The walk on the calling thread and up to `helpers` pool threads, which
// first walks alone for `lone_entries` entries (see walk_alone()), telling
// `listed` of the files listed ahead: the paths of walk_workspace_files, in
// its order, each with its tag.
MessageResult<WalkedFiles> walk_tagged_files_on(int root, const WorkspacePath& start, bool include_ignored,
                                                const CancelFlag& cancel, std::size_t helpers,
                                                std::size_t lone_entries, const ListedFiles& listed);

// The same with nothing told: the answer of walk_workspace_files.
MessageResult<std::vector<std::string>> walk_workspace_files_on(int root, const WorkspacePath& start,
                                                                bool include_ignored, const CancelFlag& cancel,
                                                                std::size_t helpers, std::size_t lone_entries);

}  // namespace zenlow
