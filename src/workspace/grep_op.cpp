#include "workspace/grep_op.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <numeric>

#include "common/pool_sort.h"
#include "common/system_error.h"
#include "common/worker_pool.h"
#include "workspace/dir_access.h"
#include "workspace/glob_op.h"
#include "workspace/grep_lines.h"
#include "workspace/held_directories.h"
#include "workspace/literal_finder.h"
#include "workspace/parallel_walk.h"
#include "workspace/pattern.h"
#include "workspace/utf8_stream.h"
#include "workspace/walk.h"
#include "workspace/workspace_path.h"

namespace zenlow {
namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

RE2::Options engine_options(const GrepRequest& request) {
    RE2::Options options;  // UTF-8, leftmost-first, "." not matching a line break
    options.set_log_errors(false);
    options.set_literal(request.literal);
    options.set_case_sensitive(!request.ignore_case);
    return options;
}

// Whether the pattern, searched over a whole file in multi-line mode, finds a
// match in every line that it matches on its own. Then a search of the whole
// buffer can skip the lines in between. Only "\A", "\z" and switching
// multi-line mode off tell the two apart ("\b" sees a line break like the end
// of a line); matches that run over a line break merely cost a wasted look.
bool buffer_search_is_safe(std::string_view pattern) {
    if (pattern.find("\\A") != std::string_view::npos || pattern.find("\\z") != std::string_view::npos) return false;
    for (std::size_t at = pattern.find("(?"); at != std::string_view::npos; at = pattern.find("(?", at + 2)) {
        std::size_t i = at + 2;
        while (i < pattern.size() && std::string_view("imsU").find(pattern[i]) != std::string_view::npos) ++i;
        if (i < pattern.size() && pattern[i] == '-') return false;
    }
    return true;
}

// Plain words joined by "|": empty when `text` is anything else.
std::vector<std::string> plain_words(std::string_view text) {
    std::vector<std::string> words;
    for (;;) {
        const std::size_t bar = text.find('|');
        const std::string_view word = text.substr(0, bar);
        if (word.empty() || word.find_first_of("\\.+*?()[]{}^$") != std::string_view::npos) return {};
        words.emplace_back(word);
        if (bar == std::string_view::npos) return words;
        text.remove_prefix(bar + 1);
    }
}

// Whether a pattern holds a "|" outside every group and class. Refuses, as
// if it did, what this reading could mistake: quoted text and named classes.
bool may_alternate_at_top(std::string_view pattern) {
    if (pattern.find("\\Q") != std::string_view::npos || pattern.find("[:") != std::string_view::npos) return true;
    std::size_t depth = 0;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        const char c = pattern[i];
        if (c == '\\') {
            ++i;
        } else if (c == '[') {
            ++i;
            if (i < pattern.size() && pattern[i] == '^') ++i;
            if (i < pattern.size() && pattern[i] == ']') ++i;
            for (; i < pattern.size() && pattern[i] != ']'; ++i) {
                if (pattern[i] == '\\') ++i;
            }
        } else if (c == '(') {
            ++depth;
        } else if (c == ')') {
            if (depth == 0) return true;
            --depth;
        } else if (c == '|' && depth == 0) {
            return true;
        }
    }
    return false;
}

// Words of which every match holds one, for a case-sensitive pattern that is
// plain words joined by "|" ("spin_lock|mutex_lock"), or that begins with a
// group of them the rest cannot do without ("(TODO|FIXME)\(.*\)"): a line
// can match only where it holds one of them, and finding those is far faster
// than the engine's scan. Empty for any other pattern.
std::vector<std::string> required_alternatives(const GrepRequest& request) {
    if (request.literal || request.ignore_case) return {};
    const std::string_view pattern = request.pattern;
    if (std::vector<std::string> words = plain_words(pattern); !words.empty()) return words;
    std::size_t open = 0;
    if (pattern.substr(0, 3) == "(?:") {
        open = 3;
    } else if (pattern.substr(0, 1) == "(") {
        open = 1;
    } else {
        return {};
    }
    const std::size_t close = pattern.find(')', open);
    if (close == std::string_view::npos) return {};
    const std::string_view rest = pattern.substr(close + 1);
    // The group may not be left out, nor the match go round it.
    if (!rest.empty() && std::string_view("?*{").find(rest.front()) != std::string_view::npos) return {};
    if (may_alternate_at_top(rest)) return {};
    return plain_words(pattern.substr(open, close - open));
}

// Finds the next place where any of several words occurs, keeping each word's
// next occurrence so that every word is searched once over a file.
class WordSet {
public:
    explicit WordSet(const std::vector<std::string>& words) {
        for (const std::string& word : words) words_.push_back(*LiteralFinder::make(word, false));
    }

    void start_file() { next_.assign(words_.size(), kUnknown); }

