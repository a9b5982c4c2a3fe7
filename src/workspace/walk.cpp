#include "workspace/walk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <strings.h>
#include <utility>

#include "common/system_error.h"
#include "common/utf8.h"
#include "workspace/dir_access.h"
#include "workspace/race_hook.h"

namespace zenlow {
namespace {

bool walk_cancelled(const CancelFlag& cancel) { return cancel && cancel->load(std::memory_order_relaxed); }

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

// The entries of one read of a directory.
struct EntryBatch {
    struct Item {
        std::uint32_t name_at = 0;  // in `names`
        bool needs_look = false;    // the walk will ask: a UTF-8 name, not ".git", not reported a link
    };

    const char* name(std::size_t index) const { return names.data() + items[index].name_at; }

    std::string names;  // each ending in NUL
    std::vector<Item> items;
    std::size_t count = 0;
};

namespace {

// The rules of dir's .gitignore once fstatat has told of it.
MessageResult<std::optional<IgnoreRules>> load_looked_gitignore(int dir, std::string_view dirpath,
                                                                const EntryLook& look);

// The next read of a directory: its entries, the first of them taken with
// the kernel's help and the rest of that read without; or null when the
// directory ends (or fails) first, with how.
std::unique_ptr<EntryBatch> read_entry_batch(DirReader& reader, DirReader::Step& step, int& error_number) {
    DirReader::Entry entry;
    step = reader.next(entry);
    if (step != DirReader::Step::Entry) {
        error_number = errno;
        return nullptr;
    }
    auto batch = std::make_unique<EntryBatch>();
    do {
        const std::string_view name = entry.name;
        const bool needs_look = is_valid_utf8(name) && !is_git_name(name) && entry.type != DT_LNK;
        batch->items.push_back({static_cast<std::uint32_t>(batch->names.size()), needs_look});
        batch->names.append(name);
        batch->names.push_back('\0');
    } while (reader.next_read(entry));
    batch->count = batch->items.size();
    return batch;
}

// One open directory of the current branch.
struct WalkFrame {
    std::string path;
    std::unique_ptr<DirReader> reader;
    std::unique_ptr<EntryBatch> batch;  // the entries being visited
    std::size_t at = 0;                 // the next of them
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
    Walker(int root, bool include_ignored, const CancelFlag& cancel)
        : root_(root), include_ignored_(include_ignored), cancel_(cancel) {}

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
        first.reader = std::make_unique<DirReader>(std::move(*reader));
        frames_.push_back(std::move(first));

        while (!frames_.empty()) {
            WalkFrame& frame = frames_.back();
            DirReader::Step step = DirReader::Step::Entry;
            int error_number = 0;
            if (!frame.batch || frame.at == frame.batch->count) step = read_batch(frame, error_number);
            if (step == DirReader::Step::End) {
                stack_.erase(stack_.begin() + static_cast<std::ptrdiff_t>(frame.ignore_length), stack_.end());
                frames_.pop_back();
                continue;
            }
            if (walk_cancelled(cancel_)) return unexpected(std::string(kOperationCancelled));
            if (paths_.size() > kWalkEntryLimit - 1) return unexpected(std::string(kWalkEntryLimitExceeded));
            if (step == DirReader::Step::Error) return unexpected(walk_error_text(kCouldNotReadDirectoryEntry, error_number));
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

    MessageResult<void> push_gitignore(int dir, std::string_view dirpath) {
        if (include_ignored_) return {};
        auto rules = load_gitignore(dir, dirpath);
        if (!rules) return unexpected(std::move(rules.error()));
        if (rules->has_value() && !(*rules)->empty()) stack_.push_back(std::move(**rules));
        return {};
    }

    // The next read of the frame's directory: its first entry is the next to
    // visit. The rest of what that read brought is taken along without
    // asking the kernel again.
    DirReader::Step read_batch(WalkFrame& frame, int& error_number) {
        DirReader::Step step = DirReader::Step::Entry;
        frame.batch = read_entry_batch(*frame.reader, step, error_number);
        frame.at = 0;
        return step;
    }

    // The per-entry steps after the limit checks, in their fixed order.
    MessageResult<void> visit(WalkFrame& frame, std::size_t index) {
        EntryBatch& batch = *frame.batch;
        // Not a UTF-8 name, ".git" in any case, or reported a link.
        if (!batch.items[index].needs_look) return {};
        const char* entry_name = batch.name(index);
        std::string path = child_relative_path(frame.path, entry_name);
        const int dir_fd = frame.reader->fd();
        const EntryLook look = look_at(dir_fd, entry_name);
        if (look.error != 0) return unexpected(walk_error_text(kCouldNotInspectDirectoryEntry, look.error));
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
            if (verdict == IgnoreVerdict::Ignored) return {};
        }

        if (is_file) {
            if (auto links = refuse_multiple_links(look.links); !links) return links;
            paths_.push_back(std::move(path));
            return {};
        }
        auto child = open_subdirectory(dir_fd, entry_name);
        if (!child) return unexpected(std::move(child.error()));
        auto child_reader = std::make_unique<DirReader>(std::move(*child));
        if (frames_.size() > kWalkDepthLimit) return unexpected(std::string(kWalkDepthLimitExceeded));
        WalkFrame next;
        next.ignore_length = stack_.size();
        next.inherited = answers;
        next.inherited.resize(next.ignore_length, IgnoreVerdict::None);
        if (auto loaded = push_gitignore(child_reader->fd(), path); !loaded) return loaded;
        next.reader = std::move(child_reader);
        next.path = std::move(path);
        // `frame` dangles after this push.
        frames_.push_back(std::move(next));
        return {};
    }

