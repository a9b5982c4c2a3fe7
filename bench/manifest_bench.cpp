// The workspace copy and the hashed manifest walk on a real source tree of
// about 20,000 files (system headers, CMake modules, Python and Perl
// libraries, package documentation), each against the standard tool doing the
// same work: `cp -a` for the copy (which does not hash) and
// `find -type f | xargs sha256sum` for the hashed walk. Warm page cache.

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

using bench::SourceTree;

void BM_CopyWorkspaceTree(benchmark::State& state) {
    SourceTree& tree = SourceTree::get();
    if (!tree.ok()) return state.SkipWithError("could not build a source tree of 20,000 files");
    const FileCopier copier;
    const CopyOptions options{&copier, never_cancelled(), true};
    const CancelPredicate cancel = never_cancelled();
    UniqueFd source(::open(tree.source().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const std::string dest = tree.base() + "/copy";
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
BENCHMARK(BM_CopyWorkspaceTree)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CpArchive(benchmark::State& state) {
    SourceTree& tree = SourceTree::get();
    if (!tree.ok()) return state.SkipWithError("could not build a source tree of 20,000 files");
    const std::string dest = tree.base() + "/cp";
    const std::string command = "cp -a " + tree.source() + " " + dest;
    for (auto _ : state) {
        state.PauseTiming();
        std::filesystem::remove_all(dest);
        state.ResumeTiming();
        if (std::system(command.c_str()) != 0) return state.SkipWithError("cp -a failed");
    }
    std::filesystem::remove_all(dest);
}
BENCHMARK(BM_CpArchive)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WalkManifestHashed(benchmark::State& state) {
    SourceTree& tree = SourceTree::get();
    if (!tree.ok()) return state.SkipWithError("could not build a source tree of 20,000 files");
    UniqueFd source(::open(tree.source().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const CancelPredicate cancel = never_cancelled();
    const WalkOptions options{never_cancelled(), true};
    std::uint64_t bytes = 0;
    for (auto _ : state) {
        auto manifest = walk_manifest(source.get(), options, kScanMaxEntries, kScanMaxBytes, cancel);
        if (!manifest) return state.SkipWithError(manifest.error().message.c_str());
        bytes = manifest->bytes;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_WalkManifestHashed)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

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
