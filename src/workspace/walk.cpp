#include "workspace/walk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <optional>
#include <strings.h>
#include <tuple>
#include <utility>

#include "common/system_error.h"
#include "common/utf8.h"
#include "workspace/dir_access.h"
#include "workspace/race_hook.h"

namespace zenlow {
namespace {

std::string with_error(std::string_view context, int error_number) {
    return join_error_context(io_error_text(error_number), context);
}

bool cancelled(const CancelFlag& cancel) { return cancel && cancel->load(std::memory_order_relaxed); }

std::string join_path(std::string_view parent, std::string_view name) {
    std::string path;
    path.reserve(parent.size() + 1 + name.size());
    path.append(parent);
    if (!parent.empty()) path.push_back('/');
    path.append(name);
    return path;
}

}  // namespace

// What fstatat told of one entry, or its error number.
struct EntryLook {
    int error = 0;
    mode_t mode = 0;
    nlink_t links = 0;
};

namespace {

EntryLook look_at(int dir, const char* name) {
    struct stat status;
    if (::fstatat(dir, name, &status, AT_SYMLINK_NOFOLLOW) != 0) return {errno, 0, 0};
    return {0, status.st_mode, status.st_nlink};
}

}  // namespace

struct EntryBatch;

// A subdirectory opened, its .gitignore looked at and its first entries read
// by a helper before the walk reached it: the same open, look and read the
// walk makes, only sooner.
struct PrefetchedDirectory {
    std::shared_ptr<DirReader> reader;  // null when the open failed: the walk opens it itself
    EntryLook gitignore;                // fstatat of its ".gitignore"
    std::shared_ptr<EntryBatch> first;  // its first read; null when that read ended at once
    DirReader::Step step = DirReader::Step::Entry;  // how it ended then
    int error = 0;                                  // and why, on Error
};

// The entries of one read of a directory. Each entry's look, and each
// subdirectory's opening, is made once, by the walk or by a helper that
// claimed it first; the walk never waits for a helper but does itself what a
// helper is still at.
struct EntryBatch {
    enum : std::uint8_t { kFree, kTaken, kDone };
    struct Item {
        std::uint32_t name_at = 0;  // in `names`
        unsigned char type = DT_UNKNOWN;
        bool needs_look = false;  // the walk will ask: a UTF-8 name, not ".git", not reported a link
        std::atomic<std::uint8_t> state{kFree};
        EntryLook look;  // once kDone
        std::atomic<std::uint8_t> directory_state{kFree};
        std::shared_ptr<PrefetchedDirectory> directory;  // once kDone
    };

    const char* name(std::size_t index) const { return names.data() + items[index].name_at; }