    int root_;
    bool include_ignored_;
    const CancelFlag& cancel_;
    std::vector<IgnoreRules> stack_;
    std::vector<WalkFrame> frames_;
    std::vector<std::string> paths_;
    std::vector<IgnoreVerdict> answers_;  // per entry; kept to spare an allocation each
};

}  // namespace

DirReader::DirReader(UniqueFd fd) : fd_(std::move(fd)) {}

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
        if (ended_) return Step::End;
        // Made and freed by the thread that lists: a reader may be opened on
        // one thread, listed on another and kept open for its files by a third.
        if (!buffer_) buffer_.reset(new std::uint64_t[kBufferBytes / sizeof(std::uint64_t)]);
        const ssize_t got = ::getdents64(fd_.get(), buffer_.get(), kBufferBytes);
        if (got < 0) {
            if (errno == EINTR) continue;
            return Step::Error;
        }
        if (got == 0) {
            ended_ = true;
            buffer_.reset();
            return Step::End;
        }
        filled_ = static_cast<std::size_t>(got);
        offset_ = 0;
    }
}

MessageResult<DirReader> open_private_entry_reader(int dir, std::string_view context) {
    UniqueFd own(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!own) return unexpected(walk_error_text(context, errno));
    return DirReader(std::move(own));
}

bool is_git_name(std::string_view name) { return name.size() == 4 && ::strncasecmp(name.data(), ".git", 4) == 0; }

MessageResult<UniqueFd> open_workspace_directory(int root, const WorkspacePath& path) {
    UniqueFd current(::fcntl(root, F_DUPFD_CLOEXEC, 3));
    if (!current) return unexpected(walk_error_text(kCouldNotCloneRoot, errno));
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
    if (!current) return unexpected(walk_error_text(kCouldNotCloneRoot, errno));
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
        return unexpected(walk_error_text(kCouldNotInspectGitignore, look.error));
    }
    if (!S_ISREG(look.mode)) return std::optional<IgnoreRules>();
    if (auto links = refuse_multiple_links(look.links); !links) return unexpected(std::move(links.error()));

    reach_race_point(RacePoint::AfterFirstLook);
    // O_NONBLOCK: a FIFO swapped in after the look must not block the job in
    // open(2), where no cancellation reaches it; the check below refuses it.
    UniqueFd file(::openat(dir, ".gitignore", O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!file) return unexpected(walk_error_text(kCouldNotOpenGitignore, errno));
    struct stat status;
    if (::fstat(file.get(), &status) != 0) return unexpected(walk_error_text(kCouldNotInspectOpenedGitignore, errno));
    if (!S_ISREG(status.st_mode)) return unexpected(std::string(kOpenedGitignoreNotRegular));
    if (auto links = refuse_multiple_links(status.st_nlink); !links) return unexpected(std::move(links.error()));

    auto content = read_capped(file.get(), kGitignoreByteLimit + 1, static_cast<std::uint64_t>(status.st_size));
    if (!content) return unexpected(walk_error_text(kCouldNotReadGitignore, content.error()));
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
                                                             bool include_ignored, const CancelFlag& cancel) {
    return Walker(root, include_ignored, cancel).run(start);
}

std::string child_relative_path(std::string_view parent, std::string_view name) {
    std::string path;
    path.reserve(parent.size() + 1 + name.size());
    path.append(parent);
    if (!parent.empty()) path.push_back('/');
    path.append(name);
    return path;
}

std::string walk_error_text(std::string_view context, int error_number) {
    return join_error_context(io_error_text(error_number), context);
}

}  // namespace zenlow
