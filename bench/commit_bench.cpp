// The commit of a copy-strategy changeset that rewrites 1,000 files and adds
// 1,000 (contents taken from the source tree), against `rsync -a --fsync` of
// the same changes from the frozen tree onto an equal copy of the workspace.
// Both run in every iteration, in alternating order, on a warm page cache;
// the reported time is the commit's, the counters are medians in
// milliseconds and the commit's median over rsync's.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "commit/commit_changeset.h"
#include "shell/exec/frozen_run.h"
#include "shell/exec/state_dirs.h"
#include "snapshot/copy_backend.h"
#include "snapshot/snapshot_dirs.h"
#include "source_tree.h"
#include "sys/force_remove_tree.h"

namespace {

using namespace zenlow;
using bench::SourceTree;
using Clock = std::chrono::steady_clock;

// The run name names the live snapshot directory and is carried into the FrozenRun.
constexpr const char* kRun = "bench-commit";
constexpr std::size_t kFiles = 1000;

// Reads the whole file as bytes; a file that cannot be opened yields an empty string.
std::string read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_all(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// 3,000 contents of the source tree, spread over it: the workspace's files,
// their new contents and the added files'.
std::vector<std::string> sample_contents(const std::string& root) {
    // is_regular_file follows symlinks, so the is_symlink test is what keeps links to regular
    // files out of the sample.
    std::vector<std::string> all;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        if (entry.is_regular_file() && !entry.is_symlink()) all.push_back(entry.path().string());
    }
    std::vector<std::string> contents;
    // Picks evenly spaced files at index i × N / 3000. With N = 20,000, i = 1 gives 6 and i = 2999
    // gives 19993. The first 1,000 contents seed the workspace, the next 1,000 become rewrites and
    // the last 1,000 become added files.
    for (std::size_t i = 0; i < 3 * kFiles; ++i) contents.push_back(read_all(all[i * all.size() / (3 * kFiles)]));
    return contents;
}

std::string file_name(const char* prefix, std::size_t i) {
    // Spreads files over 20 directories by i % 20; for example ("f", 47) gives d7/f47.
    return std::string("d") + std::to_string(i % 20) + "/" + prefix + std::to_string(i);
}

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    // Takes the upper middle element for an even count and 0 for none. With 5 iterations this is
    // element 2 of the sorted times.
    return values.empty() ? 0 : values[values.size() / 2];
}

void BM_CommitAgainstRsync(benchmark::State& state) {
    SourceTree& tree = SourceTree::get();
    if (!tree.ok()) return state.SkipWithError("could not build a source tree of 20,000 files");
    if (std::system("rsync --version >/dev/null 2>&1") != 0) return state.SkipWithError("rsync is not installed");
    const std::vector<std::string> contents = sample_contents(tree.source());
    const std::string workspace = tree.base() + "/commit-workspace";
    const std::string copy = tree.base() + "/rsync-workspace";
    const std::string scratch = tree.base() + "/commit-state";
    const CopySnapshotBackend backend;
    std::vector<double> commit_ms, rsync_ms;
    bool rsync_first = false;
    for (auto _ : state) {
        // Every iteration rebuilds the workspace, its rsync copy and the scratch state from
        // nothing, so the commit and rsync always start from the same files.
        for (const std::string& dir : {workspace, copy, scratch}) (void)force_remove_tree(dir);
        for (std::size_t d = 0; d < 20; ++d)
            std::filesystem::create_directories(workspace + "/d" + std::to_string(d));
        for (std::size_t i = 0; i < kFiles; ++i) write_all(workspace + "/" + file_name("f", i), contents[i]);
        // The copy is taken before any change, so rsync applies the same changes to an equal tree.
        if (std::system(("cp -a " + workspace + " " + copy).c_str()) != 0) return state.SkipWithError("cp -a");
        ::mkdir(scratch.c_str(), 0700);
        if (!create_state_dirs(scratch)) return state.SkipWithError("state directories");
        ::mkdir((scratch + "/live/" + kRun).c_str(), 0700);

        UniqueFd root(::open(workspace.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        // The snapshot's base result is used later twice: to collect changes and as the
        // FrozenRun's base.
        auto base = backend.prepare(root.get(), live_snapshot_dir(scratch, kRun), WalkLimits{}, never_cancelled());
        if (!base) return state.SkipWithError(base.error().message.c_str());
        const std::string snapshot = live_snapshot_dir(scratch, kRun);
        // The snapshot gets 1,000 rewrites, each with "changed\n" appended so it differs from the
        // original, and 1,000 new files. That makes 2,000 changes, the count time_commit checks.
        for (std::size_t i = 0; i < kFiles; ++i) {
            write_all(snapshot + "/" + file_name("f", i), contents[kFiles + i] + "changed\n");
            write_all(snapshot + "/" + file_name("new", i), contents[2 * kFiles + i]);
        }
        auto frozen = backend.freeze(scratch, kRun, WalkLimits{});
        if (!frozen) return state.SkipWithError(frozen.error().message.c_str());
        auto changes = backend.collect_changes(*frozen, *base, frozen->unsupported, ChangesetLimits{});
        if (!changes) return state.SkipWithError(changes.error().message.c_str());
        // The tree path is copied before *frozen is moved into the FrozenRun.
        const std::string frozen_tree = frozen->tree;
        const FrozenRun run{std::move(*frozen), kRun, std::move(*changes), std::move(base->base), {}};
        // The trailing slashes make rsync copy the frozen tree's contents into the copy rather
        // than the directory itself.
        const std::string rsync = "rsync -a --fsync " + frozen_tree + "/ " + copy + "/";

        double commit = 0, synced = 0;
        const auto time_commit = [&]() -> bool {
            const Clock::time_point start = Clock::now();
            auto report = commit_changeset(CommitContext{root.get(), workspace, run, scratch, ChangesetLimits{}},
                                           run.changeset);
            commit = ms_since(start);
            return report && report->applied.size() == 2 * kFiles;
        };
        const auto time_rsync = [&]() -> bool {
            const Clock::time_point start = Clock::now();
            const bool ok = std::system(rsync.c_str()) == 0;
            synced = ms_since(start);
            return ok;
        };
        // Because of short-circuiting, the second operation does not run if the first fails. The
        // order alternates so that neither side always runs on a cache the other has just warmed.
        const bool ok = rsync_first ? time_rsync() && time_commit() : time_commit() && time_rsync();
        if (!ok) return state.SkipWithError("the commit or rsync failed");
        rsync_first = !rsync_first;
        // Manual time records only the commit, converted from milliseconds to seconds.
        state.SetIterationTime(commit / 1000.0);
        commit_ms.push_back(commit);
        rsync_ms.push_back(synced);
    }
    state.counters["commit_median_ms"] = median(commit_ms);
    state.counters["rsync_median_ms"] = median(rsync_ms);
    // A ratio of medians; for example, 120 ms over 80 ms gives 1.5.
    state.counters["commit_over_rsync"] = median(commit_ms) / median(rsync_ms);
    // Cleanup runs only when the loop completes; a skip returns before it.
    for (const std::string& dir : {workspace, copy, scratch}) (void)force_remove_tree(dir);
}
BENCHMARK(BM_CommitAgainstRsync)->Iterations(5)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace
