#include "workspace/parallel_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <utility>

#include "common/system_error.h"
#include "common/utf8.h"
#include "common/worker_pool.h"
#include "workspace/dir_access.h"

namespace zenlow {

namespace {

// Queued directories per thread: enough to keep every thread busy, few
// enough to bound the descriptors they hold. Past it, the thread that
// opened a subdirectory walks it at once.
constexpr std::size_t kQueuedDirectoriesPerThread = 4;

using IgnoreStack = std::vector<std::shared_ptr<const IgnoreRules>>;

bool cancelled(const CancelFlag& cancel) { return cancel && cancel->load(std::memory_order_relaxed); }

// The non-empty rules of `dir`'s .gitignore added to `stack`; `stack` itself
// when there are none.
MessageResult<std::shared_ptr<const IgnoreStack>> with_gitignore(const std::shared_ptr<const IgnoreStack>& stack,
                                                                 int dir, std::string_view dirpath) {
    auto rules = load_gitignore(dir, dirpath);
    if (!rules) return unexpected(std::move(rules.error()));
    if (!rules->has_value() || (*rules)->empty()) return stack;
    auto extended = std::make_shared<IgnoreStack>(*stack);
    extended->push_back(std::make_shared<const IgnoreRules>(std::move(**rules)));
    return std::shared_ptr<const IgnoreStack>(std::move(extended));
}

}  // namespace

// What the walk did at one entry, kept until the pass in walk order reaches it.
struct WalkStep {
    enum class Kind : std::uint8_t { Pending, Skipped, File, Directory, Failed };
    Kind kind = Kind::Pending;
    bool looked_later = false;  // a File listed from its entry's type alone
    std::optional<FileLook> look;  // the walk's look at it, made by whoever opened it
    std::size_t tag = kNoListedTag;
    std::string text;  // the file's path, or the failure
    std::unique_ptr<WalkDirectory> below;
};

// One directory of the walk. Its entries are examined in order by one thread
// at a time; a job may stop anywhere and the pass in walk order takes up the
// rest.
struct WalkDirectory {
    std::string path;
    std::size_t level = 1;  // directories open in a one-thread walk while its entries are visited
    std::shared_ptr<DirReader> reader;  // until every entry is examined
    std::shared_ptr<const IgnoreStack> stack;
    // Per rule set of the parent's stack: as WalkFrame::inherited.
    std::vector<IgnoreVerdict> inherited;

    bool listed = false;
    std::string names;  // each ending in NUL
    std::vector<std::uint32_t> name_at;
    std::vector<unsigned char> types;
    bool read_failed = false;  // after the last entry listed
    int read_error = 0;
    std::vector<WalkStep> steps;
    std::size_t next = 0;  // the first entry no job has examined

