#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/response_error.h"
#include "workspace/pattern.h"

namespace zenlow {

enum class IgnoreVerdict : std::uint8_t { None, Ignored, Reincluded };

// The rules of one .gitignore file, relative to the directory that holds it
// (its base: a workspace-relative path, empty for the root).
//
// Line syntax: blank lines and lines starting with "#" add nothing; trailing
// unescaped spaces are trimmed; "!" negates; a trailing "/" restricts the rule
// to directories; a "/" at the start or in the middle anchors the rule to the
// base, otherwise it matches an entry's name at any depth. Within one set the
// last matching rule decides.
//
// A .gitignore may hold tens of thousands of rules, so literal names, "*.ext"
// names and anchored literal paths are looked up in hash maps; only the other
// rules are tried one by one, from the last, and only those that could still
// beat the best lookup hit.
class IgnoreRules {
public:
    explicit IgnoreRules(std::string base);

    // Adds one line; `line_number` (from 1) only words the error. The only
    // refused syntax is an unclosed "[".
    MessageResult<void> add_line(std::string_view line, std::size_t line_number);

    const std::string& base() const noexcept { return base_; }
    bool empty() const noexcept { return rules_.empty(); }

    // `path` relative to the base: "c/d.txt" for the entry a/b/c/d.txt of base a/b.
    IgnoreVerdict match_self(std::string_view path, bool is_dir) const;
    // match_self, and when no rule matches the path itself, each parent
    // directory in turn, nearest first; the first one with an answer gives it.
    IgnoreVerdict query(std::string_view path, bool is_dir) const;

    // The part of a workspace-relative path below the base; the path must lie
    // below it.
    std::string_view relative_to_base(std::string_view workspace_path) const;

private:
    struct Rule {
        Pattern pattern;
        bool negated = false;
        bool dir_only = false;
        bool match_name = false;  // no "/" in the rule: tested against the last segment
    };
    // The latest rule of a lookup key: among all rules, and among those that
    // also match files (not directory-only). -1 for none.
    struct Latest {
        std::int64_t any = -1;
        std::int64_t files = -1;
        void note(std::int64_t index, bool dir_only) {
            any = index;
            if (!dir_only) files = index;
        }
    };
    // Lookup keys and their latest rules. Most names meet no rule, so a key
    // whose length or last byte no stored key has is turned away before it
    // is hashed (an empty index turns every key away).
    class Index {
    public:
        void note(std::string_view key, std::int64_t index, bool dir_only);
        const Latest* find(std::string_view key) const;

    private:
        struct Hash {
            using is_transparent = void;
            std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
        };
        static std::size_t length_bit(std::size_t length) noexcept { return length < 63 ? length : 63; }
        std::unordered_map<std::string, Latest, Hash, std::equal_to<>> map_;
        std::uint64_t lengths_ = 0;        // bit n: a key of n bytes (63: of 63 or more)
        std::uint64_t last_bytes_[4] = {};  // bit b: a key ending in byte b
    };

    static void consult(const Index& index, std::string_view key, bool is_dir, std::int64_t& best);

    std::string base_;
    std::vector<Rule> rules_;
    Index names_;          // literal names
    Index extensions_;     // "*.ext" names with one dot, by ".ext": one lookup by the name's own
    Index name_suffixes_;  // other "*suffix" names, by the suffix
    std::vector<std::size_t> suffix_lengths_;
    Index paths_;          // anchored literal paths
    // Every other rule, in file order, by the byte its match must start with
    // (kAnyByte when that varies): rules for names and rules for paths.
    static constexpr std::size_t kAnyByte = 256;
    std::vector<std::vector<std::uint32_t>> scanned_names_;
    std::vector<std::vector<std::uint32_t>> scanned_paths_;
};

}  // namespace zenlow