    bool find(std::string_view text, std::size_t from, std::size_t& begin) {
        std::size_t best = std::string_view::npos;
        for (std::size_t k = 0; k < words_.size(); ++k) {
            if (next_[k] == kUnknown || (next_[k] != std::string_view::npos && next_[k] < from)) {
                next_[k] = words_[k].find(text, from);
            }
            best = std::min(best, next_[k]);
        }
        if (best == std::string_view::npos) return false;
        begin = best;
        return true;
    }

private:
    static constexpr std::size_t kUnknown = std::string_view::npos - 1;
    std::vector<LiteralFinder> words_;
    std::vector<std::size_t> next_;
};

enum class Flow { Continue, Stop, Fail };

// A match found ahead of the merge, with what it adds to the frame-size
// estimate and to the output cost. Both only grow along the search, so a match
// fits exactly when the totals before it plus these still fit.
struct PendingMatch {
    GrepMatch match;
    std::uint64_t estimate = 0;
    std::uint64_t cost = 0;
};

// What searching one file found, merged later in path order.
struct FileOutcome {
    enum class Kind { Skipped, Failed, Read };
    Kind kind = Kind::Skipped;
    std::string failure;      // Failed
    std::uint64_t size = 0;   // Read
    bool searched = false;    // Read and valid UTF-8
    std::vector<PendingMatch> matches;
    // Stop: a bound was passed within this file alone, so the whole search
    // stops here at the latest; Fail: cancelled.
    Flow end = Flow::Continue;
    std::uint64_t estimate = 0;  // of all matches
};

// Searches one file at a time for one worker. Matches are counted against the
// limits as if the file were the first: the totals of the files before it only
// add to that, so where this file alone passes a bound the merge stops too.
class FileSearcher {
public:
    FileSearcher(const RE2& re, const RE2* prefilter, std::optional<WordSet> words,
                 std::optional<LiteralFinder> literal, const GrepRequest& request, const CancelFlag& cancel,
                 const std::atomic<bool>& abandoned)
        : re_(re),
          prefilter_(prefilter),
          words_(std::move(words)),
          literal_(std::move(literal)),
          request_(request),
          cancel_(cancel),
          abandoned_(abandoned) {}

    void search_file(const std::string& path, std::string_view content, FileOutcome& outcome) {
        out_ = &outcome;
        outcome.end = search(path, content);
        outcome.estimate = estimate_;
        estimate_ = 0;
        cost_ = 0;
        out_ = nullptr;
    }

private:
    Flow search(const std::string& path, std::string_view content) {
        // Lone CRs end lines that "$" in multi-line mode does not see as ended.
        table_built_ = false;
        if ((prefilter_ != nullptr || words_ || literal_) &&
            std::memchr(content.data(), '\r', content.size()) == nullptr) {
            if (words_) words_->start_file();
            return search_candidates(path, content);
        }
        build_table(content);
        for (std::size_t i = 0; i < lines_.size(); ++i) {
            if (cancelled()) return Flow::Fail;
            if (const Flow flow = search_line(path, i, lines_.line(i)); flow != Flow::Continue) return flow;
        }
        return Flow::Continue;
    }

    // Abandoned work is never merged, so it may end as if cancelled.
    bool cancelled() const {
        return (cancel_ && cancel_->load(std::memory_order_relaxed)) || abandoned_.load(std::memory_order_relaxed);
    }

    void build_table(std::string_view content) {
        if (!table_built_) lines_.build(content);
        table_built_ = true;
    }

    // Searches only the lines where a search of the whole file finds a match
    // (lines are LF-terminated here): most files have none, and in the rest
    // the lines in between are skipped without one engine call each. Lines are
    // numbered by counting LFs; the line table is built only for context.
    Flow search_candidates(const std::string& path, std::string_view content) {
        std::size_t line_index = 0;
        std::size_t line_start = 0;  // of line_index
        std::size_t from = 0;
        for (;;) {
            if (cancelled()) return Flow::Fail;
            std::size_t begin = 0;
            std::size_t end = 0;
            bool found = false;
            if (literal_) {
                begin = literal_->find(content, from);
                found = begin != std::string_view::npos;
            } else if (words_) {
                found = words_->find(content, from, begin);
            } else {
                found = find_in_line(*prefilter_, content, from, begin, end);
            }
            if (!found) return Flow::Continue;
            // Nothing follows a final line break: no line starts there.
            if (begin == content.size() && !content.empty() && content.back() == '\n') return Flow::Continue;
            const auto* before = static_cast<const char*>(
                ::memrchr(content.data() + line_start, '\n', begin - line_start));
            if (before != nullptr) {
                const std::size_t start = static_cast<std::size_t>(before - content.data()) + 1;
                line_index += count_line_feeds(content.substr(line_start, start - line_start));
                line_start = start;
            }
            const auto* after = static_cast<const char*>(
                std::memchr(content.data() + begin, '\n', content.size() - begin));
            const std::size_t line_end = after == nullptr ? content.size() : static_cast<std::size_t>(after - content.data());
            if (request_.context > 0) build_table(content);
            if (cancelled()) return Flow::Fail;
            const std::string_view line = content.substr(line_start, line_end - line_start);
            if (const Flow flow = search_line(path, line_index, line); flow != Flow::Continue) return flow;
            if (line_end >= content.size()) return Flow::Continue;
            from = line_end + 1;
            line_start = from;
            ++line_index;
        }
    }

