/*
 * Turns gitignore lines into rules and answers whether a path is ignored, re-included or
 * untouched. Each rule's index is its line order, and the matching rule with the largest index
 * decides. Rules are filed by shape: exact names, single-dot extensions, name suffixes, literal
 * paths, and first-byte buckets for everything else. match_self checks the hash indexes first,
 * then tries only scanned rules newer than the best hit. query falls back to ancestor directories
 * when the path itself gets no verdict.
 */
#include "workspace/ignore_rules.h"

#include <algorithm>

namespace zenlow {
namespace {

// Trailing spaces go unless a backslash escapes them ("a\ " keeps one).
std::string_view trim_trailing_spaces(std::string_view line) {
    std::size_t keep = 0;  // length up to the last character that is not a plain space
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] == ' ') continue;
        if (line[i] == '\\' && i + 1 < line.size()) ++i;
        keep = i + 1;
    }
    return line.substr(0, keep);
}

}  // namespace

IgnoreRules::IgnoreRules(std::string base) : base_(std::move(base)) {
    // A leading "./" is dropped so that relative_to_base cuts only the base's real length.
    if (base_.size() >= 2 && base_.compare(0, 2, "./") == 0) base_.erase(0, 2);
}

MessageResult<void> IgnoreRules::add_line(std::string_view line, std::size_t line_number) {
    if (line.empty() || line.front() == '#') return {};
    std::string_view body = trim_trailing_spaces(line);
    if (body.empty()) return {};
    Rule rule;
    // The negation is stripped before the trailing slash is checked, so "!build/" is a negated
    // directory-only rule.
    if (body.front() == '!') {
        rule.negated = true;
        body.remove_prefix(1);
    }
    if (!body.empty() && body.back() == '/') {
        rule.dir_only = true;
        body.remove_suffix(1);
    }
    // With no slash left, the rule matches the last path component; any slash anchors it to the
    // whole relative path. For example, "/a" and "a/b" are anchored, and the leading slash is then
    // dropped.
    rule.match_name = body.find('/') == std::string_view::npos;
    if (!rule.match_name && body.front() == '/') body.remove_prefix(1);
    if (body.empty()) return {};  // "!", "/" and the like name nothing

    auto pattern = Pattern::compile(body, PatternSyntax::Gitignore);
    if (!pattern) return unexpected("line " + std::to_string(line_number) + ": " + pattern.error());
    rule.pattern = std::move(*pattern);

    // Later lines get larger indexes, and each bucket list below is appended in this order, so
    // every list stays ascending.
    const auto index = static_cast<std::int64_t>(rules_.size());
    const Pattern::Shape shape = rule.pattern.shape();
    const std::string& literal = rule.pattern.literal();
    if (shape == Pattern::Shape::Nothing) {
        // never matches: nothing to index
    } else if (rule.match_name && shape == Pattern::Shape::Literal) {
        names_.note(literal, index, rule.dir_only);
    } else if (rule.match_name && shape == Pattern::Shape::Suffix && literal.size() > 1 && literal[0] == '.' &&
               literal.find('.', 1) == std::string::npos) {
        // Only one-dot suffixes such as ".log" go here, because match_self looks up just the text
        // from a name's last dot. ".tar.gz" therefore falls to name_suffixes_.
        extensions_.note(literal, index, rule.dir_only);
    } else if (rule.match_name && shape == Pattern::Shape::Suffix) {
        name_suffixes_.note(literal, index, rule.dir_only);
        // Each distinct length is kept once, so match_self makes one lookup per length.
        if (std::find(suffix_lengths_.begin(), suffix_lengths_.end(), literal.size()) == suffix_lengths_.end()) {
            suffix_lengths_.push_back(literal.size());
        }
    } else if (!rule.match_name && shape == Pattern::Shape::Literal) {
        paths_.note(literal, index, rule.dir_only);
    } else {
        auto& buckets = rule.match_name ? scanned_names_ : scanned_paths_;
        // Rules are bucketed by the pattern's fixed first byte; a negative first_byte() sends the
        // rule to kAnyByte, which every lookup consults.
        if (buckets.empty()) buckets.resize(kAnyByte + 1);
        const int first = rule.pattern.first_byte();
        buckets[first < 0 ? kAnyByte : static_cast<std::size_t>(first)].push_back(static_cast<std::uint32_t>(index));
    }
    rules_.push_back(std::move(rule));
    return {};
}

void IgnoreRules::Index::note(std::string_view key, std::int64_t index, bool dir_only) {
    // A mask of key lengths and a 256-bit mask of last bytes let find reject most misses without
    // hashing.
    lengths_ |= std::uint64_t{1} << length_bit(key.size());
    if (!key.empty()) {
        const auto last = static_cast<unsigned char>(key.back());
        last_bytes_[last >> 6] |= std::uint64_t{1} << (last & 63);
    }
    map_[std::string(key)].note(index, dir_only);
}

