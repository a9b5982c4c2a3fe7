// End to end: a 16 MiB artifact uploaded in chunks, published from its
// recipe, inspected and read back in windows through the built helper.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "common/base64.h"
#include "common/sha256.h"
#include "helper_process.h"

namespace zenlow {
namespace {

using nlohmann::json;
using testing::HelperProcess;
using testing::bind_root_request;

// 262144 bytes is 256 KiB: 16 MiB splits into 64 chunks, upload/0 to upload/63. The same size is
// the inspected prefix and the read window.
constexpr std::size_t kChunk = 262144;

// An independent digest from the external sha256sum tool, whose output line begins with the 64 hex
// characters. A failed pipe or empty output gives "", which matches no digest.
std::string sha256sum_of(const std::string& file) {
    const std::string command = "sha256sum '" + file + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return "";
    char line[256] = {};
    const bool got = std::fgets(line, sizeof line, pipe) != nullptr;
    ::pclose(pipe);
    return got ? std::string(line).substr(0, 64) : "";
}

class ArtifactProtocol : public ::testing::Test {
protected:
    ArtifactProtocol() {
        // mkdtemp replaces the XXXXXX in place. Failure throws before any helper work, and the
        // destructor removes the directory with all its contents.
        char pattern[] = "/var/tmp/zenlow-artifact-e2e.XXXXXX";
        if (!::mkdtemp(pattern)) throw std::runtime_error("mkdtemp");
        dir_ = pattern;
    }
    ~ArtifactProtocol() override { std::filesystem::remove_all(dir_); }

    // Binds the fresh directory before each test; the returned handle is kept in root_ for
    // result().
    void SetUp() override {
        const json bound = helper_.request(bind_root_request("bind", dir_));
        ASSERT_EQ(bound.value("ok", false), true) << bound.dump();
        root_ = bound["result"]["root_handle"];
    }

    // The result of a successful answer; fails the test otherwise.
    json result(json request) {
        // Every request gets the bound handle, so callers leave it out. A failed answer records a
        // test failure and returns an empty json.
        request["root_handle"] = root_;
        const json answer = helper_.request(request);
        EXPECT_EQ(answer.value("ok", false), true) << answer.dump().substr(0, 400);
        return answer.value("result", json());
    }

    std::string dir_;
    std::string root_;
    HelperProcess helper_;
};

TEST_F(ArtifactProtocol, SixteenMebibyteRoundTrip) {
    // 16u << 20 is 16777216 bytes, filled 8 at a time from a mt19937_64 seeded with 7, so the
    // content is the same on every run. The size is a multiple of 8, so each memcpy stays inside
    // the string.
    std::string content(16u << 20, '\0');
    std::mt19937_64 random(7);
    for (std::size_t i = 0; i < content.size(); i += 8) {
        const std::uint64_t word = random();
        std::memcpy(content.data() + i, &word, 8);
    }
    const std::string digest = sha256_hex(content);

    json sources = json::array();
    // offset advances by kChunk; substr would shorten a last piece, but 16 MiB divides into whole
    // chunks.
    for (std::size_t offset = 0, n = 0; offset < content.size(); offset += kChunk, ++n) {
        const std::string piece = content.substr(offset, kChunk);
        const std::string path = "upload/" + std::to_string(n);
        const json stored = result({{"op", "write_artifact_chunk"}, {"id", "c"}, {"path", path}, {"bytes", base64_encode(piece)}});
        ASSERT_EQ(stored["size"], piece.size());
        // The recipe lists chunks in upload order, each with the sha256 the helper reported for
        // it.
        sources.push_back({{"path", path}, {"size", piece.size()}, {"sha256", stored["sha256"]}});
    }
    const json published = result({{"op", "publish_artifact"},
                                   {"id", "p"},
                                   {"sources", sources},
                                   {"target", "out/big.bin"},
                                   {"expected_size", content.size()},
                                   {"expected_sha256", digest}});
    // With no prefix requested, both prefix fields are null, and the revision equals the whole
    // file's sha256.
    EXPECT_EQ(published, (json{{"prefix_sha256", nullptr},
                               {"prefix_size", nullptr},
                               {"revision", digest},
                               {"sha256", digest},
                               {"size", content.size()}}));
    // Checks the published file on disk, not just the helper's answer.
    EXPECT_EQ(sha256sum_of(dir_ + "/out/big.bin"), digest);

    const json inspected =
        result({{"op", "inspect_artifact"}, {"id", "i"}, {"path", "out/big.bin"}, {"prefix_size", kChunk}});
    EXPECT_EQ(inspected["sha256"], digest);
    EXPECT_EQ(inspected["prefix_sha256"], sha256_hex(content.substr(0, kChunk)));

    std::string downloaded;
    std::uint64_t offset = 0;
    // Each window continues at next_offset, pinned to the published revision, until the helper
    // reports eof.
    for (bool eof = false; !eof;) {
        const json window = result({{"op", "read_artifact_chunk"},
                                    {"id", "r"},
                                    {"path", "out/big.bin"},
                                    {"expected_revision", digest},
                                    {"offset", offset},
                                    {"count", kChunk}});
        ASSERT_TRUE(window.is_object());
        const auto bytes = base64_decode(window["bytes"].get<std::string>());
        ASSERT_TRUE(bytes);
        downloaded += *bytes;
        offset = window["next_offset"];
        eof = window["eof"];
        // Stops the loop with a failure if more bytes arrive than were published, so a helper that
        // never reports eof cannot keep it running.
        ASSERT_LE(downloaded.size(), content.size());
    }
    EXPECT_EQ(downloaded.size(), content.size());
    // EXPECT_TRUE on the comparison, because EXPECT_EQ would print both 16 MiB strings on a
    // mismatch.
    EXPECT_TRUE(downloaded == content);
    EXPECT_EQ(sha256_hex(downloaded), sha256sum_of(dir_ + "/out/big.bin"));
}

}  // namespace
}  // namespace zenlow