    // Keeps the directory open for a helper that looks late.
    std::shared_ptr<const DirReader> reader;
    std::string names;  // each ending in NUL
    std::unique_ptr<Item[]> items;
    std::size_t count = 0;
    std::atomic<std::size_t> next_offered{0};  // the helpers' cursor
};

namespace {

// The rules of dir's .gitignore once fstatat has told of it.
MessageResult<std::optional<IgnoreRules>> load_looked_gitignore(int dir, std::string_view dirpath,
                                                                const EntryLook& look);

// The next read of a directory: its entries, the first of them taken with
// the kernel's help and the rest of that read without; or null when the
// directory ends (or fails) first, with how.
std::shared_ptr<EntryBatch> read_entry_batch(const std::shared_ptr<DirReader>& reader, DirReader::Step& step,
                                             int& error_number) {
    DirReader::Entry entry;
    step = reader->next(entry);
    if (step != DirReader::Step::Entry) {
        error_number = errno;
        return nullptr;
    }
    struct Read {
        std::uint32_t name_at;
        unsigned char type;
        bool needs_look;
    };
    std::vector<Read> read;
    auto batch = std::make_shared<EntryBatch>();
    batch->reader = reader;
    do {
        const std::string_view name = entry.name;
        const bool needs_look = is_valid_utf8(name) && !is_git_name(name) && entry.type != DT_LNK;
        read.push_back({static_cast<std::uint32_t>(batch->names.size()), entry.type, needs_look});
        batch->names.append(name);
        batch->names.push_back('\0');
    } while (reader->next_read(entry));
    batch->count = read.size();
    batch->items = std::make_unique<EntryBatch::Item[]>(read.size());
    for (std::size_t i = 0; i < read.size(); ++i) {
        batch->items[i].name_at = read[i].name_at;
        batch->items[i].type = read[i].type;
        batch->items[i].needs_look = read[i].needs_look;
    }
    return batch;
}

// One open directory of the current branch.
struct WalkFrame {
    std::string path;
    std::shared_ptr<DirReader> reader;
    std::shared_ptr<EntryBatch> batch;  // the entries being visited
    std::size_t at = 0;                 // the next of them
    // How a read made ahead ended, for the walk to meet after `batch`.
    std::optional<std::pair<DirReader::Step, int>> ended;
    // The ignore stack's length before this directory's own .gitignore.
    std::size_t ignore_length = 0;
    // Per rule set below ignore_length: that set's answer for this directory
    // as a directory, or failing that for its nearest parent that has one.
    // Entries of this directory fall back to it when no rule matches them, so
    // the parent query costs nothing per entry.
    std::vector<IgnoreVerdict> inherited;
};

class Walker {
public:
    Walker(int root, bool include_ignored, const CancelFlag& cancel,
           const ListedFile& listed, EntryLookahead* lookahead)
        : root_(root), include_ignored_(include_ignored), cancel_(cancel), listed_(listed), lookahead_(lookahead) {}

    MessageResult<std::vector<std::string>> run(const WorkspacePath& start) {
        if (!include_ignored_ && !start.is_root()) {
            if (auto prepared = prepare(start); !prepared) return unexpected(std::move(prepared.error()));
        }
        auto dir = open_workspace_directory(root_, start);
        if (!dir) return unexpected(std::move(dir.error()));

        WalkFrame first;
        first.path = start.text();
        first.ignore_length = stack_.size();
        for (const IgnoreRules& rules : stack_) {
            first.inherited.push_back(rules.query(rules.relative_to_base(first.path), true));
        }
        if (auto loaded = push_gitignore(dir->get(), first.path); !loaded) return unexpected(std::move(loaded.error()));
        auto reader = open_private_entry_reader(dir->get(), kCouldNotTraverseDirectory);
        if (!reader) return unexpected(std::move(reader.error()));
        first.reader = std::make_shared<DirReader>(std::move(*reader));
        frames_.push_back(std::move(first));

        while (!frames_.empty()) {
            WalkFrame& frame = frames_.back();
            DirReader::Step step = DirReader::Step::Entry;
            int error_number = 0;
            if (!frame.batch || frame.at == frame.batch->count) {
                if (frame.ended) {
                    std::tie(step, error_number) = *frame.ended;
                    frame.ended.reset();
                } else {
                    step = read_batch(frame, error_number);
                }
            }
            if (step == DirReader::Step::End) {
                stack_.erase(stack_.begin() + static_cast<std::ptrdiff_t>(frame.ignore_length), stack_.end());
                frames_.pop_back();
                continue;
            }
            if (cancelled(cancel_)) return unexpected(std::string(kOperationCancelled));
            if (paths_.size() > kWalkEntryLimit - 1) return unexpected(std::string(kWalkEntryLimitExceeded));
            if (step == DirReader::Step::Error) return unexpected(with_error(kCouldNotReadDirectoryEntry, error_number));
            if (auto visited = visit(frame, frame.at++); !visited) return unexpected(std::move(visited.error()));
        }
        return std::move(paths_);
    }

private:
    MessageResult<void> prepare(const WorkspacePath& start) {
        auto rules = load_gitignores_above(root_, start);
        if (!rules) return unexpected(std::move(rules.error()));
        stack_ = std::move(*rules);
        return {};
    }