    // For the looks at files that no one made: the reader while those who
    // search the files keep it open (closing it on their threads), else the
    // pass in walk order opens the directory again.
    std::weak_ptr<DirReader> reader_for_looks;
};

namespace {

// The .gitignore rules' verdict on `path` in `directory`; with `answers`, each
// rule set's own answer too, which a subdirectory inherits.
IgnoreVerdict ignore_verdict(const WalkDirectory& directory, const std::string& path, bool is_dir,
                             std::vector<IgnoreVerdict>* answers) {
    const IgnoreStack& stack = *directory.stack;
    if (answers != nullptr) answers->assign(stack.size(), IgnoreVerdict::None);
    IgnoreVerdict verdict = IgnoreVerdict::None;
    for (std::size_t s = 0; s < stack.size(); ++s) {
        const IgnoreRules& rules = *stack[s];
        IgnoreVerdict answer = rules.match_self(rules.relative_to_base(path), is_dir);
        if (answer == IgnoreVerdict::None && s < directory.inherited.size()) answer = directory.inherited[s];
        if (answers != nullptr) (*answers)[s] = answer;
        if (answer != IgnoreVerdict::None) verdict = answer;  // the innermost answer wins
    }
    return verdict;
}

void list_walk_directory(WalkDirectory& directory) {
    directory.listed = true;
    DirReader::Entry entry;
    for (;;) {
        const DirReader::Step step = directory.reader->next(entry);
        if (step == DirReader::Step::End) break;
        if (step == DirReader::Step::Error) {
            directory.read_failed = true;
            directory.read_error = errno;
            break;
        }
        directory.name_at.push_back(static_cast<std::uint32_t>(directory.names.size()));
        directory.types.push_back(entry.type);
        directory.names.append(entry.name);
        directory.names.push_back('\0');
    }
    directory.steps.resize(directory.name_at.size());
}

}  // namespace

ParallelWalk::ParallelWalk(int root, bool include_ignored, const CancelFlag& cancel, ListedFiles listed,
                           std::function<void()> wake, std::size_t threads, bool leave_looks)
    : root_(root),
      include_ignored_(include_ignored),
      cancel_(cancel),
      listed_(std::move(listed)),
      wake_(std::move(wake)),
      leave_looks_(leave_looks),
      queue_limit_(kQueuedDirectoriesPerThread * (threads == 0 ? 1 : threads)) {}

ParallelWalk::~ParallelWalk() = default;

MessageResult<void> ParallelWalk::begin(const WorkspacePath& start) {
    ended_.store(true);
    auto stack = std::make_shared<IgnoreStack>();
    if (!include_ignored_ && !start.is_root()) {
        auto above = load_gitignores_above(root_, start);
        if (!above) return unexpected(std::move(above.error()));
        for (IgnoreRules& rules : *above) stack->push_back(std::make_shared<const IgnoreRules>(std::move(rules)));
    }
    auto dir = open_workspace_directory(root_, start);
    if (!dir) return unexpected(std::move(dir.error()));
    auto top = std::make_unique<WalkDirectory>();
    top->path = start.text();
    for (const auto& rules : *stack) top->inherited.push_back(rules->query(rules->relative_to_base(top->path), true));
    top->stack = std::move(stack);
    if (!include_ignored_) {
        auto extended = with_gitignore(top->stack, dir->get(), top->path);
        if (!extended) return unexpected(std::move(extended.error()));
        top->stack = std::move(*extended);
    }
    auto reader = open_private_entry_reader(dir->get(), kCouldNotTraverseDirectory);
    if (!reader) return unexpected(std::move(reader.error()));
    top->reader = std::make_shared<DirReader>(std::move(*reader));
    top_ = std::move(top);
    queue_.push_back(top_.get());
    queued_.store(1);
    ended_.store(false);
    return {};
}

bool ParallelWalk::walk_alone(std::size_t entries) {
    alone_ = true;
    alone_entries_ = entries;
    // With no other thread, an empty queue means the walk has ended.
    while (!ended() && alone_entries_ > 0 && queued_.load() < queue_limit_ && help()) {
    }
    alone_ = false;
    return ended();
}

bool ParallelWalk::help() {
    if (queued_.load() == 0) return false;  // asked often: spares the lock
    WalkDirectory* directory = nullptr;
    {
        const std::lock_guard lock(mutex_);
        if (queue_.empty()) return false;
        directory = queue_.front();
        queue_.pop_front();
        queued_.fetch_sub(1);
        ++active_;
    }
    try {
        walk_ahead(*directory);
    } catch (...) {
        stop();
        end_job();
        throw;
    }
    end_job();
    return true;
}

void ParallelWalk::end_job() {
    bool ended = false;
    {
        const std::lock_guard lock(mutex_);
        ended = --active_ == 0 && queue_.empty();
    }
    if (ended) {
        ended_.store(true);
        if (wake_) wake_();
    }
}

// Examines the directory's entries until its end or until the walk stops;
// once past a failure or a limit, or cancelled, the walk fails there or
// before, so every job stops and the pass in walk order finds the place.
void ParallelWalk::walk_ahead(WalkDirectory& directory) {
    if (stopped()) return;
    if (!directory.listed) list_walk_directory(directory);
    std::vector<ListedFileSlot> listed;
    bool handed_on = false;
    while (directory.next < directory.steps.size()) {
        if (stopped()) break;
        if (cancelled(cancel_)) {
            stop();
            break;
        }
        if (alone_) {
            if (alone_entries_ == 0 || queued_.load() >= queue_limit_) {
                handed_on = true;
                break;
            }
            --alone_entries_;
        }
        const std::size_t index = directory.next++;
        examine(directory, index, &listed);
        const WalkStep& step = directory.steps[index];
        if (step.kind == WalkStep::Kind::Failed) {
            stop();
            break;
        }
        if (step.kind == WalkStep::Kind::File &&
            listed_files_.fetch_add(1, std::memory_order_relaxed) >= kWalkEntryLimit) {
            stop();
            break;
        }
    }
    tell_listed(listed, directory);
    if (handed_on) {
        // The rest of the directory is for the threads about to help.
        const std::lock_guard lock(mutex_);
        queue_.push_front(&directory);
        queued_.fetch_add(1);
        return;
    }
    if (directory.next < directory.steps.size()) return;
    if (directory.read_failed) return stop();
    directory.reader.reset();
}

void ParallelWalk::tell_listed(std::vector<ListedFileSlot>& listed, const WalkDirectory& directory) {
    if (listed.empty()) return;
    if (listed_) listed_(listed, directory.reader);
    listed.clear();
}

void ParallelWalk::schedule(WalkDirectory& directory) {
    bool queued = false;
    {
        const std::lock_guard lock(mutex_);
        // Alone, the walk stops at the limit instead and hands on.
        if (alone_ || queue_.size() < queue_limit_) {
            queue_.push_back(&directory);
            queued_.fetch_add(1);
            queued = true;
        }
    }
    if (!queued) return walk_ahead(directory);
    if (wake_) wake_();
}

// The steps of one entry after the limit checks, in the one-thread walk's
// order (Walker::visit). Ahead of the pass in walk order, a file joins
// `listed` and a subdirectory is scheduled.
void ParallelWalk::examine(WalkDirectory& directory, std::size_t index, std::vector<ListedFileSlot>* listed) {
    WalkStep& step = directory.steps[index];
    const auto fail = [&](std::string failure) {
        step.kind = WalkStep::Kind::Failed;
        step.text = std::move(failure);
    };
    step.kind = WalkStep::Kind::Skipped;
    const char* name = directory.names.data() + directory.name_at[index];
    const std::string_view view(name);
    // Not a UTF-8 name, ".git" in any case, or reported a link.
    if (!is_valid_utf8(view) || is_git_name(view) || directory.types[index] == DT_LNK) return;
    const int dir_fd = directory.reader->fd();
    if (listed != nullptr && directory.types[index] == DT_REG && list_without_look(directory, index, listed)) {
        return;
    }
    struct stat status;
    if (::fstatat(dir_fd, name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
        return fail(walk_error_text(kCouldNotInspectDirectoryEntry, errno));
    }
    const bool is_dir = S_ISDIR(status.st_mode);
    const bool is_file = S_ISREG(status.st_mode);
    if (!is_dir && !is_file) return;  // links, FIFOs, sockets, devices are never queried nor listed
    std::string path = child_relative_path(directory.path, view);

    const IgnoreStack& stack = *directory.stack;
    std::vector<IgnoreVerdict> answers;
    if (!include_ignored_ &&
        ignore_verdict(directory, path, is_dir, is_dir ? &answers : nullptr) == IgnoreVerdict::Ignored) {
        return;
    }

    if (is_file) {
        if (auto links = refuse_multiple_links(status.st_nlink); !links) return fail(std::move(links.error()));
        step.kind = WalkStep::Kind::File;
        step.text = std::move(path);
        if (listed != nullptr) listed->push_back({&step.text, &step.tag, nullptr});
        return;
    }
    auto child = open_subdirectory(dir_fd, name);
    if (!child) return fail(std::move(child.error()));
    auto below = std::make_unique<WalkDirectory>();
    below->reader = std::make_shared<DirReader>(std::move(*child));
    if (directory.level > kWalkDepthLimit) return fail(std::string(kWalkDepthLimitExceeded));
    below->stack = directory.stack;
    if (!include_ignored_) {
        auto extended = with_gitignore(directory.stack, below->reader->fd(), path);
        if (!extended) return fail(std::move(extended.error()));
        below->stack = std::move(*extended);
    }
    below->inherited = std::move(answers);
    below->inherited.resize(stack.size(), IgnoreVerdict::None);
    below->path = std::move(path);
    below->level = directory.level + 1;
    step.kind = WalkStep::Kind::Directory;
    step.below = std::move(below);
    if (listed != nullptr) {
        // The files so far go first: the subdirectory may be walked here.
        tell_listed(*listed, directory);
        schedule(*step.below);
    }
}

// A file whose entry says it is regular, listed ahead of the pass in walk
// order without the walk's look, which is left to later. False when the file
// is ignored: then the entry takes the walk's usual steps, whose look comes
// first.
bool ParallelWalk::list_without_look(WalkDirectory& directory, std::size_t index,
                                     std::vector<ListedFileSlot>* listed) {
    if (!leave_looks_) return false;
    if (directory.reader_for_looks.expired()) directory.reader_for_looks = directory.reader;
    const std::string_view name(directory.names.data() + directory.name_at[index]);
    std::string path = child_relative_path(directory.path, name);
    if (!include_ignored_ && ignore_verdict(directory, path, false, nullptr) == IgnoreVerdict::Ignored) {
        return false;
    }
    WalkStep& step = directory.steps[index];
    step.kind = WalkStep::Kind::File;
    step.looked_later = true;
    step.text = std::move(path);
    listed->push_back({&step.text, &step.tag, &step.look});
    return true;
}

FileLook look_at_listed_file(int dir, const char* name) {
    struct stat status;
    if (::fstatat(dir, name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
        return {FileLook::Kind::Failed, walk_error_text(kCouldNotInspectDirectoryEntry, errno)};
    }
    // Turned into something else since it was listed: as if never listed.
    if (!S_ISREG(status.st_mode)) return {FileLook::Kind::Dropped, {}};
    if (auto links = refuse_multiple_links(status.st_nlink); !links) {
        return {FileLook::Kind::Failed, std::move(links.error())};
    }
    return {};
}

// The one-thread walk's loop (Walker::run) over the steps the jobs took,
// taking those they left.
MessageResult<void> ParallelWalk::settle(WalkDirectory& directory, WalkedFiles& walked) {
    if (!directory.listed) list_walk_directory(directory);
    // The directory for looks at files that no one made, opened again if
    // nobody keeps it open any more.
    std::shared_ptr<const DirReader> kept = directory.reader;
    UniqueFd reopened;
    const auto directory_for_looks = [&]() -> MessageResult<int> {
        if (!kept) kept = directory.reader_for_looks.lock();
        if (kept) return kept->fd();
        if (!reopened) {
            auto path = validate_workspace_path(directory.path, true);
            if (!path) return unexpected(std::move(path.error()));
            auto opened = open_workspace_directory(root_, *path);
            if (!opened) return unexpected(std::move(opened.error()));
            reopened = std::move(*opened);
        }
        return reopened.get();
    };
    const auto checks = [&]() -> MessageResult<void> {
        if (cancelled(cancel_)) return unexpected(std::string(kOperationCancelled));
        if (walked.paths.size() > kWalkEntryLimit - 1) return unexpected(std::string(kWalkEntryLimitExceeded));
        return {};
    };
    for (std::size_t index = 0; index < directory.steps.size(); ++index) {
        if (auto checked = checks(); !checked) return checked;
        WalkStep& step = directory.steps[index];
        if (step.kind == WalkStep::Kind::Pending) examine(directory, index, nullptr);
        switch (step.kind) {
            case WalkStep::Kind::Failed: return unexpected(std::move(step.text));
            case WalkStep::Kind::File:
                if (step.looked_later) {
                    std::optional<FileLook>& look = step.look;
                    if (!look) {
                        auto dir = directory_for_looks();
                        if (!dir) return unexpected(std::move(dir.error()));
                        look = look_at_listed_file(*dir, directory.names.data() + directory.name_at[index]);
                    }
                    if (look->kind == FileLook::Kind::Failed) return unexpected(std::move(look->failure));
                    if (look->kind == FileLook::Kind::Dropped) break;
                }
                walked.paths.push_back(std::move(step.text));
                walked.tags.push_back(step.tag);
                break;
            case WalkStep::Kind::Directory:
                if (auto settled = settle(*step.below, walked); !settled) return settled;
                step.below.reset();
                break;
            case WalkStep::Kind::Pending:
            case WalkStep::Kind::Skipped: break;
        }
    }
    if (directory.read_failed) {
        if (auto checked = checks(); !checked) return checked;
        return unexpected(walk_error_text(kCouldNotReadDirectoryEntry, directory.read_error));
    }
    directory.reader.reset();
    return {};
}

MessageResult<WalkedFiles> ParallelWalk::finish() {
    WalkedFiles walked;
    walked.paths.reserve(listed_files_.load());
    walked.tags.reserve(listed_files_.load());
    auto settled = settle(*top_, walked);
    top_.reset();
    if (!settled) return unexpected(std::move(settled.error()));
    return walked;
}

MessageResult<WalkedFiles> walk_tagged_files_on(int root, const WorkspacePath& start, bool include_ignored,
                                                const CancelFlag& cancel, std::size_t helpers,
                                                std::size_t lone_entries, const ListedFiles& listed) {
    helpers = std::min(helpers, worker_pool_size());
    std::mutex mutex;
    std::condition_variable changed;
    // Threads waiting for a directory: one is woken per queued directory, all
    // once the walk ends, and none is asked for while none waits.
    std::atomic<std::size_t> sleepers{0};
    std::optional<ParallelWalk> walk;
    walk.emplace(root, include_ignored, cancel, listed, [&] {
        if (sleepers.load() == 0) return;
        const std::lock_guard lock(mutex);
        if (walk->ended()) {
            changed.notify_all();
        } else {
            changed.notify_one();
        }
    }, helpers + 1);
    if (auto begun = walk->begin(start); !begun) return unexpected(std::move(begun.error()));
    if (!walk->walk_alone(lone_entries)) {
        run_indexed(helpers + 1, helpers, [&](std::size_t) {
            for (;;) {
                if (walk->help()) continue;
                std::unique_lock lock(mutex);
                sleepers.fetch_add(1);
                changed.wait(lock, [&] { return walk->ended() || walk->has_queued(); });
                sleepers.fetch_sub(1);
                if (!walk->has_queued()) return;
            }
        });
    }
    return walk->finish();
}

MessageResult<std::vector<std::string>> walk_workspace_files_on(int root, const WorkspacePath& start,
                                                                bool include_ignored, const CancelFlag& cancel,
                                                                std::size_t helpers, std::size_t lone_entries) {
    auto walked = walk_tagged_files_on(root, start, include_ignored, cancel, helpers, lone_entries, {});
    if (!walked) return unexpected(std::move(walked.error()));
    return std::move(walked->paths);
}

}  // namespace zenlow
