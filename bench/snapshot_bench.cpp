// Both snapshot strategies on the 20,000-file source tree for a command that
// changes ten files: prepare, freeze and collect_changes, each timed on its
// own (counters in milliseconds per run; the reported time is their sum).
// Compare with BM_CpArchive (`cp -a` of the tree) and BM_WalkManifestHashed.
// The overlay command mounts the run's layers read-write in namespaces of
// its own; the scan child is the built helper. Warm page cache.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/worker_pool.h"
#include "shell/exec/state_dirs.h"
#include "snapshot/copy_backend.h"
#include "snapshot/overlay_backend.h"
#include "snapshot/scan_spec.h"
#include "snapshot/snapshot_dirs.h"
#include "source_tree.h"
#include "sys/force_remove_tree.h"
#include "sys/mounts.h"
#include "sys/child_namespaces.h"

namespace {

using namespace zenlow;
using bench::SmallFilesTree;
using bench::SourceTree;
using Clock = std::chrono::steady_clock;

constexpr const char* kRun = "bench-run";

// Ten regular files of the tree, spread over it.
std::vector<std::string> ten_files(const std::string& root) {
    std::vector<std::string> all;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        if (entry.is_regular_file() && !entry.is_symlink()) {
            all.push_back(std::filesystem::relative(entry.path(), root).string());
        }
    }
    std::vector<std::string> chosen;
    for (std::size_t i = 0; i < 10; ++i) chosen.push_back(all[i * all.size() / 10]);
    return chosen;
}

void append_line(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd >= 0) {
        (void)!::write(fd, "changed\n", 8);
        ::close(fd);
    }
}

// The command under the overlay strategy: the layers mounted at `merged` in a
// private namespace, the ten files changed through it.
bool run_overlay_command(const std::string& state, const std::string& merged,
                         const std::vector<std::string>& files) {
    const std::string snapshot = live_snapshot_dir(state, kRun);
    const std::string options =
        overlay_mount_options(state + "/live/" + kRun + "/base", snapshot + "/upper", snapshot + "/work");
    const IdMapLines lines = format_id_maps(::getuid(), ::getgid());
    // The child runs library code: no pool thread may be alive at the fork.
    stop_worker_pool_threads();
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (enter_scan_namespaces(lines) != 0 || !make_mounts_private() ||
            !mount_filesystem("overlay", merged, "overlay", MS_NOSUID | MS_NODEV, options)) {
            ::_exit(1);
        }
        for (const std::string& file : files) append_line(merged + "/" + file);
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Argument 0: the source tree; 1: the 250,000-entry tree of small files.
void run_strategy(benchmark::State& state, const SnapshotBackend& backend, bool overlay) {
    std::string base, source;
    if (state.range(0) == 0) {
        SourceTree& tree = SourceTree::get();
        if (!tree.ok()) return state.SkipWithError("could not build a source tree of 20,000 files");
        base = tree.base();
        source = tree.source();
    } else {
        SmallFilesTree& tree = SmallFilesTree::get();
        if (!tree.ok()) return state.SkipWithError("could not build the tree of small files");
        base = tree.base();
        source = tree.source();
    }
    const std::string scratch = base + "/state";
    const std::string merged = base + "/merged";
    ::mkdir(merged.c_str(), 0700);
    const std::vector<std::string> files = ten_files(source);
    UniqueFd root(::open(source.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    double prepare_ms = 0, freeze_ms = 0, collect_ms = 0;
    std::size_t changed = 0;
    for (auto _ : state) {
        (void)force_remove_tree(scratch);
        ::mkdir(scratch.c_str(), 0700);
        if (!create_state_dirs(scratch)) return state.SkipWithError("state directories");
        ::mkdir((scratch + "/live/" + kRun).c_str(), 0700);

        Clock::time_point start = Clock::now();
        auto base =
            backend.prepare(root.get(), live_snapshot_dir(scratch, kRun), WalkLimits{}, never_cancelled());
        const double prepare = ms_since(start);
        if (!base) return state.SkipWithError(base.error().message.c_str());

        if (overlay) {
            if (!run_overlay_command(scratch, merged, files))
                return state.SkipWithError("the command failed");
        } else {
            for (const std::string& file : files) append_line(live_snapshot_dir(scratch, kRun) + "/" + file);
        }

        start = Clock::now();
        auto frozen = backend.freeze(scratch, kRun, WalkLimits{});
        const double freeze = ms_since(start);
        if (!frozen) return state.SkipWithError(frozen.error().message.c_str());
        start = Clock::now();
        auto changes = backend.collect_changes(*frozen, *base, frozen->unsupported, ChangesetLimits{});
        const double collect = ms_since(start);
        if (!changes) return state.SkipWithError(changes.error().message.c_str());
        changed = changes->modified.size();

        state.SetIterationTime((prepare + freeze + collect) / 1000.0);
        prepare_ms += prepare;
        freeze_ms += freeze;
        collect_ms += collect;
    }
    const double runs = static_cast<double>(state.iterations());
    state.counters["prepare_ms"] = prepare_ms / runs;
    state.counters["freeze_ms"] = freeze_ms / runs;
    state.counters["collect_ms"] = collect_ms / runs;
    state.counters["modified"] = static_cast<double>(changed);
    (void)force_remove_tree(scratch);
}

void BM_CopyStrategy(benchmark::State& state) { run_strategy(state, CopySnapshotBackend(), false); }
BENCHMARK(BM_CopyStrategy)->DenseRange(0, 1)->Iterations(3)->Unit(benchmark::kMillisecond)->UseManualTime();

void BM_OverlayStrategy(benchmark::State& state) {
    run_strategy(state, OverlaySnapshotBackend(ZENLOW_HELPER_PATH), true);
}
BENCHMARK(BM_OverlayStrategy)->DenseRange(0, 1)->Iterations(3)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace
