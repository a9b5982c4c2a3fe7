// glob and grep of one long-lived helper process (time from request written to
// answer read) beside whole peer processes doing the same work, and the cost
// of spawning `true`, on a real source tree:
//   glob "**/*.c"       against `fdfind -j1 --glob '*.c'` and
//                       `git ls-files --others --exclude-standard`;
//   grep over a subtree against `rg -j1` for a literal, a case-insensitive
//                       literal and an alternation;
//   glob "**" on a generated tree of 20,000 files under a 1 MiB .gitignore;
//   glob "**" (the whole walk) on two real trees of over 10,000 files (the
//                       source tree of source_tree.h, and a tree of Python,
//                       Perl and Node libraries, locales and time zones)
//                       against `git ls-files --others --exclude-standard`;
//   grep over a whole tree of about 11,000 system headers, CMake modules and
//                       Perl libraries (56 MiB, within the scanned total) on
//                       every core against `rg`, and on one thread (the same
//                       code in this process, the pool left out) against
//                       `rg -j1`.
//
// The source tree is the Linux kernel's (about 79,000 files and 300
// .gitignore files): `apt-get install linux-source-6.1` puts its tarball in
// /usr/src, which is unpacked once into /var/tmp/zenlow-bench-linux, less the
// rule of Debian's packaging that ignores the whole top level (or set
// ZENLOW_BENCH_SOURCE_TREE to another checkout of at least 20,000 files). The
// tree gets a fresh `git init` so that every tool honours the same .gitignore
// files and nothing else. Warm page cache; single-threaded peers.
//
// With ZENLOW_BENCH_BASELINE_HELPER naming another build of the helper (say,
// of the main branch), every helper request is also sent to that one in the
// same iteration: x_baseline is this helper's time over that one's.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/unique_fd.h"
#include "common/worker_pool.h"
#include "workspace/grep_op.h"
#include "peer_process.h"
#include "source_tree.h"

