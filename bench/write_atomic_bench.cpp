// write_atomic replacing one file again and again: read and digest of the
// current content, temporary written and flushed, rename. The fsync dominates.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/base64.h"
#include "common/cancel.h"
#include "common/unique_fd.h"
#include "workspace/revision_text.h"
#include "workspace/write_atomic.h"

namespace {

// Times repeated replacement of one file; the unchanged content's revision is computed once and
// stays current because every iteration writes the same bytes.
void BM_WriteAtomicReplace(benchmark::State& state) {
    // mkdtemp rewrites the trailing XXXXXX in place, so this must be a writable array rather than
    // a string literal.
    char pattern[] = "/var/tmp/zenlow-bench-XXXXXX";
    if (!::mkdtemp(pattern)) {
        state.SkipWithError("mkdtemp failed");
        return;
    }
    const std::string directory = pattern;
    zenlow::UniqueFd root(::open(pattern, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const std::string content(static_cast<std::size_t>(state.range(0)), 'x');
    const std::string encoded = zenlow::base64_encode(content);
    const std::string revision = zenlow::revision_text(content);
    const zenlow::CancelPredicate cancel = zenlow::never_cancelled();
    // The first write passes no revision and puts the file in place, so each timed iteration
    // replaces an existing file.
    if (!zenlow::write_atomic(root.get(), "f", encoded, std::nullopt, cancel)) {
        state.SkipWithError("first write failed");
        return;
    }
    for (auto _ : state) {
        auto written = zenlow::write_atomic(root.get(), "f", encoded, revision, cancel);
        if (!written) state.SkipWithError(written.error().c_str());
    }
    // Throughput counts raw content bytes, not the larger base64 text: 4096 per iteration for the
    // small argument.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
    std::filesystem::remove_all(directory);
}
// Real time is measured because waiting on the disk flush is not CPU time.
BENCHMARK(BM_WriteAtomicReplace)->Arg(4 << 10)->Arg(4 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
