/*
 * Builds the fixed environment a sandboxed command gets from the current account's password entry
 * and the shell policy, and compares it with an environment block a process printed.
 * build_shell_environment resolves the account once and derives PATH from the directories that
 * exist at call time. It adds the proxy variables only when network, port and credential are all
 * present. The diff functions parse the NUL-separated block into a map and report missing,
 * differing and extra names in name order.
 */
#include "shell/exec/command_environment.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "common/path_components.h"
#include "common/system_error.h"
#include "common/utf8.h"

namespace zenlow {
namespace {

constexpr const char* kToolDirectories[] = {".local/bin",   ".cargo/bin",   "go/bin",
                                            ".bun/bin",     ".deno/bin",    ".volta/bin",
                                            ".pyenv/shims", ".rbenv/shims", ".fnm/aliases/default/bin",
                                            ".yarn/bin"};
constexpr const char* kSystemDirectories[] = {"/usr/local/sbin", "/usr/local/bin", "/usr/sbin",
                                              "/usr/bin",        "/sbin",          "/bin"};
constexpr const char* kProxyVariables[] = {"HTTP_PROXY",  "http_proxy", "HTTPS_PROXY",
                                           "https_proxy", "ALL_PROXY",  "all_proxy"};

struct Account {
    std::string name;
    std::string home;
};

MessageResult<Account> current_account() {
    // One zero-filled buffer and no retry: a longer entry is an error.
    std::vector<char> buffer(16384, 0);
    passwd entry{};
    passwd* found = nullptr;
    // getpwuid_r fills entry with pointers into buffer, so the Account built below copies the
    // strings out before buffer goes away.
    const int error_number = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
    const auto failure = [](std::string reason) {
        return unexpected("could not resolve the current user: " + std::move(reason));
    };
    // getpwuid_r returns its error number instead of setting errno; a user with no entry gives
    // zero with found left null, handled next.
    if (error_number != 0) return failure(io_error_text(error_number));
    if (found == nullptr) return failure("no password entry for the current user");
    Account account{found->pw_name ? found->pw_name : "", found->pw_dir ? found->pw_dir : ""};
    if (!is_valid_utf8(account.name)) return failure("user name is not valid UTF-8");
    // A home that is empty or not absolute is refused, since both PATH and HOME are built from it.
    if (account.home.empty() || account.home.front() != '/') return failure("password entry is incomplete");
    return account;
}

bool is_directory(const std::string& path) {
    struct stat status;
    return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

std::string search_path(const std::string& home) {
    std::string path;
    // Only directories that exist now are kept, in table order with the tool directories first; if
    // only home/.cargo/bin and /usr/bin exist, the result is home/.cargo/bin:/usr/bin.
    const auto take = [&path](const std::string& directory) {
        if (!is_directory(directory)) return;
        if (!path.empty()) path += ':';
        path += utf8_lossy(directory);
    };
    for (const char* tool : kToolDirectories) take(join_path(home, tool));
    for (const char* system : kSystemDirectories) take(system);
    return path;
}

CommandEnvironment observed_map(std::string_view block) {
    CommandEnvironment observed;
    for (auto& [name, value] : environment_block_entries(block)) observed[std::move(name)] = std::move(value);
    return observed;
}

}  // namespace

MessageResult<CommandEnvironment> build_shell_environment(const ValidatedShellPolicy& policy,
                                                          const RunLayout& layout,
                                                          std::string_view scratch_mount_path) {
    auto account = current_account();
    if (!account) return unexpected(std::move(account).error());
    CommandEnvironment environment;
    environment["PATH"] = search_path(account->home);
    environment["HOME"] = utf8_lossy(account->home);
    environment["USER"] = account->name;
    environment["LOGNAME"] = account->name;
    environment["LANG"] = policy.lang.value_or("C.UTF-8");
    environment["TERM"] = "dumb";
    environment["TMPDIR"] = utf8_lossy(scratch_mount_path);
    environment["SHELL"] = utf8_lossy(policy.shell);
    // No credential helper from the user's configuration. Git's automatic
    // maintenance runs before the command ends: detached, it would die with the
    // command and leave a gc.pid that holds off the user's own git for hours.
    environment["GIT_CONFIG_COUNT"] = "2";
    environment["GIT_CONFIG_KEY_0"] = "credential.helper";
    environment["GIT_CONFIG_VALUE_0"] = "";
    environment["GIT_CONFIG_KEY_1"] = "gc.autoDetach";
    environment["GIT_CONFIG_VALUE_1"] = "false";
    // All three must be set; with any one absent, no proxy variable is written and the command
    // gets none. Both letter cases of each name get the same URL, and NO_PROXY and no_proxy are
    // set empty as well.
    if (policy.allow_network && policy.egress_proxy_port && layout.proxy_credential) {
        const std::string url = "http://zenlow:" + *layout.proxy_credential +
                                "@127.0.0.1:" + std::to_string(*policy.egress_proxy_port);
        for (const char* name : kProxyVariables) environment[name] = url;
        environment["NO_PROXY"] = "";
        environment["no_proxy"] = "";
    }
    return environment;
}

std::vector<std::pair<std::string, std::string>> environment_block_entries(std::string_view block) {
    std::vector<std::pair<std::string, std::string>> entries;
    while (!block.empty()) {
        // find returns npos when no NUL remains, so min makes the last item run to the end of the
        // block. remove_prefix is clamped too, so a final item without a trailing NUL empties the
        // block.
        const std::size_t end = std::min(block.find('\0'), block.size());
        const std::string item = utf8_lossy(block.substr(0, end));
        block.remove_prefix(std::min(end + 1, block.size()));
        const std::size_t equals = item.find('=');
        // An empty item, from two NULs in a row, has no '=' and is skipped here as well.
        if (equals == std::string::npos) continue;
        entries.emplace_back(item.substr(0, equals), item.substr(equals + 1));
    }
    return entries;
}

std::optional<std::string> describe_environment_differences(const CommandEnvironment& expected,
                                                            const CommandEnvironment& observed,
                                                            const std::vector<std::string>& allowlist) {
    std::vector<std::string> parts;
    for (const auto& [name, value] : expected) {
        const auto seen = observed.find(name);
        if (seen == observed.end()) {
            parts.push_back(name + " is missing");
        } else if (seen->second != value) {
            // Expected names come first, in name order, then the extra names of observed; expected
            // {A=1, B=2} against observed {A=3, C=4} with no allowlist gives "A differs (3 instead
            // of 1); B is missing; C is present but not allowlisted".
            parts.push_back(name + " differs (" + seen->second + " instead of " + value + ")");
        }
    }
    for (const auto& [name, value] : observed) {
        if (expected.count(name) != 0) continue;
        if (std::find(allowlist.begin(), allowlist.end(), name) != allowlist.end()) continue;
        parts.push_back(name + " is present but not allowlisted");
    }
    if (parts.empty()) return std::nullopt;
    std::string joined = parts.front();
    for (std::size_t i = 1; i < parts.size(); ++i) joined += "; " + parts[i];
    return joined;
}

std::optional<std::string> diff_environments(const CommandEnvironment& expected,
                                             std::string_view observed_block) {
    // The allowlist only applies to names absent from expected; an expected PWD is still compared
    // by value.
    return describe_environment_differences(expected, observed_map(observed_block),
                                            {"PWD", "OLDPWD", "SHLVL", "_"});
}

std::optional<std::string> diff_environments_strict(const CommandEnvironment& expected,
                                                    std::string_view observed_block) {
    // With an empty allowlist, every extra name is reported.
    return describe_environment_differences(expected, observed_map(observed_block), {});
}

}  // namespace zenlow
