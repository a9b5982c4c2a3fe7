// The streamed copy of one 100 MiB file, as the tree copy makes it where the
// file system refuses clones (ext4) and as the commit fills a workspace file:
// a sparse file (three 1 MiB runs of data, the rest holes, a trailing hole
// included) and a dense one of the same size. Argument 0: 0 sparse, 1 dense;
// argument 1: 1 when the copy is synced before the clock stops, as the
// overlay's unmount syncs the lower copy. The counter alloc_mib is what the
// copy holds on disk. Files under /var/tmp, warm page cache for the source.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "common/unique_fd.h"
#include "snapshot/tree_copy.h"

namespace {

using namespace zenlow;
using Clock = std::chrono::steady_clock;

constexpr off_t kMiB = 1048576;
constexpr off_t kFileSize = 100 * kMiB;

class CopyFixtures {
public:
    static CopyFixtures& get() {
        static CopyFixtures fixtures;
        return fixtures;
    }
    bool ok() const { return ok_; }
    std::string source(bool dense) const { return base_ + (dense ? "/dense" : "/sparse"); }
    std::string copy() const { return base_ + "/copy"; }

private:
    CopyFixtures() {
        char pattern[] = "/var/tmp/zenlow-file-copy-bench-XXXXXX";
        if (!::mkdtemp(pattern)) return;
        base_ = pattern;
        std::string block(static_cast<std::size_t>(kMiB), '\0');
        for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 2654435761u) >> 13);
        UniqueFd sparse(::open(source(false).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
        UniqueFd dense(::open(source(true).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
        if (!sparse || !dense) return;
        for (off_t at : {off_t{0}, 40 * kMiB, 70 * kMiB}) {
            if (::pwrite(sparse.get(), block.data(), block.size(), at) != kMiB) return;
        }
        if (::ftruncate(sparse.get(), kFileSize) != 0) return;
        for (off_t at = 0; at < kFileSize; at += kMiB) {
            if (::pwrite(dense.get(), block.data(), block.size(), at) != kMiB) return;
        }
        ok_ = ::fsync(sparse.get()) == 0 && ::fsync(dense.get()) == 0;
    }
    ~CopyFixtures() {
        if (!base_.empty()) std::filesystem::remove_all(base_);
    }
    std::string base_;
    bool ok_ = false;
};

void BM_StreamedFileCopy(benchmark::State& state) {
    CopyFixtures& fixtures = CopyFixtures::get();
    if (!fixtures.ok()) return state.SkipWithError("could not make the 100 MiB files under /var/tmp");
    const bool dense = state.range(0) == 1;
    const bool synced = state.range(1) == 1;
    double allocated_mib = 0;
    for (auto _ : state) {
        ::unlink(fixtures.copy().c_str());
        UniqueFd source(::open(fixtures.source(dense).c_str(), O_RDONLY | O_CLOEXEC));
        UniqueFd copy(::open(fixtures.copy().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
        const Clock::time_point start = Clock::now();
        auto digest = copy_and_hash(source.get(), copy.get(), never_cancelled());
        if (synced) ::fsync(copy.get());
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        if (!digest) return state.SkipWithError(digest.error().message.c_str());
        state.SetIterationTime(seconds);
        struct stat status;
        if (::fstat(copy.get(), &status) == 0) allocated_mib = static_cast<double>(status.st_blocks) * 512 / kMiB;
    }
    state.counters["alloc_mib"] = allocated_mib;
    ::unlink(fixtures.copy().c_str());
}
BENCHMARK(BM_StreamedFileCopy)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

}  // namespace