    Flow search_line(const std::string& path, std::size_t index, std::string_view line) {
        std::size_t line_chars = 0;  // counted on the first match of a long line
        Flow flow = Flow::Continue;
        for_each_line_match(re_, line, [&](const LineMatch& match) {
            if (line_chars == 0 && line.size() > kGrepLineLimit) line_chars = count_chars(line);
            flow = add_match(path, index, line, line.size() > kGrepLineLimit ? line_chars : 0, match);
            return flow == Flow::Continue;
        });
        return flow;
    }

    // Adds a context line, or stops when the estimate passes the frame limit.
    bool add_context(std::vector<GrepContextLine>& to, std::size_t index, std::uint64_t& estimate,
                     std::uint64_t& bytes) {
        const std::string_view text = first_chars(lines_.line(index));
        estimate = saturating_add(estimate, saturating_add(text.size(), kGrepContextLineEstimate));
        if (saturating_add(estimate_, estimate) > kGrepEstimateLimit) return false;
        to.push_back({index + 1, std::string(text)});
        bytes = saturating_add(bytes, text.size());
        return true;
    }

    Flow add_match(const std::string& path, std::size_t index, std::string_view line, std::size_t line_chars,
                   const LineMatch& match) {
        if (out_->matches.size() >= request_.limit) return Flow::Stop;
        const LineWindow window = window_for_match(line, line_chars, match);
        PendingMatch pending;
        GrepMatch& found = pending.match;
        found.path = path;
        found.line = index + 1;
        found.column = match.column_chars + 1;
        found.text = std::string(window.text);
        found.text_truncated = window.truncated;
        if (window.truncated) found.text_start_column = window.start_column;

        std::uint64_t estimate = saturating_add(path.size() + found.text.size(), kGrepMatchCost);
        if (saturating_add(estimate_, estimate) > kGrepEstimateLimit) return Flow::Stop;
        std::uint64_t context_bytes = 0;
        if (const std::size_t context = request_.context; context > 0) {
            const std::size_t first = index > context ? index - context : 0;
            for (std::size_t k = first; k < index; ++k) {
                if (!add_context(found.before, k, estimate, context_bytes)) return Flow::Stop;
            }
            const std::size_t remaining = lines_.size() - 1 - index;
            const std::size_t last = context >= remaining ? lines_.size() - 1 : index + context;
            for (std::size_t k = index + 1; k <= last; ++k) {
                if (!add_context(found.after, k, estimate, context_bytes)) return Flow::Stop;
            }
        }

        std::uint64_t match_cost = saturating_add(path.size(), found.text.size());
        match_cost = saturating_add(saturating_add(match_cost, context_bytes), kGrepMatchCost);
        if (saturating_add(cost_, match_cost) > kGrepOutputLimit) return Flow::Stop;
        estimate_ = saturating_add(estimate_, estimate);
        cost_ = saturating_add(cost_, match_cost);
        pending.estimate = estimate;
        pending.cost = match_cost;
        out_->matches.push_back(std::move(pending));
        return Flow::Continue;
    }

    const RE2& re_;
    const RE2* prefilter_;
    std::optional<WordSet> words_;
    std::optional<LiteralFinder> literal_;
    const GrepRequest& request_;
    const CancelFlag& cancel_;
    const std::atomic<bool>& abandoned_;
    LineTable lines_;  // of the current file, when built
    bool table_built_ = false;
    FileOutcome* out_ = nullptr;
    std::uint64_t cost_ = 0;      // of this file's matches
    std::uint64_t estimate_ = 0;  // of this file's matches
};

// The directories from the root down to the last file's parent, kept open so
// that the next file in path order, mostly a neighbour, opens with one call.
class DirectoryChain {
public:
    explicit DirectoryChain(int root) : root_(root) {}

