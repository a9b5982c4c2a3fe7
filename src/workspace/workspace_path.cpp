/*
 * Checks client path text against the path rules and turns it into a WorkspacePath, and splits a
 * path's text back into its "/"-separated segments. The constructor is private, so
 * validate_workspace_path is the only way a non-root path is made, and segments can trust that no
 * piece is empty.
 */
#include "workspace/workspace_path.h"

namespace zenlow {
namespace {

// Folds only ASCII capitals, so ".GiT" matches while non-ASCII bytes never do.
bool is_git_segment(std::string_view segment) {
    if (segment.size() != 4 || segment[0] != '.') return false;
    constexpr std::string_view kGit = "git";
    for (std::size_t i = 0; i < 3; ++i) {
        char c = segment[i + 1];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != kGit[i]) return false;
    }
    return true;
}

}  // namespace

std::vector<std::string_view> WorkspacePath::segments() const {
    std::vector<std::string_view> parts;
    // Without this, the root's empty text would yield one empty segment instead of none.
    if (text_.empty()) return parts;
    std::string_view rest = text_;
    while (true) {
        const auto slash = rest.find('/');
        parts.push_back(rest.substr(0, slash));
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    return parts;
}

MessageResult<WorkspacePath> validate_workspace_path(std::string_view text, bool allow_root) {
    if (text.empty()) {
        if (allow_root) return WorkspacePath();
        return unexpected(std::string(kPathMustNotBeEmpty));
    }
    // Forbidden characters are checked before the leading "/", so "/a:b" is
    // reported as a forbidden character.
    if (text.find_first_of(std::string_view("\0\\:", 3)) != std::string_view::npos) {
        return unexpected(std::string(kPathForbiddenCharacter));
    }
    if (text.front() == '/') return unexpected(std::string(kPathMustBeRelative));
    // "./a" becomes "a"; "./" alone is the root when allowed, otherwise its empty remainder fails
    // below as an invalid segment.
    if (text.size() > 1 && text.substr(0, 2) == "./") {
        if (text.size() == 2 && allow_root) return WorkspacePath();
        text.remove_prefix(2);
    }
    // Splitting keeps empty pieces: a doubled, leading or trailing "/" and the
    // empty remainder of "./" are invalid segments.
    std::string_view rest = text;
    while (true) {
        const auto slash = rest.find('/');
        const std::string_view segment = rest.substr(0, slash);
        if (segment.empty() || segment == "." || segment == "..") {
            return unexpected(std::string(kPathInvalidSegment));
        }
        if (is_git_segment(segment)) return unexpected(std::string(kGitPathProtected));
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    // The stored text lacks any "./" prefix, so "./a/b" and "a/b" compare equal.
    return WorkspacePath(std::string(text));
}

}  // namespace zenlow