    MessageResult<void> push_gitignore(int dir, std::string_view dirpath, const EntryLook* looked = nullptr) {
        if (include_ignored_) return {};
        auto rules = looked != nullptr ? load_looked_gitignore(dir, dirpath, *looked) : load_gitignore(dir, dirpath);
        if (!rules) return unexpected(std::move(rules.error()));
        if (rules->has_value() && !(*rules)->empty()) stack_.push_back(std::move(**rules));
        return {};
    }

    // The next read of the frame's directory: its first entry is the next to
    // visit. The rest of what that read brought is taken along without
    // asking the kernel again, and offered to the lookahead.
    DirReader::Step read_batch(WalkFrame& frame, int& error_number) {
        if (frame.batch && lookahead_ != nullptr) lookahead_->retire(frame.batch.get());
        DirReader::Step step = DirReader::Step::Entry;
        frame.batch = read_entry_batch(frame.reader, step, error_number);
        frame.at = 0;
        if (frame.batch && lookahead_ != nullptr) lookahead_->offer(frame.batch);
        return step;
    }

    // A subdirectory a helper has opened already, or null: then the walk
    // opens it, and no helper starts to.
    std::shared_ptr<PrefetchedDirectory> take_prefetched(EntryBatch& batch, std::size_t index) {
        EntryBatch::Item& item = batch.items[index];
        std::uint8_t state = EntryBatch::kFree;
        if (item.directory_state.compare_exchange_strong(state, EntryBatch::kTaken) || state != EntryBatch::kDone) {
            return nullptr;
        }
        std::shared_ptr<PrefetchedDirectory> taken = std::move(item.directory);
        if (taken && !taken->reader) taken.reset();
        return taken;
    }

    // One the walk does not enter: its reads need no more looks.
    void drop_prefetched(EntryBatch& batch, std::size_t index) {
        if (lookahead_ == nullptr) return;
        const auto unused = take_prefetched(batch, index);
        if (unused && unused->first) lookahead_->retire(unused->first.get());
    }

    // An entry's look, made here unless a helper has made it already.
    static EntryLook take_look(EntryBatch& batch, std::size_t index) {
        EntryBatch::Item& item = batch.items[index];
        std::uint8_t state = EntryBatch::kFree;
        if (!item.state.compare_exchange_strong(state, EntryBatch::kTaken) && state == EntryBatch::kDone) {
            return item.look;
        }
        return look_at(batch.reader->fd(), batch.name(index));
    }