    // The parent directory of `path` (a file), opened a segment at a time
    // from the deepest directory it shares with the last one; never follows a
    // link.
    MessageResult<int> parent_of(std::string_view path) {
        std::size_t depth = 0;
        std::size_t at = 0;
        for (std::size_t slash; (slash = path.find('/', at)) != std::string_view::npos; at = slash + 1, ++depth) {
            const std::string_view segment = path.substr(at, slash - at);
            if (depth < names_.size() && names_[depth] == segment) continue;
            names_.resize(depth);
            fds_.resize(depth);
            const std::string name(segment);
            auto opened = open_subdirectory(depth == 0 ? root_ : fds_.back().get(), name.c_str());
            if (!opened) return unexpected(std::move(opened.error()));
            names_.push_back(name);
            fds_.push_back(std::move(*opened));
        }
        names_.resize(depth);
        fds_.resize(depth);
        return depth == 0 ? root_ : fds_.back().get();
    }

private:
    int root_;
    std::vector<std::string> names_;
    std::vector<UniqueFd> fds_;
};

MessageResult<std::optional<Pattern>> compile_filter(const std::optional<std::string>& glob) {
    if (!glob) return std::optional<Pattern>();
    auto pattern = Pattern::compile(*glob, PatternSyntax::Glob);
    if (!pattern) return unexpected(join_error_context(std::move(pattern.error()), kInvalidGlobPattern));
    return std::optional<Pattern>(std::move(*pattern));
}

// A file of the walk's list, opened beneath its parent directory as the walk
// holds it open (`parent`, when not -1) or else beneath the worker's open
// directories: the same path rules, checks and messages as read_file_capped
// from the root.
MessageResult<void> read_listed_file(const std::string& file, DirectoryChain& directories, int parent,
                                     std::string& content) {
    auto path = validate_workspace_path(file, false);
    if (!path) return unexpected(std::move(path.error()));
    if (parent < 0) {
        auto opened_parent = directories.parent_of(path->text());
        if (!opened_parent) return unexpected(std::move(opened_parent.error()));
        parent = *opened_parent;
    }
    auto opened = open_regular_beneath(parent, std::move(*path));
    if (!opened) return unexpected(std::move(opened.error()));
    return read_opened_capped_into(*opened, kGrepFileLimit, content);
}

// Files are read and searched ahead on the pool, each into its own outcome;
// whichever thread completes the next file in path order merges every
// completed outcome from there on, applying the checks of a one-file-at-a-time
// loop (cancellation, time, failures, scanned total, limits) in path order.
// Nothing found past the point where that loop would have stopped is merged.
class ParallelSearch {
public:
    // `done` is set when the merge ends, which abandons every search still running.
    ParallelSearch(const GrepRequest& request, const CancelFlag& cancel, const GrepClock& now, std::size_t files,
                   std::atomic<bool>& done)
        : request_(request),
          cancel_(cancel),
          now_(now),
          count_(files),
          outcomes_(new std::atomic<FileOutcome*>[files]),
          done_(done) {
        for (std::size_t i = 0; i < files; ++i) outcomes_[i].store(nullptr, std::memory_order_relaxed);
    }
    ~ParallelSearch() {
        for (std::size_t i = 0; i < count_; ++i) delete outcomes_[i].load(std::memory_order_relaxed);
    }
    ParallelSearch(const ParallelSearch&) = delete;
    ParallelSearch& operator=(const ParallelSearch&) = delete;

    bool ended() const { return done_.load(); }

    // Starts the clock; the file loop's time limit counts from here.
    void start() { started_ = now_(); }

    // Waits until file `index` may start: it is the next to merge, or it lies
    // within a bounded distance ahead and what waits to be merged is small.
    bool admit(std::size_t index) {
        if (!may_start(index)) {
            std::unique_lock lock(wait_mutex_);
            ++waiting_;
            room_.wait(lock, [&] { return done_.load() || may_start(index); });
            --waiting_;
        }
        return !done_.load();
    }

    // Publishes the outcome of file `index` and merges what is ready. One
    // thread merges at a time: a thread that finds another merging leaves its
    // request behind, and the merging one goes round again before it stops.
    void complete(std::size_t index, FileOutcome outcome) {
        pending_bytes_.fetch_add(outcome.size + outcome.estimate);
        outcomes_[index].store(new FileOutcome(std::move(outcome)));
        if (merge_requests_.fetch_add(1) != 0) return;
        for (;;) {
            std::size_t requests = merge_requests_.load();
            if (merge_ready()) {
                const std::lock_guard lock(wait_mutex_);
                if (waiting_ > 0) room_.notify_all();
            }
            if (merge_requests_.compare_exchange_strong(requests, 0)) return;
        }
    }

    // Merges file `index`, the next in path order, while no other thread
    // takes part.
    void merge_alone(std::size_t index, FileOutcome& outcome) {
        merge(outcome);
        frontier_.store(index + 1);
        if (index + 1 == count_) done_.store(true);
    }

