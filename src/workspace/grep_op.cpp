#include "workspace/grep_op.h"

#include <re2/re2.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>

#include "common/system_error.h"
#include "workspace/utf8_stream.h"
#include "workspace/dir_access.h"
#include "workspace/glob_op.h"
#include "workspace/grep_lines.h"
#include "workspace/pattern.h"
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

// The alternatives of a pattern that is nothing but plain words joined by
// "|" ("spin_lock|mutex_lock"), case-sensitive: a line matches exactly when it
// holds one of them, and memmem finds them far faster than the engine's scan.
// Empty for any other pattern.
std::vector<std::string> plain_alternatives(const GrepRequest& request) {
    if (request.literal || request.ignore_case) return {};
    std::vector<std::string> words;
    std::string_view rest = request.pattern;
    for (;;) {
        const std::size_t bar = rest.find('|');
        const std::string_view word = rest.substr(0, bar);
        if (word.empty() || word.find_first_of("\\.+*?()[]{}^$") != std::string_view::npos) return {};
        words.emplace_back(word);
        if (bar == std::string_view::npos) break;
        rest.remove_prefix(bar + 1);
    }
    if (words.size() < 2) return {};
    return words;
}

// Finds the next place where any of several words occurs, keeping each word's
// next occurrence so that every word is searched once over a file.
class WordSet {
public:
    explicit WordSet(std::vector<std::string> words) : words_(std::move(words)) {}

    void start_file() { next_.assign(words_.size(), kUnknown); }

    bool find(std::string_view text, std::size_t from, std::size_t& begin) {
        std::size_t best = std::string_view::npos;
        for (std::size_t k = 0; k < words_.size(); ++k) {
            if (next_[k] == kUnknown || (next_[k] != std::string_view::npos && next_[k] < from)) {
                const void* hit = from > text.size() ? nullptr
                                                      : ::memmem(text.data() + from, text.size() - from,
                                                                 words_[k].data(), words_[k].size());
                next_[k] = hit == nullptr ? std::string_view::npos
                                          : static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
            }
            best = std::min(best, next_[k]);
        }
        if (best == std::string_view::npos) return false;
        begin = best;
        return true;
    }

private:
    static constexpr std::size_t kUnknown = std::string_view::npos - 1;
    std::vector<std::string> words_;
    std::vector<std::size_t> next_;
};

enum class Flow { Continue, Stop, Fail };

class Searcher {
public:
    Searcher(const RE2& re, const RE2* prefilter, WordSet* words, const GrepRequest& request,
             const CancelFlag& cancel)
        : re_(re), prefilter_(prefilter), words_(words), request_(request), cancel_(cancel) {}

    GrepResult& result() { return result_; }
    std::string& failure() { return failure_; }

    Flow search_file(const std::string& path, std::string_view content) {
        // Lone CRs end lines that "$" in multi-line mode does not see as ended.
        table_built_ = false;
        if ((prefilter_ != nullptr || words_ != nullptr) &&
            std::memchr(content.data(), '\r', content.size()) == nullptr) {
            if (words_ != nullptr) words_->start_file();
            return search_candidates(path, content);
        }
        build_table(content);
        for (std::size_t i = 0; i < lines_.size(); ++i) {
            if (cancelled()) return fail(kOperationCancelled);
            if (const Flow flow = search_line(path, i, lines_.line(i)); flow != Flow::Continue) return flow;
        }
        return Flow::Continue;
    }

private:
    bool cancelled() const { return cancel_ && cancel_->load(std::memory_order_relaxed); }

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
            if (cancelled()) return fail(kOperationCancelled);
            std::size_t begin = 0;
            std::size_t end = 0;
            const bool found = words_ != nullptr ? words_->find(content, from, begin)
                                                 : find_in_line(*prefilter_, content, from, begin, end);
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
            if (cancelled()) return fail(kOperationCancelled);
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

    Flow fail(const char* message) {
        failure_ = message;
        return Flow::Fail;
    }
    Flow stop() {
        result_.truncated = true;
        return Flow::Stop;
    }

    // Adds a context line, or stops when the estimate passes the frame limit.
    bool add_context(std::vector<GrepContextLine>& to, std::size_t index) {
        const std::string_view text = first_chars(lines_.line(index));
        estimate_ = saturating_add(estimate_, saturating_add(text.size(), kGrepContextLineEstimate));
        if (estimate_ > kGrepEstimateLimit) return false;
        to.push_back({index + 1, std::string(text)});
        context_bytes_ = saturating_add(context_bytes_, text.size());
        return true;
    }

