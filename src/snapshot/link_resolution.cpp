/*
 * Finds the symbolic links whose resolution leaves the tree by replaying each target against the
 * manifest's own link table, not the filesystem. links_on_escaping_paths maps each link path to
 * its target and runs resolve once per link. resolve keeps the directory reached so far in a
 * PathStack and splices each link it meets in front of the pending components through
 * push_front_components. A resolution adds the links it passed to the shared result only when it
 * climbs above the top or meets an absolute target.
 */
#include "snapshot/link_resolution.h"

#include <deque>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace zenlow {
namespace {

using LinkTargets = std::unordered_map<std::string_view, std::string_view>;

// Pushes the components of `text` in front of `pending`, keeping their order.
void push_front_components(std::deque<std::string_view>& pending, std::string_view text) {
    // Splits on every '/', keeping empty pieces: "a//b/" gives a, "", b, "", and empty text gives
    // one empty piece, which resolve skips. Pushing the pieces in reverse keeps their order:
    // pending [x] and "a/b" become [a, b, x].
    std::vector<std::string_view> components;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t slash = text.find('/', start);
        const std::size_t end = slash == std::string_view::npos ? text.size() : slash;
        components.push_back(text.substr(start, end - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    for (auto it = components.rbegin(); it != components.rend(); ++it) pending.push_front(*it);
}

// A path built component by component, poppable.
class PathStack {
public:
    void push(std::string_view component) {
        // Each push records the old length, so pop restores it exactly, separator included:
        // pushing a then b gives "a/b" with sizes [0, 1], and pop cuts back to "a". pop needs an
        // earlier push.
        sizes_.push_back(path_.size());
        if (!path_.empty()) path_ += '/';
        path_ += component;
    }
    void pop() {
        path_.resize(sizes_.back());
        sizes_.pop_back();
    }
    bool empty() const { return sizes_.empty(); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
    std::vector<std::size_t> sizes_;
};

// Resolves the link at `link_path`; on leaving the tree, adds every link it
// followed to `escaping`.
void resolve(const LinkTargets& links, std::string_view link_path, std::string_view target,
             std::unordered_set<std::string>& escaping) {
    // Views in followed point into the keys of links, which outlive this call; escape copies them
    // into strings.
    std::vector<std::string_view> followed{link_path};
    PathStack stack;
    // Start in the directory that holds the link.
    const std::size_t last_slash = link_path.rfind('/');
    if (last_slash != std::string_view::npos) {
        std::deque<std::string_view> parent;
        push_front_components(parent, link_path.substr(0, last_slash));
        for (std::string_view component : parent)
            if (!component.empty()) stack.push(component);
    }
    const auto escape = [&] {
        for (std::string_view link : followed) escaping.emplace(link);
    };
    // An empty target never escapes.
    if (target.empty()) return;
    if (target.front() == '/') return escape();

    std::deque<std::string_view> pending;
    push_front_components(pending, target);
    // The starting link counts as the first hop, so at most kMaxFollowedLinks links, 40 here,
    // enter followed before a resolution ends.
    int hops = 1;
    while (!pending.empty()) {
        const std::string_view component = pending.front();
        pending.pop_front();
        // Empty pieces come from doubled, leading or trailing slashes and change nothing.
        if (component.empty() || component == ".") continue;
        if (component == "..") {
            if (stack.empty()) return escape();
            stack.pop();
            continue;
        }
        stack.push(component);
        const auto link = links.find(stack.path());
        if (link == links.end()) continue;
        if (hops >= kMaxFollowedLinks) return;  // the kernel gives up with ELOOP
        ++hops;
        followed.push_back(link->first);
        // Example: a/esc -> "up/../x" with a/up -> "../..". The stack is [a]; pushing up finds
        // a/up, which is popped and replaced, leaving pending [.., .., .., x]. The first ..
        // empties the stack and the second climbs above the top, so both a/esc and a/up are
        // recorded.
        stack.pop();  // the link's name is replaced by its target
        if (link->second.empty()) return;
        if (link->second.front() == '/') return escape();
        push_front_components(pending, link->second);
    }
}

}  // namespace

std::unordered_set<std::string> links_on_escaping_paths(const Manifest& manifest) {
    LinkTargets links;
    for (const auto& [path, entry] : manifest.entries) {
        if (entry.kind != EntryKind::Symlink) continue;
        // A link without a target maps to an empty view, which resolve treats as not escaping;
        // keys are views into the manifest's own paths.
        links.emplace(path, entry.revision.target ? std::string_view(*entry.revision.target) : std::string_view());
    }
    std::unordered_set<std::string> escaping;
    // Each link is resolved separately from its own directory. A link on several escaping
    // resolutions is stored once.
    for (const auto& [path, target] : links) resolve(links, path, target, escaping);
    return escaping;
}

}  // namespace zenlow