    MessageResult<GrepResult> take() {
        if (!failure_.empty()) return unexpected(std::move(failure_));
        return std::move(result_);
    }

private:
    static constexpr std::size_t kLookahead = 256;
    // Bytes read and found ahead of the merge: bounds the memory, and the work
    // wasted past the scanned total, of one request.
    static constexpr std::uint64_t kPendingBytes = 16 << 20;

    bool may_start(std::size_t index) const {
        const std::size_t frontier = frontier_.load();
        return index == frontier || (index < frontier + kLookahead && pending_bytes_.load() <= kPendingBytes);
    }

    // By the one merging thread: merges every outcome from the frontier on that is
    // there. True when the frontier moved or the search ended.
    bool merge_ready() {
        bool advanced = false;
        for (std::size_t next = frontier_.load(); !done_.load() && next < count_; ++next) {
            std::unique_ptr<FileOutcome> outcome(outcomes_[next].exchange(nullptr));
            if (!outcome) break;
            merge(*outcome);
            pending_bytes_.fetch_sub(outcome->size + outcome->estimate);
            frontier_.store(next + 1);
            advanced = true;
            if (next + 1 == count_) done_.store(true);
        }
        return advanced || done_.load();
    }

    void fail(std::string message) {
        failure_ = std::move(message);
        done_.store(true);
    }
    void truncate() {
        result_.truncated = true;
        done_.store(true);
    }

    // One step of the file loop, with the file's outcome in place of its search.
    void merge(FileOutcome& outcome) {
        if (cancel_ && cancel_->load(std::memory_order_relaxed)) return fail(kOperationCancelled);
        if (now_() - started_ > kGrepTimeLimit) return truncate();
        if (outcome.kind == FileOutcome::Kind::Skipped) return;
        if (outcome.kind == FileOutcome::Kind::Failed) return fail(std::move(outcome.failure));
        scanned_ = saturating_add(scanned_, outcome.size);
        if (scanned_ > kGrepScanLimit) return truncate();
        if (!outcome.searched) return;
        for (PendingMatch& pending : outcome.matches) {
            if (result_.matches.size() >= request_.limit) return truncate();
            estimate_ = saturating_add(estimate_, pending.estimate);
            if (estimate_ > kGrepEstimateLimit) return truncate();
            cost_ = saturating_add(cost_, pending.cost);
            if (cost_ > kGrepOutputLimit) return truncate();
            result_.matches.push_back(std::move(pending.match));
        }
        if (outcome.end == Flow::Stop) return truncate();
        if (outcome.end == Flow::Fail) return fail(kOperationCancelled);
    }

    const GrepRequest& request_;
    const CancelFlag& cancel_;
    const GrepClock& now_;
    std::chrono::steady_clock::time_point started_;
    const std::size_t count_;

    // Outcomes waiting to be merged, published by the threads that made them.
    std::unique_ptr<std::atomic<FileOutcome*>[]> outcomes_;
    std::atomic<std::size_t> frontier_{0};  // the next file to merge
    std::atomic<std::uint64_t> pending_bytes_{0};
    std::atomic<bool>& done_;  // the merge has ended: later work is abandoned

    std::mutex wait_mutex_;  // for room_ and waiting_
    std::condition_variable room_;
    std::size_t waiting_ = 0;

    // Requests to merge since the merging thread last looked; the thread that
    // raises it from zero merges, and with it the result below is handed on.
    std::atomic<std::size_t> merge_requests_{0};
    GrepResult result_;
    std::string failure_;
    std::uint64_t scanned_ = 0;
    std::uint64_t cost_ = 0;
    std::uint64_t estimate_ = 0;
};

// Files searched on the pool while the walk goes on, so that the walk,
// which must end before the paths can be sorted, is no longer time that
// nothing else uses. The merge takes these outcomes in path order in place of
// searching those files again. Like the merge's look-ahead, the threads stop
// taking files once what they read passes the scanned total (the merge never
// gets further) or what they found passes a bound on memory.
class SearchAhead {
public:
    // By the walk's threads, for the files listed together in one directory:
    // each one's place among the files listed so far, or kNoListedTag. The
    // directory is kept open for the threads that read them while the
    // process-wide budget allows: each costs a descriptor until its files
    // are read.
    void listed(const std::vector<ListedFileSlot>& files, const std::shared_ptr<const DirReader>& parent) {
        std::shared_ptr<const DirReader> held;
        if (take_held_directory()) {
            // Shares ownership with a guard that gives the directory back
            // when its last file lets go.
            auto guard = std::make_shared<HeldDirectory>(parent);
            held = std::shared_ptr<const DirReader>(guard, parent.get());
        }
        // Places are taken together, then filled without a lock: a thread
        // waiting for files would otherwise sleep on it, and waking it costs
        // more than the search of a file.
        const std::size_t first = reserved_.fetch_add(files.size());
        for (std::size_t k = 0; k < files.size(); ++k) {
            const std::size_t index = first + k;
            if (index >= kCapacity) break;  // past the walk's limit: left to the merge
            Slot& added = slot_made(index);
            added.path = files[k].path;
            added.parent = held;
            if (held) holding_.fetch_add(1);
            added.look = files[k].look;
            *files[k].tag = index;
            added.ready.store(true);
        }
        if (sleepers_.load() > 0) wake(files.size() > 1);
    }