    Flow add_match(const std::string& path, std::size_t index, std::string_view line, std::size_t line_chars,
                   const LineMatch& match) {
        if (result_.matches.size() >= request_.limit) return stop();
        const LineWindow window = window_for_match(line, line_chars, match);
        GrepMatch found;
        found.path = path;
        found.line = index + 1;
        found.column = match.column_chars + 1;
        found.text = std::string(window.text);
        found.text_truncated = window.truncated;
        if (window.truncated) found.text_start_column = window.start_column;

        estimate_ = saturating_add(estimate_, saturating_add(path.size() + found.text.size(), kGrepMatchCost));
        if (estimate_ > kGrepEstimateLimit) return stop();
        context_bytes_ = 0;
        if (const std::size_t context = request_.context; context > 0) {
            const std::size_t first = index > context ? index - context : 0;
            for (std::size_t k = first; k < index; ++k) {
                if (!add_context(found.before, k)) return stop();
            }
            const std::size_t remaining = lines_.size() - 1 - index;
            const std::size_t last = context >= remaining ? lines_.size() - 1 : index + context;
            for (std::size_t k = index + 1; k <= last; ++k) {
                if (!add_context(found.after, k)) return stop();
            }
        }

        std::uint64_t match_cost = saturating_add(path.size(), found.text.size());
        match_cost = saturating_add(match_cost, context_bytes_);
        cost_ = saturating_add(cost_, saturating_add(match_cost, kGrepMatchCost));
        if (cost_ > kGrepOutputLimit) return stop();
        result_.matches.push_back(std::move(found));
        return Flow::Continue;
    }

    const RE2& re_;
    const RE2* prefilter_;
    WordSet* words_;
    const GrepRequest& request_;
    const CancelFlag& cancel_;
    LineTable lines_;  // of the current file, when built
    bool table_built_ = false;
    GrepResult result_;
    std::string failure_;
    std::uint64_t cost_ = 0;
    std::uint64_t estimate_ = 0;
    std::uint64_t context_bytes_ = 0;
};

MessageResult<std::optional<Pattern>> compile_filter(const std::optional<std::string>& glob) {
    if (!glob) return std::optional<Pattern>();
    auto pattern = Pattern::compile(*glob, PatternSyntax::Glob);
    if (!pattern) return unexpected(join_error_context(std::move(pattern.error()), kInvalidGlobPattern));
    return std::optional<Pattern>(std::move(*pattern));
}

}  // namespace

MessageResult<GrepResult> grep_workspace(int root, const GrepRequest& request, const CancelFlag& cancel,
                                         const GrepClock& clock) {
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

    std::vector<std::string> files;
    bool single_file = false;
    std::optional<std::string> single_content;
    if (auto dir = open_workspace_directory(root, *search)) {
        dir->reset();
        auto walked = walk_workspace_files(root, *search, false, cancel);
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
    std::sort(files.begin(), files.end());

    const GrepClock now = clock ? clock : [] { return std::chrono::steady_clock::now(); };
    const auto started = now();
    std::optional<WordSet> words;
    if (auto plain = plain_alternatives(request); !plain.empty()) words.emplace(std::move(plain));
    Searcher searcher(re, prefilter, words ? &*words : nullptr, request, cancel);
    std::uint64_t scanned = 0;
    for (const std::string& file : files) {
        if (cancel && cancel->load(std::memory_order_relaxed)) return unexpected(std::string(kOperationCancelled));
        if (now() - started > kGrepTimeLimit) {
            searcher.result().truncated = true;
            break;
        }
        std::string_view filter_text;
        if (single_file) {
            const std::size_t slash = file.rfind('/');
            filter_text = slash == std::string::npos ? std::string_view(file) : std::string_view(file).substr(slash + 1);
        } else {
            filter_text = path_below(file, search_path);
        }
        if (*include && !(*include)->matches(filter_text)) continue;
        if (*exclude && (*exclude)->matches(filter_text)) continue;

        std::string content;
        if (single_content) {
            content = std::move(*single_content);  // read once already
            single_content.reset();
        } else {
            auto read = read_file_capped(root, file, kGrepFileLimit);
            if (!read) {
                if (read.error().find("byte limit") != std::string::npos) continue;
                return unexpected(std::move(read.error()));
            }
            content = std::move(*read);
        }
        scanned = saturating_add(scanned, content.size());
        if (scanned > kGrepScanLimit) {
            searcher.result().truncated = true;
            break;
        }
        if (scan_utf8(content).status != Utf8Status::Complete) continue;
        const Flow flow = searcher.search_file(file, content);
        if (flow == Flow::Fail) return unexpected(std::move(searcher.failure()));
        if (flow == Flow::Stop) break;
    }
    return std::move(searcher.result());
}

}  // namespace zenlow
