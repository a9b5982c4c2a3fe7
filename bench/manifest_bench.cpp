// The workspace copy and the hashed manifest walk on a real source tree of
// about 20,000 files (system headers, CMake modules, Python and Perl
// libraries, package documentation), each against the standard tool doing the
// same work: `cp -a` for the copy (which does not hash) and
// `find -type f | xargs sha256sum` for the hashed walk. The copy and `cp -a`
// also run on a tree of 250,000 small files (second argument 1); the copy
// and the hashed walk run on one thread (helpers 0) and on the whole pool.
// Warm page cache.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/cancel.h"
#include "common/unique_fd.h"
#include "snapshot/tree_copy.h"
#include "snapshot/tree_walk.h"
#include "source_tree.h"

namespace {

using namespace zenlow;

using bench::SmallFilesTree;
using bench::SourceTree;

// The tree of argument `which`: 0 the source tree, 1 the small files.
struct BenchTree {
    bool ok;
    std::string base;
    std::string source;
};
BenchTree bench_tree(std::int64_t which) {
    if (which == 0) {
        SourceTree& tree = SourceTree::get();
        return {tree.ok(), tree.base(), tree.source()};
    }
    SmallFilesTree& tree = SmallFilesTree::get();
    return {tree.ok(), tree.base(), tree.source()};
}

// Arguments: the tree, then 0 for one thread or 1 for the whole pool.
void BM_CopyWorkspaceTree(benchmark::State& state) {
    const BenchTree tree = bench_tree(state.range(0));
    if (!tree.ok) return state.SkipWithError("could not build the tree");
    const FileCopier copier;
    CopyOptions options{&copier, never_cancelled(), true};
    if (state.range(1) == 0) options.max_helpers = 0;
    const CancelPredicate cancel = never_cancelled();
    UniqueFd source(::open(tree.source.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const std::string dest = tree.base + "/copy";
    std::uint64_t bytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::filesystem::remove_all(dest);
        ::mkdir(dest.c_str(), 0700);
        UniqueFd to(::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        Manifest manifest;
        state.ResumeTiming();
        auto copied = copy_workspace_tree(source.get(), to.get(), "", 0, options, kScanMaxEntries,
                                          kScanMaxBytes, cancel, manifest);
        if (!copied) return state.SkipWithError(copied.error().message.c_str());
        bytes = manifest.bytes;
        state.counters["entries"] = static_cast<double>(manifest.entries.size());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
    std::filesystem::remove_all(dest);
}
BENCHMARK(BM_CopyWorkspaceTree)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_CpArchive(benchmark::State& state) {
    const BenchTree tree = bench_tree(state.range(0));
    if (!tree.ok) return state.SkipWithError("could not build the tree");
    const std::string dest = tree.base + "/cp";
    const std::string command = "cp -a " + tree.source + " " + dest;
    for (auto _ : state) {
        state.PauseTiming();
        std::filesystem::remove_all(dest);
        state.ResumeTiming();
        if (std::system(command.c_str()) != 0) return state.SkipWithError("cp -a failed");
    }
    std::filesystem::remove_all(dest);
}
BENCHMARK(BM_CpArchive)->DenseRange(0, 1)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// Argument: 0 for one thread, 1 for the whole pool.
void BM_WalkManifestHashed(benchmark::State& state) {
    SourceTree& tree = SourceTree::get();
    if (!tree.ok()) return state.SkipWithError("could not build a source tree of 20,000 files");
    UniqueFd source(::open(tree.source().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const CancelPredicate cancel = never_cancelled();
    WalkOptions options{never_cancelled(), true};
    if (state.range(0) == 0) options.max_helpers = 0;
    std::uint64_t bytes = 0;
    for (auto _ : state) {
        auto manifest = walk_manifest(source.get(), options, kScanMaxEntries, kScanMaxBytes, cancel);
        if (!manifest) return state.SkipWithError(manifest.error().message.c_str());
        bytes = manifest->bytes;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_WalkManifestHashed)->DenseRange(0, 1)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FindSha256sum(benchmark::State& state) {
    SourceTree& tree = SourceTree::get();
    if (!tree.ok()) return state.SkipWithError("could not build a source tree of 20,000 files");
    const std::string command = "find " + tree.source() + " -type f -print0 | xargs -0 sha256sum >/dev/null";
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0) return state.SkipWithError("find | sha256sum failed");
    }
}
BENCHMARK(BM_FindSha256sum)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