    // When the walk has queued a directory or ended.
    void walk_changed(const ParallelWalk& walk) {
        if (sleepers_.load() > 0) wake(walk.ended());
    }

    // By each pool thread that joins, until the walk ends and no file is
    // left or a bound is passed. The walk comes first: it is what everything
    // waits for.
    void work(ParallelWalk& walk,
              const std::function<FileOutcome(const std::string&, int, std::optional<FileLook>*)>& examine) {
        for (;;) {
            if (walk.help()) continue;
            const bool searching =
                !walk.stopped() && read_.load() <= kGrepScanLimit && found_.load() <= kFoundBytes;
            std::size_t index = claimed_.load();
            if (searching && is_ready(index)) {
                if (!claimed_.compare_exchange_weak(index, index + 1)) continue;
                Slot& taken = slot(index);
                taken.outcome = examine(*taken.path, taken.parent ? taken.parent->fd() : -1,
                                        taken.look);
                taken.searched = true;
                if (taken.parent) {
                    taken.parent.reset();
                    holding_.fetch_sub(1);
                }
                read_.fetch_add(taken.outcome.size);
                found_.fetch_add(taken.outcome.estimate);
                continue;
            }
            if (walk.ended() && !walk.has_queued()) return;
            std::unique_lock lock(mutex_);
            sleepers_.fetch_add(1);
            more_.wait(lock, [&] {
                return walk.ended() || walk.has_queued() || (searching && is_ready(claimed_.load()));
            });
            sleepers_.fetch_sub(1);
        }
    }

    // After the walk: the outcome of the file listed `index`th, if searched,
    // kept here until this is destroyed.
    FileOutcome* outcome(std::size_t index) {
        if (index >= std::min(reserved_.load(), kCapacity)) return nullptr;
        Slot& listed = slot(index);
        return listed.searched ? &listed.outcome : nullptr;
    }

    // After the walk: closes the directories kept for files left unsearched
    // (the search stopped ahead of them), which the merge opens its own way.
    void let_go_of_directories() {
        if (holding_.load() == 0) return;
        for (std::size_t index = 0; index < std::min(reserved_.load(), kCapacity); ++index) {
            slot(index).parent.reset();
        }
        holding_.store(0);
    }

    ~SearchAhead() {
        for (auto& chunk : chunks_) delete[] chunk.load();
    }

private:
    static constexpr std::uint64_t kFoundBytes = 16 << 20;
    static constexpr std::size_t kChunk = 256;
    // The walk lists at most kWalkEntryLimit files ahead.
    static constexpr std::size_t kChunks = (kWalkEntryLimit + kChunk - 1) / kChunk;
    static constexpr std::size_t kCapacity = kChunks * kChunk;

    struct HeldDirectory {
        explicit HeldDirectory(std::shared_ptr<const DirReader> reader) : reader(std::move(reader)) {}
        ~HeldDirectory() { give_back_held_directory(); }
        HeldDirectory(const HeldDirectory&) = delete;
        HeldDirectory& operator=(const HeldDirectory&) = delete;
        std::shared_ptr<const DirReader> reader;
    };

    struct Slot {
        const std::string* path = nullptr;  // the walk's own, unchanged until it ends
        std::shared_ptr<const DirReader> parent;  // or null: opened from the root
        FileOutcome outcome;
        bool searched = false;  // outcome is filled
        std::optional<FileLook>* look = nullptr;  // where the search puts the walk's look, if it makes one
        std::atomic<bool> ready{false};  // path, parent and look are filled
    };

    Slot& slot(std::size_t index) { return chunks_[index / kChunk].load()[index % kChunk]; }

    // The slot's chunk made by whichever lister reaches it first.
    Slot& slot_made(std::size_t index) {
        std::atomic<Slot*>& chunk = chunks_[index / kChunk];
        if (chunk.load() == nullptr) {
            auto made = std::make_unique<Slot[]>(kChunk);
            Slot* expected = nullptr;
            if (chunk.compare_exchange_strong(expected, made.get())) made.release();
        }
        return slot(index);
    }

    bool is_ready(std::size_t index) const {
        if (index >= kCapacity) return false;
        const Slot* chunk = chunks_[index / kChunk].load();
        return chunk != nullptr && chunk[index % kChunk].ready.load();
    }