    // The per-entry steps after the limit checks, in their fixed order.
    MessageResult<void> visit(WalkFrame& frame, std::size_t index) {
        EntryBatch& batch = *frame.batch;
        // Not a UTF-8 name, ".git" in any case, or reported a link.
        if (!batch.items[index].needs_look) return {};
        const char* entry_name = batch.name(index);
        std::string path = join_path(frame.path, entry_name);
        const int dir_fd = frame.reader->fd();
        const EntryLook look = take_look(batch, index);
        if (look.error != 0) return unexpected(with_error(kCouldNotInspectDirectoryEntry, look.error));
        if (S_ISLNK(look.mode)) return {};
        const bool is_dir = S_ISDIR(look.mode);
        const bool is_file = S_ISREG(look.mode);
        if (!is_dir && !is_file) return {};  // FIFOs, sockets, devices are never queried nor listed

        std::vector<IgnoreVerdict>& answers = answers_;
        answers.clear();
        if (!include_ignored_ && !stack_.empty()) {
            IgnoreVerdict verdict = IgnoreVerdict::None;
            answers.resize(stack_.size(), IgnoreVerdict::None);
            for (std::size_t s = 0; s < stack_.size(); ++s) {
                const IgnoreRules& rules = stack_[s];
                IgnoreVerdict answer = rules.match_self(rules.relative_to_base(path), is_dir);
                if (answer == IgnoreVerdict::None && s < frame.inherited.size()) answer = frame.inherited[s];
                answers[s] = answer;
                if (answer != IgnoreVerdict::None) verdict = answer;  // the innermost answer wins
            }
            if (verdict == IgnoreVerdict::Ignored) {
                if (is_dir) drop_prefetched(batch, index);
                return {};
            }
        }

        if (is_file) {
            if (auto links = refuse_multiple_links(look.links); !links) return links;
            paths_.push_back(std::move(path));
            if (listed_) listed_(paths_.back(), frame.reader);
            return {};
        }
        std::shared_ptr<PrefetchedDirectory> prefetched = lookahead_ ? take_prefetched(batch, index) : nullptr;
        std::shared_ptr<DirReader> child_reader;
        if (prefetched) {
            child_reader = prefetched->reader;
        } else {
            auto child = open_subdirectory(dir_fd, entry_name);
            if (!child) return unexpected(std::move(child.error()));
            child_reader = std::make_shared<DirReader>(std::move(*child));
        }
        if (frames_.size() > kWalkDepthLimit) {
            if (prefetched && prefetched->first) lookahead_->retire(prefetched->first.get());
            return unexpected(std::string(kWalkDepthLimitExceeded));
        }
        WalkFrame next;
        next.ignore_length = stack_.size();
        next.inherited = answers;
        next.inherited.resize(next.ignore_length, IgnoreVerdict::None);
        if (auto loaded = push_gitignore(child_reader->fd(), path, prefetched ? &prefetched->gitignore : nullptr);
            !loaded) {
            return loaded;
        }
        next.reader = std::move(child_reader);
        if (prefetched) {
            next.batch = prefetched->first;
            if (!next.batch) next.ended.emplace(prefetched->step, prefetched->error);
        }
        next.path = std::move(path);
        // `frame` dangles after this push.
        frames_.push_back(std::move(next));
        return {};
    }

    int root_;
    bool include_ignored_;
    const CancelFlag& cancel_;
    const ListedFile& listed_;
    EntryLookahead* lookahead_;
    std::vector<IgnoreRules> stack_;
    std::vector<WalkFrame> frames_;
    std::vector<std::string> paths_;
    std::vector<IgnoreVerdict> answers_;  // per entry; kept to spare an allocation each
};

}  // namespace

DirReader::DirReader(UniqueFd fd)
    : fd_(std::move(fd)), buffer_(new std::uint64_t[kBufferBytes / sizeof(std::uint64_t)]) {}

bool DirReader::next_read(Entry& entry) {
    while (offset_ < filled_) {
        const auto* record =
            reinterpret_cast<const struct dirent64*>(reinterpret_cast<const char*>(buffer_.get()) + offset_);
        offset_ += record->d_reclen;
        const char* name = record->d_name;
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
        entry = {name, record->d_type};
        return true;
    }
    return false;
}

DirReader::Step DirReader::next(Entry& entry) {
    for (;;) {
        if (next_read(entry)) return Step::Entry;
        const ssize_t got = ::getdents64(fd_.get(), buffer_.get(), kBufferBytes);
        if (got < 0) {
            if (errno == EINTR) continue;
            return Step::Error;
        }
        if (got == 0) return Step::End;
        filled_ = static_cast<std::size_t>(got);
        offset_ = 0;
    }
}

MessageResult<DirReader> open_private_entry_reader(int dir, std::string_view context) {
    UniqueFd own(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!own) return unexpected(with_error(context, errno));
    return DirReader(std::move(own));
}

bool is_git_name(std::string_view name) { return name.size() == 4 && ::strncasecmp(name.data(), ".git", 4) == 0; }

MessageResult<UniqueFd> open_workspace_directory(int root, const WorkspacePath& path) {
    UniqueFd current(::fcntl(root, F_DUPFD_CLOEXEC, 3));
    if (!current) return unexpected(with_error(kCouldNotCloneRoot, errno));
    for (std::string_view segment : path.segments()) {
        auto next = open_directory_beneath(current.get(), segment);
        if (!next) return unexpected(std::move(next.error()));
        current = std::move(*next);
    }
    return current;
}

MessageResult<std::vector<IgnoreRules>> load_gitignores_above(int root, const WorkspacePath& start) {
    std::vector<IgnoreRules> stack;
    const auto push = [&](int dir, std::string_view dirpath) -> MessageResult<void> {
        auto rules = load_gitignore(dir, dirpath);
        if (!rules) return unexpected(std::move(rules.error()));
        if (rules->has_value() && !(*rules)->empty()) stack.push_back(std::move(**rules));
        return {};
    };
    UniqueFd current(::fcntl(root, F_DUPFD_CLOEXEC, 3));
    if (!current) return unexpected(with_error(kCouldNotCloneRoot, errno));
    if (auto loaded = push(current.get(), ""); !loaded) return unexpected(std::move(loaded.error()));
    const auto segments = start.segments();
    std::string running;
    for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
        auto next = open_directory_beneath(current.get(), segments[i]);
        if (!next) return unexpected(std::move(next.error()));
        current = std::move(*next);
        if (!running.empty()) running.push_back('/');
        running.append(segments[i]);
        if (auto loaded = push(current.get(), running); !loaded) return unexpected(std::move(loaded.error()));
    }
    return stack;
}