const IgnoreRules::Latest* IgnoreRules::Index::find(std::string_view key) const {
    if (!(lengths_ >> length_bit(key.size()) & 1)) return nullptr;
    if (!key.empty()) {
        const auto last = static_cast<unsigned char>(key.back());
        if (!(last_bytes_[last >> 6] >> (last & 63) & 1)) return nullptr;
    }
    const auto it = map_.find(key);
    return it == map_.end() ? nullptr : &it->second;
}

void IgnoreRules::consult(const Index& index, std::string_view key, bool is_dir, std::int64_t& best) {
    // A directory takes the entry's any index and a file its files index; best only ever grows.
    if (const Latest* latest = index.find(key)) best = std::max(best, is_dir ? latest->any : latest->files);
}

IgnoreVerdict IgnoreRules::match_self(std::string_view path, bool is_dir) const {
    const std::size_t slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    std::int64_t best = -1;
    consult(names_, name, is_dir, best);
    consult(paths_, path, is_dir, best);
    // The key runs from the last dot, and a trailing dot gives none: for "a.tar.gz" it is ".gz".
    if (const std::size_t dot = name.rfind('.'); dot != std::string_view::npos && dot + 1 < name.size()) {
        consult(extensions_, name.substr(dot), is_dir, best);
    }
    for (std::size_t length : suffix_lengths_) {
        if (length <= name.size()) consult(name_suffixes_, name.substr(name.size() - length), is_dir, best);
    }
    // The other rules that could apply, newest first; only a later rule than
    // the best hit could change the answer.
    struct Candidates {
        const std::uint32_t* begin;
        const std::uint32_t* end;  // the next to try is end[-1]
    };
    // There are at most four lists: the first-byte bucket and the kAnyByte bucket, for both names
    // and paths.
    Candidates lists[4];
    std::size_t count = 0;
    auto add = [&](const std::vector<std::vector<std::uint32_t>>& buckets, std::string_view text) {
        if (buckets.empty() || text.empty()) return;
        for (std::size_t bucket : {static_cast<std::size_t>(static_cast<unsigned char>(text[0])), kAnyByte}) {
            const auto& list = buckets[bucket];
            if (!list.empty()) lists[count++] = {list.data(), list.data() + list.size()};
        }
    };
    add(scanned_names_, name);
    add(scanned_paths_, path);
    // Merges the ascending lists from their ends, always taking the largest remaining index.
    for (;;) {
        Candidates* newest = nullptr;
        for (std::size_t k = 0; k < count; ++k) {
            if (lists[k].end != lists[k].begin && (newest == nullptr || lists[k].end[-1] > newest->end[-1])) {
                newest = &lists[k];
            }
        }
        if (newest == nullptr) break;
        const std::uint32_t index = *--newest->end;
        // Every remaining candidate is older than best, so none can change the answer.
        if (static_cast<std::int64_t>(index) <= best) break;
        const Rule& rule = rules_[index];
        // A directory-only rule never applies to a file; the search moves on to the next
        // candidate.
        if (rule.dir_only && !is_dir) continue;
        if (rule.pattern.matches(rule.match_name ? name : path)) {
            best = index;
            // The first match is the newest candidate, so it wins.
            break;
        }
    }
    if (best < 0) return IgnoreVerdict::None;
    return rules_[static_cast<std::size_t>(best)].negated ? IgnoreVerdict::Reincluded : IgnoreVerdict::Ignored;
}

IgnoreVerdict IgnoreRules::query(std::string_view path, bool is_dir) const {
    IgnoreVerdict verdict = match_self(path, is_dir);
    // Each ancestor is tried as a directory, nearest first: "a/b/c" tries "a/b", then "a". The
    // loop stops at a verdict, at a missing slash, or at a leading slash.
    for (std::size_t end = path.size(); verdict == IgnoreVerdict::None;) {
        end = end == 0 ? std::string_view::npos : path.rfind('/', end - 1);
        if (end == std::string_view::npos || end == 0) break;
        verdict = match_self(path.substr(0, end), true);
    }
    return verdict;
}

std::string_view IgnoreRules::relative_to_base(std::string_view workspace_path) const {
    if (base_.empty()) return workspace_path;
    // A path no longer than the base gives an empty view; otherwise the base and its slash are
    // cut, so base "src" turns "src/a.c" into "a.c".
    if (workspace_path.size() <= base_.size()) return {};
    return workspace_path.substr(base_.size() + 1);
}

}  // namespace zenlow