    void wake(bool all) {
        const std::lock_guard lock(mutex_);
        if (all) {
            more_.notify_all();
        } else {
            more_.notify_one();
        }
    }

    std::array<std::atomic<Slot*>, kChunks> chunks_{};
    std::atomic<std::size_t> reserved_{0};  // places taken by listers
    std::atomic<std::size_t> holding_{0};   // slots still holding their directory
    std::atomic<std::size_t> claimed_{0};
    std::atomic<std::uint64_t> read_{0};
    std::atomic<std::uint64_t> found_{0};
    std::atomic<std::size_t> sleepers_{0};
    std::mutex mutex_;  // for sleeping on more_
    std::condition_variable more_;
};

// What one thread needs to search files: taken by one thread at a time.
struct WorkerState {
    WorkerState(int root, FileSearcher searcher) : directories(root), searcher(std::move(searcher)) {}
    std::mutex in_use;
    DirectoryChain directories;
    FileSearcher searcher;
    std::string content;  // of the file being searched; its storage serves file after file
};

}  // namespace

MessageResult<GrepResult> grep_workspace(int root, const GrepRequest& request, const CancelFlag& cancel,
                                         const GrepClock& clock) {
    return grep_workspace_on(root, request, cancel, worker_pool_size(), clock);
}

MessageResult<GrepResult> grep_workspace_on(int root, const GrepRequest& request, const CancelFlag& cancel,
                                            std::size_t helpers, const GrepClock& clock) {
    const RE2::Options options = engine_options(request);
    const RE2 re(request.pattern, options);
    if (!re.ok()) return unexpected(join_error_context(re.error(), kInvalidSearchPattern));
    auto include = compile_filter(request.include);
    if (!include) return unexpected(std::move(include.error()));
    auto exclude = compile_filter(request.exclude);
    if (!exclude) return unexpected(std::move(exclude.error()));

    // The search over whole files that skips lines which cannot match.
    std::unique_ptr<RE2> multi_line;
    const RE2* prefilter = nullptr;
    if (!request.pattern.empty()) {
        if (request.literal) {
            prefilter = &re;
        } else if (buffer_search_is_safe(request.pattern)) {
            multi_line = std::make_unique<RE2>("(?m)" + request.pattern, options);
            if (multi_line->ok()) prefilter = multi_line.get();
        }
    }

    auto search = validate_workspace_path(request.path, true);
    if (!search) return unexpected(std::move(search.error()));
    const std::string& search_path = search->text();

    // Pool threads beside the calling one; a speculative search during the
    // walk has no use for more than the pool has.
    const std::size_t helper_count = std::min(helpers, worker_pool_size());
    std::atomic<bool> abandoned{false};
    const std::vector<std::string> plain = required_alternatives(request);
    const std::optional<LiteralFinder> literal =
        request.literal ? LiteralFinder::make(request.pattern, request.ignore_case) : std::nullopt;
    std::vector<std::unique_ptr<WorkerState>> workers;
    for (std::size_t k = 0; k <= helper_count; ++k) {
        std::optional<WordSet> words;
        if (!plain.empty()) words.emplace(plain);
        workers.push_back(std::make_unique<WorkerState>(
            root, FileSearcher(re, prefilter, std::move(words), literal, request, cancel, abandoned)));
    }
    // Never more threads at once than workers: one is always free.
    const auto take_worker = [&]() -> WorkerState& {
        for (std::size_t k = 0;; k = (k + 1) % workers.size()) {
            if (workers[k]->in_use.try_lock()) return *workers[k];
        }
    };

    bool single_file = false;
    std::optional<std::string> single_content;

    // The walk's look at a file it listed without one, made beside the
    // search, which opened the file or left it unopened.
    const auto look_at = [&](const std::string& file, WorkerState& worker, int parent,
                             std::optional<FileLook>* look) {
        if (look == nullptr) return;
        if (parent < 0) {
            auto opened = worker.directories.parent_of(file);
            if (!opened) return;  // left to the pass in walk order
            parent = *opened;
        }
        const std::size_t slash = file.rfind('/');
        *look = look_at_listed_file(parent, file.substr(slash == std::string::npos ? 0 : slash + 1).c_str());
    };
    // The outcome of one file: the loop's steps up to its search.
    const auto examine = [&](const std::string& file, WorkerState& worker, int parent,
                             std::optional<FileLook>* look) {
        FileOutcome outcome;
        // The merge's own check of the flag, which stays set, fails the request.
        if (cancel && cancel->load(std::memory_order_relaxed)) return outcome;
        std::string_view filter_text;
        if (single_file) {
            const std::size_t slash = file.rfind('/');
            filter_text = slash == std::string::npos ? std::string_view(file) : std::string_view(file).substr(slash + 1);
        } else {
            filter_text = path_below(file, search_path);
        }
        if ((*include && !(*include)->matches(filter_text)) ||
            (*exclude && (*exclude)->matches(filter_text))) {
            look_at(file, worker, parent, look);
            return outcome;
        }

        std::string& content = worker.content;
        if (single_content) {
            content = std::move(*single_content);  // read once already
            single_content.reset();
        } else if (auto read = read_listed_file(file, worker.directories, parent, content); !read) {
            look_at(file, worker, parent, look);
            if (read.error().find("byte limit") == std::string::npos) {
                outcome.kind = FileOutcome::Kind::Failed;
                outcome.failure = std::move(read.error());
            }
            return outcome;
        } else if (look != nullptr) {
            look->emplace();  // opened as a regular file with one link, as the look requires
        }
        outcome.kind = FileOutcome::Kind::Read;
        outcome.size = content.size();
        if (scan_utf8(content).status != Utf8Status::Complete) return outcome;
        outcome.searched = true;
        worker.searcher.search_file(file, content, outcome);
        return outcome;
    };
    const auto examine_on_any = [&](const std::string& file, int parent, std::optional<FileLook>* look) {
        WorkerState& worker = take_worker();
        const std::unique_lock held(worker.in_use, std::adopt_lock);
        return examine(file, worker, parent, look);
    };

    std::vector<std::string> files;
    // Files searched during the walk, found by each file's tag.
    std::optional<SearchAhead> ahead;
    std::vector<std::size_t> tags;
    if (auto dir = open_workspace_directory(root, *search)) {
        dir->reset();
        MessageResult<std::vector<std::string>> walked = std::vector<std::string>();
        if (helper_count == 0) {
            walked = walk_workspace_files(root, *search, false, cancel);
        } else {
            ahead.emplace();
            std::optional<ParallelWalk> walk;
            walk.emplace(
                root, false, cancel,
                [&](const std::vector<ListedFileSlot>& files,
                    const std::shared_ptr<const DirReader>& parent) { ahead->listed(files, parent); },
                [&] { ahead->walk_changed(*walk); }, 1 + helper_count, true);
            if (auto begun = walk->begin(*search); !begun) {
                walked = unexpected(std::move(begun.error()));
            } else {
                run_indexed(1 + helper_count, helper_count, [&](std::size_t) { ahead->work(*walk, examine_on_any); });
                auto finished = walk->finish();
                if (!finished) {
                    walked = unexpected(std::move(finished.error()));
                } else {
                    ahead->let_go_of_directories();
                    tags = std::move(finished->tags);
                    walked = std::move(finished->paths);
                }
            }
        }
        if (!walked) return unexpected(std::move(walked.error()));
        files = std::move(*walked);
    } else if (search->is_root()) {
        return unexpected(std::move(dir.error()));
    } else {
        auto content = read_file_capped(root, search_path, kGrepFileLimit);
        if (!content) return unexpected(std::move(content.error()));
        single_file = true;
        single_content = std::move(*content);
        files.push_back(search_path);
    }

    // Path order.
    std::vector<std::size_t> order(files.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    sort_on_pool(
        order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return files[a] < files[b]; },
        helper_count);
    // The outcome found during the walk for the file `index`th in path order, if any.
    const auto found_ahead = [&](std::size_t index) -> FileOutcome* {
        const std::size_t listed = order[index];
        return listed < tags.size() && tags[listed] != kNoListedTag ? ahead->outcome(tags[listed]) : nullptr;
    };

    // Clock readings are made by the merge, one file at a time, in path order.
    const GrepClock now = clock ? clock : [] { return std::chrono::steady_clock::now(); };
    ParallelSearch merged(request, cancel, now, files.size(), abandoned);
    merged.start();

    // The files found ahead up to the first that was not are merged here
    // alone: handing them out would cost more than merging them.
    std::size_t first_missing = 0;
    for (; first_missing < files.size() && !merged.ended(); ++first_missing) {
        FileOutcome* const found = found_ahead(first_missing);
        if (found == nullptr) break;
        merged.merge_alone(first_missing, *found);
    }
    if (merged.ended()) return merged.take();
    const std::size_t rest = files.size() - first_missing;
    const std::size_t merge_helpers = std::min(helper_count, rest == 0 ? 0 : rest - 1);
    run_indexed(rest, merge_helpers, [&](std::size_t offset) {
        const std::size_t index = first_missing + offset;
        if (FileOutcome* const found = found_ahead(index)) {
            if (!merged.ended()) merged.complete(index, std::move(*found));
            return;
        }
        if (!merged.admit(index)) return;
        merged.complete(index, examine_on_any(files[order[index]], -1, nullptr));
    });
    return merged.take();
}

}  // namespace zenlow