MessageResult<std::optional<IgnoreRules>> load_gitignore(int dir, std::string_view dirpath) {
    return load_looked_gitignore(dir, dirpath, look_at(dir, ".gitignore"));
}

namespace {

MessageResult<std::optional<IgnoreRules>> load_looked_gitignore(int dir, std::string_view dirpath,
                                                                const EntryLook& look) {
    if (look.error != 0) {
        if (look.error == ENOENT) return std::optional<IgnoreRules>();
        return unexpected(with_error(kCouldNotInspectGitignore, look.error));
    }
    if (!S_ISREG(look.mode)) return std::optional<IgnoreRules>();
    if (auto links = refuse_multiple_links(look.links); !links) return unexpected(std::move(links.error()));

    reach_race_point(RacePoint::AfterFirstLook);
    // O_NONBLOCK: a FIFO swapped in after the look must not block the job in
    // open(2), where no cancellation reaches it; the check below refuses it.
    UniqueFd file(::openat(dir, ".gitignore", O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!file) return unexpected(with_error(kCouldNotOpenGitignore, errno));
    struct stat status;
    if (::fstat(file.get(), &status) != 0) return unexpected(with_error(kCouldNotInspectOpenedGitignore, errno));
    if (!S_ISREG(status.st_mode)) return unexpected(std::string(kOpenedGitignoreNotRegular));
    if (auto links = refuse_multiple_links(status.st_nlink); !links) return unexpected(std::move(links.error()));

    auto content = read_capped(file.get(), kGitignoreByteLimit + 1, static_cast<std::uint64_t>(status.st_size));
    if (!content) return unexpected(with_error(kCouldNotReadGitignore, content.error()));
    if (content->size() > kGitignoreByteLimit) return unexpected(std::string(kGitignoreTooLarge));
    if (!is_valid_utf8(*content)) return unexpected(std::string(kGitignoreNotUtf8));

    IgnoreRules rules{std::string(dirpath)};
    std::string_view rest = *content;
    // As git does, a byte-order mark is not part of the first rule.
    if (rest.substr(0, 3) == "\xEF\xBB\xBF") rest.remove_prefix(3);
    std::size_t line_number = 0;
    while (!rest.empty()) {
        const std::size_t newline = rest.find('\n');
        std::string_view line = rest.substr(0, newline);
        if (newline == std::string_view::npos) {
            rest = {};
        } else {
            rest.remove_prefix(newline + 1);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        }
        auto added = rules.add_line(line, ++line_number);
        if (!added) return unexpected(join_error_context(std::move(added.error()), kInvalidGitignorePattern));
    }
    return std::optional<IgnoreRules>(std::move(rules));
}

}  // namespace

MessageResult<std::vector<std::string>> walk_workspace_files(int root, const WorkspacePath& start,
                                                             bool include_ignored, const CancelFlag& cancel,
                                                             const ListedFile& listed, EntryLookahead* lookahead) {
    auto walked = Walker(root, include_ignored, cancel, listed, lookahead).run(start);
    if (lookahead != nullptr) lookahead->close();
    return walked;
}

EntryLookahead::EntryLookahead() : prefetched_(std::make_shared<std::atomic<std::size_t>>(0)) {}
EntryLookahead::~EntryLookahead() = default;

bool EntryLookahead::help() {
    // The walk takes the lock for each read of a directory; helpers neither
    // take it when nothing was offered nor wait for it.
    if (!offered_.load()) return false;
    std::shared_ptr<EntryBatch> batch;
    {
        const std::unique_lock lock(mutex_, std::try_to_lock);
        if (!lock) return false;
        while (!batches_.empty() && batches_.back()->next_offered.load() >= batches_.back()->count) {
            batches_.pop_back();
        }
        if (batches_.empty()) {
            offered_.store(false);
            return false;
        }
        batch = batches_.back();
    }
    // A few at a time: the lock is shared with the walk.
    for (int k = 0; k < 8; ++k) {
        // From the far end: the walk comes from the near one.
        const std::size_t taken = batch->next_offered.fetch_add(1);
        if (taken >= batch->count) break;
        const std::size_t index = batch->count - 1 - taken;
        EntryBatch::Item& item = batch->items[index];
        if (!item.needs_look) continue;
        std::uint8_t state = EntryBatch::kFree;
        if (item.state.compare_exchange_strong(state, EntryBatch::kTaken)) {
            item.look = look_at(batch->reader->fd(), batch->name(index));
            item.state.store(EntryBatch::kDone);
        }
        if (item.type == DT_DIR) prefetch(*batch, index);
    }
    return true;
}

// Opens a subdirectory as the walk would (open_subdirectory's one open),
// looks at its .gitignore and reads its first entries, which are offered in
// turn. Each holds a descriptor until the walk takes or passes it, so only a
// bounded number are open at once.
void EntryLookahead::prefetch(EntryBatch& batch, std::size_t index) {
    if (closed_.load() || prefetched_->load() >= kPrefetchedLimit) return;
    EntryBatch::Item& item = batch.items[index];
    std::uint8_t state = EntryBatch::kFree;
    if (!item.directory_state.compare_exchange_strong(state, EntryBatch::kTaken)) return;
    auto directory = std::make_shared<PrefetchedDirectory>();
    UniqueFd fd(::openat(batch.reader->fd(), batch.name(index), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd) {
        directory->gitignore = look_at(fd.get(), ".gitignore");
        prefetched_->fetch_add(1);
        const std::shared_ptr<std::atomic<std::size_t>> count = prefetched_;
        directory->reader = std::shared_ptr<DirReader>(new DirReader(std::move(fd)), [count](DirReader* reader) {
            delete reader;
            count->fetch_sub(1);
        });
        directory->first = read_entry_batch(directory->reader, directory->step, directory->error);
        if (directory->first) offer(directory->first);
    }
    item.directory = std::move(directory);
    item.directory_state.store(EntryBatch::kDone);
}

void EntryLookahead::offer(const std::shared_ptr<EntryBatch>& batch) {
    const std::lock_guard lock(mutex_);
    // A helper still reading ahead when the walk has ended: nobody needs it.
    if (closed_.load()) return;
    batches_.push_back(batch);
    offered_.store(true);
}

void EntryLookahead::retire(const EntryBatch* batch) {
    const std::lock_guard lock(mutex_);
    for (auto it = batches_.rbegin(); it != batches_.rend(); ++it) {
        if (it->get() == batch) {
            batches_.erase(std::next(it).base());
            return;
        }
    }
}

void EntryLookahead::close() {
    const std::lock_guard lock(mutex_);
    closed_.store(true);
    batches_.clear();
    offered_.store(false);
}

}  // namespace zenlow
