// read_window over a 60 MiB UTF-8 text file and read of a 10 MiB file, each
// beside `openssl dgst -sha256` of the same file (the SHA-256 floor: one pass
// over the bytes with the CPU's SHA extensions). Counters: "x_openssl" is the
// operation's time divided by openssl's on the same file; "x_sha_floor"
// divides by openssl's time less its start-up (openssl on an empty file);
// "x_sha_pass" divides by one in-process pass of 64 KiB reads and SHA-256
// over the same file (the floor without any process start-up).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/allocator_tuning.h"
#include "common/sha256.h"
#include "common/unique_fd.h"
#include "peer_process.h"
#include "protocol/request.h"
#include "protocol/response_writer.h"
#include "workspace/file_ops.h"
#include "workspace/read_ops.h"

namespace zenlow {
namespace {

using bench::run_openssl_dgst;

constexpr const char* kTextFile = "text-60MiB.txt";
constexpr const char* kBinaryFile = "bytes-10MiB.bin";
constexpr const char* kEmptyFile = "empty";

// Source-like lines with some accented and CJK text, about 3% non-ASCII bytes.
std::string make_text(std::size_t size) {
    static const std::vector<std::string> words = {
        "let",   "value", "=",      "compute(",  "index,", "offset);", "//",     "résumé", "naïve",
        "return", "{",    "}",      "for",       "while",  "café",     "日本語", "if",     "else",
        "match", "the",   "window", "continues", "€12",    "and",      "so",     "on",     "struct"};
    std::mt19937 random(42);
    std::string text;
    text.reserve(size + 128);
    while (text.size() < size) {
        const int length = 4 + static_cast<int>(random() % 12);
        text.append(random() % 4 == 0 ? "    " : "");
        for (int w = 0; w < length; ++w) {
            text += words[random() % words.size()];
            text += ' ';
        }
        text.back() = '\n';
    }
    // Cut back to the last whole line so the file is valid UTF-8.
    text.resize(text.rfind('\n', size) + 1);
    return text;
}

struct BenchFiles {
    std::string dir;
    UniqueFd root;

    BenchFiles() {
        char pattern[] = "/var/tmp/zenlow-read-bench.XXXXXX";
        if (!::mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
        dir = pattern;
        std::ofstream(dir + "/" + kTextFile, std::ios::binary) << make_text(60u << 20);
        std::string bytes(10u << 20, '\0');
        std::mt19937_64 random(1);
        for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
            const auto v = random();
            std::memcpy(bytes.data() + i, &v, 8);
        }
        std::ofstream(dir + "/" + kBinaryFile, std::ios::binary) << bytes;
        std::ofstream(dir + "/" + kEmptyFile, std::ios::binary);
        root.reset(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
    ~BenchFiles() { std::filesystem::remove_all(dir); }
};

BenchFiles& files() {
    static BenchFiles instance;
    return instance;
}

// The median of a few runs of openssl on the file, measured once per file.
double openssl_seconds(const std::string& name) {
    static std::map<std::string, double> measured;
    auto it = measured.find(name);
    if (it != measured.end()) return it->second;
    std::vector<double> runs;
    for (int i = 0; i < 9; ++i) runs.push_back(run_openssl_dgst(files().dir + "/" + name));
    std::sort(runs.begin(), runs.end());
    return measured[name] = runs[runs.size() / 2];
}

// One pass of reads and digest over the file, the fastest of a few.
double sha_pass_seconds(const std::string& name) {
    static std::map<std::string, double> measured;
    auto it = measured.find(name);
    if (it != measured.end()) return it->second;
    double best = 1e9;
    std::string block(65536, '\0');
    for (int i = 0; i < 7; ++i) {
        const auto start = std::chrono::steady_clock::now();
        UniqueFd fd(::open((files().dir + "/" + name).c_str(), O_RDONLY | O_CLOEXEC));
        Sha256 digest;
        ssize_t got;
        while ((got = ::read(fd.get(), block.data(), block.size())) > 0) digest.update(block.data(), got);
        benchmark::DoNotOptimize(digest.finish_hex());
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return measured[name] = best;
}

void report(benchmark::State& state, const std::string& name, std::size_t bytes, double seconds) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
    const double per_iteration = seconds / static_cast<double>(state.iterations());
    const double openssl = openssl_seconds(name);
    state.counters["x_openssl"] = per_iteration / openssl;
    state.counters["x_sha_floor"] = per_iteration / std::max(openssl - openssl_seconds(kEmptyFile), 1e-6);
    state.counters["x_sha_pass"] = per_iteration / sha_pass_seconds(name);
}

template <typename Body>
double timed(benchmark::State& state, Body&& body) {
    double seconds = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        if (!body()) return 0;
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    return seconds;
}

void BM_OpensslDgst(benchmark::State& state, const char* name) {
    const std::string path = files().dir + "/" + name;
    for (auto _ : state) {
        const auto seconds = run_openssl_dgst(path);
        state.SetIterationTime(seconds);
    }
}

void BM_ReadWindowWholeFile(benchmark::State& state) {
    const int root = files().root.get();
    ReadWindowRequest request;
    request.path = kTextFile;
    request.offset = 1;
    request.line_offset = 1;
    request.limit = 2000;
    request.max_output_bytes = 51200;
    request.max_line_scalars = 2000;
    request.max_image_bytes = 5242880;
    const CancelFlag flag = make_cancel_flag();
    const double seconds = timed(state, [&] {
        auto result = read_window(root, request, flag);
        if (!result) state.SkipWithError(result.error().c_str());
        benchmark::DoNotOptimize(result);
        return result.has_value();
    });
    if (seconds > 0) report(state, kTextFile, std::filesystem::file_size(files().dir + "/" + kTextFile), seconds);
}

// The whole answer: digest and base64 by the worker, then the envelope the
// writer frames.
void BM_Read10MiB(benchmark::State& state, bool retain_memory) {
    if (retain_memory) retain_freed_memory_for_reuse();
    const int root = files().root.get();
    const CancelFlag flag = make_cancel_flag();
    const double seconds = timed(state, [&] {
        Response response =
            run_file_operation("read-1", ReadRequest{"read-1", "root-1", kBinaryFile, 16u << 20}, root, flag);
        if (!response.ok) {
            state.SkipWithError(response.error->message.c_str());
            return false;
        }
        const WriterMessage message(std::move(response));
        const std::string payload = writer_payload(message);
        benchmark::DoNotOptimize(payload.data());
        return true;
    });
    if (seconds > 0) report(state, kBinaryFile, 10u << 20, seconds);
}

BENCHMARK_CAPTURE(BM_OpensslDgst, text_60MiB, kTextFile)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadWindowWholeFile)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_OpensslDgst, bytes_10MiB, kBinaryFile)->UseManualTime()->Unit(benchmark::kMillisecond);
// First with the allocator's defaults, then retaining freed memory (the
// setting is process-wide and stays for the rest of the run).
BENCHMARK_CAPTURE(BM_Read10MiB, default_allocator, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Read10MiB, retained_memory, true)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zenlow