namespace zenlow {
namespace {

using bench::run_peer;
using bench::Silenced;

constexpr const char* kDefaultTreeParent = "/var/tmp/zenlow-bench-linux";
constexpr const char* kKernelTarball = "/usr/src/linux-source-6.1.tar.xz";
constexpr const char* kGrepSubtree = "fs";

int run_shell(const std::string& command) { return std::system(command.c_str()); }

// The source tree, found or unpacked once per run.
const std::string& source_tree() {
    static const std::string tree = [] {
        if (const char* chosen = std::getenv("ZENLOW_BENCH_SOURCE_TREE")) return std::string(chosen);
        const std::string unpacked = std::string(kDefaultTreeParent) + "/linux-source-6.1";
        if (!std::filesystem::exists(unpacked) && std::filesystem::exists(kKernelTarball)) {
            run_shell(std::string("mkdir -p ") + kDefaultTreeParent + " && tar xf " + kKernelTarball + " -C " +
                      kDefaultTreeParent);
        }
        if (!std::filesystem::exists(unpacked)) return std::string();
        if (!std::filesystem::exists(unpacked + "/.git")) {
            // Debian's packaging ignores the whole top level; the upstream rules stay.
            run_shell("sed -i '/^# Debian packaging/,$d' " + unpacked + "/.gitignore");
            run_shell("git -C " + unpacked + " init -q --template= 2>/dev/null");
        }
        return unpacked;
    }();
    return tree;
}

// One helper process with a bound root, answering framed requests; timed
// from the request written to the answer read.
class Helper {
public:
    explicit Helper(const std::string& root, const char* program = ZENLOW_HELPER_PATH) {
        int to_child[2];
        int from_child[2];
        if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
        posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
        char* args[] = {const_cast<char*>(program), nullptr};
        const int spawned = ::posix_spawn(&pid_, program, &actions, nullptr, args, environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(to_child[0]);
        ::close(from_child[1]);
        input_ = UniqueFd(to_child[1]);
        output_ = UniqueFd(from_child[0]);
        if (spawned != 0) throw std::runtime_error("spawn helper");
        struct stat status;
        if (::stat(root.c_str(), &status) != 0) throw std::runtime_error("stat root");
        const nlohmann::json bound = call({{"op", "bind_root"},
                                           {"id", "bind"},
                                           {"root", root},
                                           {"expected_identity",
                                            {{"device", std::to_string(status.st_dev)},
                                             {"file", std::to_string(status.st_ino)}}},
                                           {"protected_paths", nlohmann::json::array()}});
        if (!bound.value("ok", false)) throw std::runtime_error("bind_root: " + bound.dump());
        handle_ = bound["result"]["root_handle"].get<std::string>();
    }
    ~Helper() {
        input_.reset();  // end of input ends the server
        int status = 0;
        if (pid_ > 0) ::waitpid(pid_, &status, 0);
    }

    const std::string& handle() const { return handle_; }

    // With `answered_ms`: the time from the request's first byte written to
    // the answer's last byte read, which leaves out this side's parse.
    nlohmann::json call(const nlohmann::json& request, double* answered_ms = nullptr) {
        const auto start = std::chrono::steady_clock::now();
        const std::string payload = request.dump();
        std::string frame(4, '\0');
        const auto size = static_cast<std::uint32_t>(payload.size());
        for (int i = 0; i < 4; ++i) frame[i] = static_cast<char>(size >> (24 - 8 * i));
        frame += payload;
        write_all(frame);
        std::string header = read_exactly(4);
        std::uint32_t length = 0;
        for (char byte : header) length = (length << 8) | static_cast<unsigned char>(byte);
        const std::string answer = read_exactly(length);
        if (answered_ms != nullptr) {
            *answered_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        }
        return nlohmann::json::parse(answer);
    }

private:
    void write_all(const std::string& bytes) {
        for (std::size_t done = 0; done < bytes.size();) {
            const ssize_t wrote = ::write(input_.get(), bytes.data() + done, bytes.size() - done);
            if (wrote <= 0) throw std::runtime_error("write to helper");
            done += static_cast<std::size_t>(wrote);
        }
    }
    std::string read_exactly(std::size_t size) {
        std::string bytes(size, '\0');
        for (std::size_t done = 0; done < size;) {
            const ssize_t got = ::read(output_.get(), bytes.data() + done, size - done);
            if (got <= 0) throw std::runtime_error("read from helper");
            done += static_cast<std::size_t>(got);
        }
        return bytes;
    }

    pid_t pid_ = -1;
    UniqueFd input_;
    UniqueFd output_;
    std::string handle_;
};

using Clock = std::chrono::steady_clock;

double elapsed_ms(Clock::time_point since) {
    return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
}

// A command of a peer tool, run in `dir`.
struct Peer {
    const char* name;
    std::vector<std::string> argv;
};

double median(std::vector<double> samples) {
    if (samples.empty()) return 0;
    std::sort(samples.begin(), samples.end());
    const std::size_t middle = samples.size() / 2;
    return samples.size() % 2 == 1 ? samples[middle] : (samples[middle - 1] + samples[middle]) / 2;
}

// Each iteration sends the request to the helper (and to the baseline helper,
// if one is named) and then runs every peer and `true` once, so that all of
// them see the same load on a shared machine. The iteration time is the
// helper's; the counters give each one's median in milliseconds and the
// helper's median over each other's.
void compare(benchmark::State& state, const std::string& root, nlohmann::json request, const char* count_key,
             const std::vector<Peer>& peers) {
    if (root.empty()) return state.SkipWithError("no source tree (see the top of walk_bench.cpp)");
    try {
        Helper helper(root);
        request["root_handle"] = helper.handle();
        request["id"] = "bench";
        std::optional<Helper> baseline;
        nlohmann::json baseline_request = request;
        if (const char* program = std::getenv("ZENLOW_BENCH_BASELINE_HELPER")) {
            baseline.emplace(root, program);
            baseline_request["root_handle"] = baseline->handle();
        }
        std::vector<double> helper_times;
        std::vector<double> baseline_times;
        std::vector<double> true_times;
        std::vector<std::vector<double>> peer_times(peers.size());
        std::size_t count = 0;
        bool truncated = false;
        for (auto _ : state) {
            double helper_ms = 0;
            const nlohmann::json answer = helper.call(request, &helper_ms);
            if (!answer.value("ok", false)) return state.SkipWithError(answer.dump().c_str());
            count = answer["result"][count_key].size();
            truncated = answer["result"]["truncated"].get<bool>();
            state.SetIterationTime(helper_ms / 1000);
            helper_times.push_back(helper_ms);
            if (baseline) {
                double baseline_ms = 0;
                const nlohmann::json before = baseline->call(baseline_request, &baseline_ms);
                baseline_times.push_back(baseline_ms);
                if (before["result"] != answer["result"]) return state.SkipWithError("the baseline answers otherwise");
            }
            for (std::size_t k = 0; k < peers.size(); ++k) {
                auto start = Clock::now();
                const int status = run_peer(peers[k].argv, Silenced::all_streams, root).status;
                peer_times[k].push_back(elapsed_ms(start));
                if (status < 0 || status > 1) return state.SkipWithError(("failed: " + peers[k].argv[0]).c_str());
            }
            const auto start = Clock::now();
            run_peer({"true"}, Silenced::all_streams, "/");
            true_times.push_back(elapsed_ms(start));
        }
        const double helper_ms = median(helper_times);
        state.counters["helper_ms"] = helper_ms;
        state.counters["true_ms"] = median(true_times);
        if (baseline) {
            state.counters["baseline_ms"] = median(baseline_times);
            state.counters["x_baseline"] = helper_ms / median(baseline_times);
        }
        for (std::size_t k = 0; k < peers.size(); ++k) {
            state.counters[std::string(peers[k].name) + "_ms"] = median(peer_times[k]);
            state.counters["x_" + std::string(peers[k].name)] = helper_ms / median(peer_times[k]);
        }
        state.counters["results"] = static_cast<double>(count);
        state.counters["truncated"] = truncated ? 1 : 0;
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
    }
}

const Peer kFdfindC{"fdfind", {"fdfind", "-j1", "--type", "f", "--hidden", "--glob", "*.c"}};
const Peer kGitLsFilesC{"git", {"git", "-c", "core.excludesFile=/dev/null", "ls-files", "--others",
                                "--exclude-standard", "*.c"}};

// glob "**/*.c" over the whole tree.
void BM_Glob(benchmark::State& state) {
    compare(state, source_tree(),
            {{"op", "glob"}, {"path", ""}, {"pattern", "**/*.c"}, {"include_ignored", false}, {"limit", 100000}},
            "paths", {kFdfindC, kGitLsFilesC});
}
BENCHMARK(BM_Glob)->Iterations(7)->Unit(benchmark::kMillisecond)->UseManualTime();

// grep over the subtree: a literal, a case-insensitive literal, an alternation.
struct GrepCase {
    const char* pattern;
    bool literal;
    bool ignore_case;
};
constexpr GrepCase kGrepCases[] = {
    {"sb_start_write", true, false},
    {"MAX_LFS_FILESIZE", true, true},
    {"d_make_root|iget_failed|generic_file_llseek", false, false},
};

void BM_Grep(benchmark::State& state) {
    const GrepCase& c = kGrepCases[state.range(0)];
    std::vector<std::string> rg = {"rg", "-j1", "--no-config", "--hidden", "--no-ignore-dot", "--no-ignore-global",
                                   "--no-ignore-exclude", "--no-ignore-parent", "--column", "--line-number"};
    if (c.literal) rg.push_back("-F");
    if (c.ignore_case) rg.push_back("-i");
    rg.insert(rg.end(), {"-e", c.pattern, kGrepSubtree});
    compare(state, source_tree(),
            {{"op", "grep"},
             {"path", kGrepSubtree},
             {"pattern", c.pattern},
             {"literal", c.literal},
             {"ignore_case", c.ignore_case},
             {"include", nullptr},
             {"exclude", nullptr},
             {"context", 0},
             {"limit", 100000}},
            "matches", {{"rg", rg}});
}
BENCHMARK(BM_Grep)->DenseRange(0, 2)->Iterations(7)->Unit(benchmark::kMillisecond)->UseManualTime();

// Outlives the function-local copy below, whose destructor runs before the
// handler that removes the tree.
std::string header_tree_to_remove;

// Headers under 24 KiB, CMake modules and Perl libraries under 128 KiB:
// about 11,000 files and 56 MiB, copied once per run and removed at exit.
const std::string& header_tree() {
    static const std::string tree = [] {
        char pattern[] = "/var/tmp/zenlow-grep-bench-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) return std::string();
        const std::string root = pattern;
        header_tree_to_remove = root;
        std::atexit([] { std::filesystem::remove_all(header_tree_to_remove); });
        const auto copy = [&](const std::string& from, const char* size, const std::string& to) {
            return run_shell("cd " + from + " && find . -type f -size -" + size +
                             " -print0 | rsync -a --files-from=- --from0 . " + root + "/" + to) == 0;
        };
        if (!copy("/usr/include", "24k", "include") || !copy("/usr/share/cmake-3.25", "128k", "cmake") ||
            !copy("/usr/share/perl", "128k", "perl")) {
            return std::string();
        }
        run_shell("git -C " + root + " init -q --template= 2>/dev/null");
        return root;
    }();
    return tree;
}

constexpr GrepCase kTreeGrepCases[] = {
    {"sockaddr", true, false},
    {"SOCKADDR", true, true},
    {"(TODO|FIXME|XXX)\\([a-z]+\\)", false, false},
};

// Each iteration: the helper's grep on the pool (request written to answer
// read), `rg` on every core, the same grep on this thread alone and `rg -j1`.
// Counters: x_rg is the helper over `rg`, x_rg_j1 one thread over `rg -j1`.
void BM_GrepTree(benchmark::State& state) {
    const GrepCase& c = kTreeGrepCases[state.range(0)];
    const std::string& root = header_tree();
    if (root.empty()) return state.SkipWithError("could not copy the header tree");
    std::vector<std::string> rg = {"rg", "--no-config", "--hidden", "--no-ignore-dot", "--no-ignore-global",
                                   "--no-ignore-exclude", "--no-ignore-parent", "--column", "--line-number"};
    if (c.literal) rg.push_back("-F");
    if (c.ignore_case) rg.push_back("-i");
    rg.insert(rg.end(), {"-e", c.pattern, "."});
    std::vector<std::string> rg_one = rg;
    rg_one.insert(rg_one.begin() + 1, "-j1");
    nlohmann::json request = {{"op", "grep"},         {"path", ""},         {"pattern", c.pattern},
                              {"literal", c.literal}, {"ignore_case", c.ignore_case}, {"include", nullptr},
                              {"exclude", nullptr},   {"context", 0},       {"limit", 100000}};
    GrepRequest direct;
    direct.pattern = c.pattern;
    direct.literal = c.literal;
    direct.ignore_case = c.ignore_case;
    direct.limit = 100000;
    try {
        Helper helper(root);
        request["root_handle"] = helper.handle();
        request["id"] = "bench";
        UniqueFd root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        double totals[4] = {0, 0, 0, 0};
        std::size_t count = 0;
        std::size_t one_count = 0;
        bool truncated = false;
        for (auto _ : state) {
            auto start = Clock::now();
            const nlohmann::json answer = helper.call(request);
            const double helper_ms = elapsed_ms(start);
            if (!answer.value("ok", false)) return state.SkipWithError(answer.dump().c_str());
            count = answer["result"]["matches"].size();
            truncated = truncated || answer["result"]["truncated"].get<bool>();
            state.SetIterationTime(helper_ms / 1000);
            totals[0] += helper_ms;
            start = Clock::now();
            if (run_peer(rg, Silenced::all_streams, root).status != 0) return state.SkipWithError("rg failed");
            totals[1] += elapsed_ms(start);
            start = Clock::now();
            auto alone = grep_workspace_on(root_fd.get(), direct, make_cancel_flag(), 0);
            totals[2] += elapsed_ms(start);
            if (!alone) return state.SkipWithError(alone.error().c_str());
            one_count = alone->matches.size();
            start = Clock::now();
            if (run_peer(rg_one, Silenced::all_streams, root).status != 0) return state.SkipWithError("rg -j1 failed");
            totals[3] += elapsed_ms(start);
        }
        if (one_count != count) return state.SkipWithError("one thread and the pool disagree");
        const auto n = static_cast<double>(state.iterations());
        state.counters["helper_ms"] = totals[0] / n;
        state.counters["rg_ms"] = totals[1] / n;
        state.counters["one_thread_ms"] = totals[2] / n;
        state.counters["rg_j1_ms"] = totals[3] / n;
        state.counters["x_rg"] = totals[0] / totals[1];
        state.counters["x_rg_j1"] = totals[2] / totals[3];
        state.counters["pool"] = static_cast<double>(worker_pool_size());
        state.counters["results"] = static_cast<double>(count);
        state.counters["truncated"] = truncated ? 1 : 0;
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
    }
}
BENCHMARK(BM_GrepTree)->DenseRange(0, 2)->Iterations(10)->Unit(benchmark::kMillisecond)->UseManualTime();

// 20,000 files in 400 directories under a root .gitignore of 1 MiB: literal
// names, "*.ext" names, anchored paths and some general wildcards.
const std::string& large_gitignore_tree() {
    static const std::string tree = [] {
        char pattern[] = "/var/tmp/zenlow-walk-bench-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) return std::string();
        const std::string root = pattern;
        std::mt19937 random(7);
        for (int d = 0; d < 400; ++d) {
            const std::string dir = root + "/d" + std::to_string(d % 20) + "/e" + std::to_string(d);
            std::filesystem::create_directories(dir);
            for (int f = 0; f < 50; ++f) std::ofstream(dir + "/f" + std::to_string(f) + ".t" + std::to_string(f % 7));
        }
        std::string rules;
        for (int i = 0; rules.size() < 1048000; ++i) {
            switch (i % 8) {
                case 0: rules += "generated_" + std::to_string(i) + ".o\n"; break;
                case 1: rules += "*.ext" + std::to_string(i % 5000) + "\n"; break;
                case 2: rules += "/d" + std::to_string(i % 20) + "/e" + std::to_string(i) + "/x\n"; break;
                case 3: rules += "cache-" + std::to_string(i) + "/\n"; break;
                case 4: rules += "!keep_" + std::to_string(i) + "\n"; break;
                case 5: rules += "# comment " + std::to_string(i) + "\n"; break;
                case 6: rules += "build-" + std::to_string(i) + "\n"; break;
                default: rules += "tmp" + std::to_string(i % 97) + "*.bak\n"; break;
            }
        }
        rules += "*.t6\n";
        std::ofstream(root + "/.gitignore") << rules;
        run_shell("git -C " + root + " init -q --template= 2>/dev/null");
        std::atexit([] { std::filesystem::remove_all(large_gitignore_tree()); });
        return root;
    }();
    return tree;
}

void BM_LargeGitignoreGlob(benchmark::State& state) {
    compare(state, large_gitignore_tree(),
            {{"op", "glob"}, {"path", ""}, {"pattern", "**"}, {"include_ignored", false}, {"limit", 100000}},
            "paths",
            {{"fdfind", {"fdfind", "-j1", "--type", "f", "--hidden"}},
             {"git", {"git", "-c", "core.excludesFile=/dev/null", "ls-files", "--others", "--exclude-standard"}}});
}
BENCHMARK(BM_LargeGitignoreGlob)->Iterations(3)->Unit(benchmark::kMillisecond)->UseManualTime();

// The git repositories of the whole-tree globs, kept apart from the trees
// (whose walk would otherwise meet their .git) and removed at exit.
std::string glob_git_dirs;

// The command that lists the untracked files of the tree it runs in, with a
// repository of its own outside the tree: as nothing is tracked, every file
// not ignored.
std::vector<std::string> git_untracked(const std::string& name) {
    if (glob_git_dirs.empty()) {
        char pattern[] = "/var/tmp/zenlow-glob-git-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) return {};
        glob_git_dirs = pattern;
        std::atexit([] { std::filesystem::remove_all(glob_git_dirs); });
    }
    const std::string git_dir = glob_git_dirs + "/" + name;
    if (run_shell("git init -q --template= --bare " + git_dir + " 2>/dev/null") != 0) return {};
    return {"git", "--git-dir=" + git_dir, "--work-tree=.", "-c", "core.excludesFile=/dev/null",
            "ls-files", "--others", "--exclude-standard"};
}

// Python, Perl and Node libraries, locales and time zones: about 11,000
// files, copied once per run and removed at exit.
std::string library_tree_to_remove;

const std::string& library_tree() {
    static const std::string tree = [] {
        char pattern[] = "/var/tmp/zenlow-glob-bench-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) return std::string();
        const std::string root = pattern;
        library_tree_to_remove = root;
        std::atexit([] { std::filesystem::remove_all(library_tree_to_remove); });
        const std::string copy = "cd " + root +
                                 " && for d in /usr/lib/python3 /usr/share/perl /usr/share/perl5"
                                 " /usr/lib/x86_64-linux-gnu/perl /usr/lib/node_modules /usr/share/locale"
                                 " /usr/share/zoneinfo; do [ -d $d ] && cp -a $d ./$(echo $d | tr / _); done; true";
        if (run_shell(copy) != 0 || run_shell("test $(find " + root + " -type f | wc -l) -ge 10000") != 0) {
            return std::string();
        }
        return root;
    }();
    return tree;
}

// glob "**" over a whole real tree: 0 the source tree, 1 the library tree.
void BM_GlobWholeTree(benchmark::State& state) {
    bench::SourceTree& source = bench::SourceTree::get();
    const std::string root = state.range(0) == 0 ? (source.ok() ? source.source() : std::string()) : library_tree();
    if (root.empty()) return state.SkipWithError("could not copy the tree");
    std::vector<std::string> git = git_untracked(std::to_string(state.range(0)));
    if (git.empty()) return state.SkipWithError("git init failed");
    compare(state, root,
            {{"op", "glob"}, {"path", ""}, {"pattern", "**"}, {"include_ignored", false}, {"limit", 100000}},
            "paths", {{"git", git}});
    state.counters["pool"] = static_cast<double>(worker_pool_size());
}
BENCHMARK(BM_GlobWholeTree)->DenseRange(0, 1)->Iterations(15)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace
}  // namespace zenlow
