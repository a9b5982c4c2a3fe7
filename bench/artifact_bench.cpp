// The artifact store at its largest size: publish of a 1 GiB recipe (4096
// parts of 256 KiB) and inspect_artifact of a 1 GiB file, each beside
// `openssl dgst -sha256` of the same 1 GiB (the SHA-256 floor with the CPU's
// SHA extensions). The "x_openssl" counter is the operation's time divided
// by openssl's. The data lives under /var/tmp and is removed at exit.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/sha256.h"
#include "common/unique_fd.h"
#include "peer_process.h"
#include "protocol/request.h"
#include "workspace/artifact/inspect.h"
#include "workspace/artifact/publish.h"

namespace zenlow {
namespace {

using bench::run_openssl_dgst;

// Each part is 262144 bytes (256 KiB), and with kParts 4096 the total is 4096 × 262144 =
// 1,073,741,824 bytes. That is the byte count every benchmark here passes to SetBytesProcessed.
constexpr std::size_t kPartSize = 262144;
constexpr std::size_t kParts = 4096;
constexpr const char* kWholeFile = "whole.bin";

// Built once through files(). It holds the temporary directory and a directory descriptor on it,
// against which inspect_artifact and publish_artifact resolve relative paths. It also holds the
// recipe of part files and the hex SHA-256 of all parts in order.
struct ArtifactFiles {
    std::string dir;
    UniqueFd root;
    std::vector<ArtifactPart> recipe;
    std::string digest;

    // Each part is written both to its own file and appended to whole.bin, so whole.bin, the
    // recipe and digest all describe the same bytes in the same order. A mkdtemp failure throws
    // out of the static initialisation in files().
    ArtifactFiles() {
        char pattern[] = "/var/tmp/zenlow-artifact-bench.XXXXXX";
        if (!::mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
        dir = pattern;
        std::filesystem::create_directory(dir + "/parts");
        std::ofstream whole(dir + "/" + kWholeFile, std::ios::binary);
        // The fixed seed makes the contents the same on every run. Each 64-bit draw fills 8 bytes,
        // so one part takes 262144 / 8 = 32768 draws.
        std::mt19937_64 random(3);
        std::string part(kPartSize, '\0');
        Sha256 all;
        for (std::size_t n = 0; n < kParts; ++n) {
            for (std::size_t i = 0; i < part.size(); i += 8) {
                const auto v = random();
                std::memcpy(part.data() + i, &v, 8);
            }
            const std::string path = "parts/" + std::to_string(n);
            // The temporary stream is closed at the end of the statement, so each part file is
            // complete before the next part is generated.
            std::ofstream(dir + "/" + path, std::ios::binary) << part;
            whole << part;
            all.update(part);
            recipe.push_back({path, part.size(), sha256_hex(part)});
        }
        // Finished after the loop, so the digest covers all 4096 parts concatenated, matching
        // whole.bin.
        digest = all.finish_hex();
        // whole.bin's stream is still open here and is flushed when the constructor returns,
        // before any benchmark reads the file.
        root.reset(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
    // Runs at process exit for the static instance and also removes any publish targets left under
    // out/.
    ~ArtifactFiles() { std::filesystem::remove_all(dir); }
};

ArtifactFiles& files() {
    static ArtifactFiles instance;
    return instance;
}

// The median of a few openssl runs over the 1 GiB file, measured once.
double openssl_seconds() {
    // The lambda initialises a function-local static, so the five openssl runs happen once per
    // process. After sorting, runs[2] is the median.
    static const double measured = [] {
        std::vector<double> runs;
        for (int i = 0; i < 5; ++i) runs.push_back(run_openssl_dgst(files().dir + "/" + kWholeFile));
        std::sort(runs.begin(), runs.end());
        return runs[runs.size() / 2];
    }();
    return measured;
}

void report(benchmark::State& state) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kParts * kPartSize));
    // kIsRate divides openssl_seconds × iterations by the benchmark's elapsed time, and kInvert
    // takes the reciprocal, giving operation time over openssl time. Example: 3 iterations of 0.9
    // s (2.7 s) against openssl's 0.6 s gives 1.8 / 2.7 = 0.667, inverted to 1.5.
    state.counters["x_openssl"] = benchmark::Counter(openssl_seconds() * static_cast<double>(state.iterations()),
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_ArtifactOpensslDgst1GiB(benchmark::State& state) {
    const std::string path = files().dir + "/" + kWholeFile;
    // With manual time, each iteration records the seconds that run_openssl_dgst reports.
    for (auto _ : state) state.SetIterationTime(run_openssl_dgst(path));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kParts * kPartSize));
}

void BM_InspectArtifact1GiB(benchmark::State& state) {
    const int root = files().root.get();
    for (auto _ : state) {
        auto result = inspect_artifact(root, kWholeFile, std::nullopt, never_cancelled());
        if (!result) {
            state.SkipWithError(result.error().c_str());
            return;
        }
        benchmark::DoNotOptimize(result);
    }
    report(state);
}

void BM_PublishArtifact1GiB(benchmark::State& state) {
    ArtifactFiles& f = files();
    int n = 0;
    for (auto _ : state) {
        // Each iteration publishes to a fresh name (out/0, out/1, …), so no publish meets an
        // existing target.
        const std::string target = "out/" + std::to_string(n++);
        auto result = publish_artifact(f.root.get(), f.recipe, target, kParts * kPartSize, f.digest, never_cancelled());
        if (!result) {
            state.SkipWithError(result.error().c_str());
            return;
        }
        // Removing the published file is paused out of the timing, so only the publish itself is
        // measured.
        state.PauseTiming();
        std::filesystem::remove(f.dir + "/" + target);
        state.ResumeTiming();
    }
    report(state);
}

BENCHMARK(BM_ArtifactOpensslDgst1GiB)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InspectArtifact1GiB)->UseRealTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PublishArtifact1GiB)->UseRealTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zenlow
