// End to end: read and read_window through the built helper, and the
// in-flight limit, cancellation and shutdown shown with reads that block in
// the kernel on the FUSE fixture until the test releases them.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "blocking_fs.h"
#include "helper_process.h"
#include "common/base64.h"
#include "common/sha256.h"

namespace zenlow {
namespace {

using nlohmann::json;
using testing::BlockingFileSystem;
using testing::HelperProcess;
using testing::bind_root_request;
using testing::failure;

constexpr const char* kInFlightMessage =
    "workspace helper permits at most 8 concurrent operations; retry after current work completes";

// On failure this records a test failure and returns an empty handle, so callers assert that the
// result is not empty before they use it.
std::string bind_workspace(HelperProcess& helper, const std::string& path) {
    const json answer = helper.request(bind_root_request("bind", path));
    if (!answer.is_object() || answer.value("ok", false) != true) {
        ADD_FAILURE() << "bind_root failed: " << answer.dump();
        return "";
    }
    return answer["result"]["root_handle"];
}

// The default cap of 1 << 20 is 1048576 bytes, well above every file these tests read.
json read_request(const std::string& id, const std::string& root, const std::string& path,
                  std::uint64_t max_bytes = 1 << 20) {
    return {{"op", "read"}, {"id", id}, {"root_handle", root}, {"path", path}, {"max_bytes", max_bytes}};
}

// Builds the expected answer for a successful read. The caller supplies the base64 text, and the
// revision is the SHA-256 hex of the raw bytes; for example "abc" pairs with "YWJj".
json content(const std::string& id, const std::string& bytes, const std::string& base64) {
    return {{"id", id}, {"ok", true}, {"result", {{"bytes", base64}, {"revision", sha256_hex(bytes)}}}};
}

// Creates gated_files files named blocked-0, blocked-1 and so on, each holding "abc" with the gate
// flag set, plus an ungated "plain" holding "hello". It returns null, after recording a failure,
// when the mount fails.
std::unique_ptr<BlockingFileSystem> mount_gated(std::size_t gated_files) {
    std::vector<BlockingFileSystem::File> files;
    for (std::size_t i = 0; i < gated_files; ++i) files.push_back({"blocked-" + std::to_string(i), "abc", true});
    files.push_back({"plain", "hello", false});
    std::string error;
    auto fs = BlockingFileSystem::mount(std::move(files), error);
    if (!fs) ADD_FAILURE() << "cannot mount the blocking file system: " << error;
    return fs;
}

TEST(FileJobs, NinthConcurrentRequestIsRefusedWhileInlineOperationsGoOn) {
    auto fs = mount_gated(8);
    ASSERT_TRUE(fs);
    HelperProcess helper;
    const std::string root = bind_workspace(helper, fs->path());
    ASSERT_FALSE(root.empty());
    // The eight reads are sent without waiting, so each one takes one of the eight in-flight
    // slots.
    for (int i = 0; i < 8; ++i) helper.send(read_request("r" + std::to_string(i), root, "blocked-" + std::to_string(i)));
    // Waiting until all eight reads are parked in the file system guarantees that every slot is
    // busy before the ninth request is sent.
    ASSERT_TRUE(fs->wait_for_waiting_reads(8));

    // Even "plain", which would not block, is refused, so the limit counts running jobs and does
    // not depend on the file.
    EXPECT_EQ(helper.request(read_request("ninth", root, "plain")), failure("ninth", "LIMIT_EXCEEDED", kInFlightMessage));
    // The handshake is answered while all eight slots are held, showing that inline operations do
    // not use a slot.
    const json handshake = helper.request({{"op", "handshake"}, {"id", "hs"}});
    EXPECT_EQ(handshake, (json{{"id", "hs"},
                               {"ok", true},
                               {"result", {{"architecture", "x86_64"}, {"platform", "linux"}, {"protocol_version", 1}}}}));

    // The slot is free before the answer is sent: a read sent as soon as the
    // answer arrives is accepted.
    fs->release("blocked-3");
    EXPECT_EQ(helper.wait_for("r3"), content("r3", "abc", "YWJj"));
    EXPECT_EQ(helper.request(read_request("after", root, "plain")), content("after", "hello", "aGVsbG8="));

    fs->release_all();
    // Every read except r3, which already answered above, returns the gated content after the
    // release.
    for (int i : {0, 1, 2, 4, 5, 6, 7}) {
        const std::string id = "r" + std::to_string(i);
        EXPECT_EQ(helper.wait_for(id), content(id, "abc", "YWJj"));
    }
}

TEST(FileJobs, CancelWhileTheReadIsBlockedAnswersCancelled) {
    auto fs = mount_gated(1);
    ASSERT_TRUE(fs);
    HelperProcess helper;
    const std::string root = bind_workspace(helper, fs->path());
    helper.send(read_request("slow", root, "blocked-0"));
    // The cancel is sent only once the read is blocked, so it reaches a job that is still running.
    ASSERT_TRUE(fs->wait_for_waiting_reads(1));
    EXPECT_EQ(helper.request({{"op", "cancel"}, {"id", "k"}, {"request_id", "slow"}}),
              (json{{"id", "k"}, {"ok", true}, {"result", json::object()}}));
    // The cancelled answer can only arrive after the release, because until then the job is still
    // inside the blocked read.
    fs->release_all();
    EXPECT_EQ(helper.wait_for("slow"), failure("slow", "CANCELLED", "operation cancelled"));
    // Cancelling a request that has answered changes nothing.
    EXPECT_EQ(helper.request({{"op", "cancel"}, {"id", "k2"}, {"request_id", "slow"}}),
              (json{{"id", "k2"}, {"ok", true}, {"result", json::object()}}));
}

TEST(FileJobs, GrepCancelledWhileItsReadsBlockAnswersCancelled) {
    auto fs = mount_gated(4);
    ASSERT_TRUE(fs);
    HelperProcess helper;
    const std::string root = bind_workspace(helper, fs->path());
    helper.send({{"op", "grep"},
                 {"id", "grep"},
                 {"root_handle", root},
                 {"path", ""},
                 {"pattern", "abc"},
                 {"literal", true},
                 {"ignore_case", false},
                 {"include", nullptr},
                 {"exclude", nullptr},
                 {"context", 0},
                 {"limit", 100}});
    // On more than one core, several of the files are read at once.
    ASSERT_TRUE(fs->wait_for_waiting_reads(1));
    EXPECT_EQ(helper.request({{"op", "cancel"}, {"id", "k"}, {"request_id", "grep"}}),
              (json{{"id", "k"}, {"ok", true}, {"result", json::object()}}));
    fs->release_all();
    EXPECT_EQ(helper.wait_for("grep"), failure("grep", "CANCELLED", "operation cancelled"));
}

TEST(FileJobs, EndOfInputWaitsForRunningJobsThenExitsZero) {
    auto fs = mount_gated(2);
    ASSERT_TRUE(fs);
    HelperProcess helper;
    const std::string root = bind_workspace(helper, fs->path());
    helper.send(read_request("a", root, "blocked-0"));
    helper.send(read_request("b", root, "blocked-1"));
    ASSERT_TRUE(fs->wait_for_waiting_reads(2));
    // Stdin closes while both reads are blocked, so end of input arrives with two jobs in flight.
    helper.close_stdin();
    // The answers exist only once the reads are released: the helper has
    // waited for its jobs.
    fs->release_all();
    EXPECT_EQ(helper.wait_for("a"), content("a", "abc", "YWJj"));
    EXPECT_EQ(helper.wait_for("b"), content("b", "abc", "YWJj"));
    const auto status = helper.wait_exit();
    EXPECT_TRUE(status.exited);
    EXPECT_EQ(status.code, 0);
}

// A bound workspace under /var/tmp with one helper session.
class ReadOps : public ::testing::Test {
protected:
    // mkdtemp replaces the XXXXXX with a unique suffix and creates the directory. A failure
    // throws, so the fixture is never built without a workspace.
    ReadOps() {
        char pattern[] = "/var/tmp/zenlow-read-ops.XXXXXX";
        if (!::mkdtemp(pattern)) throw std::runtime_error("mkdtemp");
        dir_ = pattern;
    }
    ~ReadOps() override { std::filesystem::remove_all(dir_); }

    // The bind happens in SetUp rather than in the constructor because ASSERT_FALSE can only end
    // the test from a void function.
    void SetUp() override {
        root_ = bind_workspace(helper_, dir_);
        ASSERT_FALSE(root_.empty());
    }

    std::string path(const std::string& name) const { return dir_ + "/" + name; }
    // Opening in binary mode truncates the file and writes the bytes unchanged, so line ends and
    // invalid UTF-8 reach the helper as given.
    void write(const std::string& name, const std::string& bytes) const {
        std::ofstream(path(name), std::ios::binary) << bytes;
    }

    json read(const std::string& name, std::uint64_t max_bytes = 1 << 20) {
        return helper_.request(read_request("q", root_, name, max_bytes));
    }

    // Every default is inside the accepted range, and 2000, 51200 and 5242880 are the values the
    // tests below treat as the limit cap, output cap and default image cap. A case overrides only
    // the fields it names.
    struct Window {
        std::uint64_t offset = 1, line_offset = 1, limit = 2000, max_output_bytes = 51200,
                      max_line_scalars = 2000, max_image_bytes = 5242880;
    };
    // All window requests use the id "w", which the text_window and image builders below expect.
    json read_window(const std::string& name, const Window& w) {
        return helper_.request({{"op", "read_window"},
                             {"id", "w"},
                             {"root_handle", root_},
                             {"path", name},
                             {"offset", w.offset},
                             {"line_offset", w.line_offset},
                             {"limit", w.limit},
                             {"max_output_bytes", w.max_output_bytes},
                             {"max_line_scalars", w.max_line_scalars},
                             {"max_image_bytes", w.max_image_bytes}});
    }

    std::string dir_;
    HelperProcess helper_;
    std::string root_;
};

TEST_F(ReadOps, ConfinementAndCaps) {
    std::filesystem::create_directories(path("dir/inner"));
    write("dir/inner/file.txt", "inside");
    write("file.txt", "text");
    write("empty", "");
    write("one", "x");
    write("hello", "hello");
    write("twice", "linked");
    // Hard-linking gives "twice" a link count of 2, which the read refuses even though the file
    // itself is plain.
    ASSERT_EQ(::link(path("twice").c_str(), path("twice-again").c_str()), 0);
    std::filesystem::create_directory_symlink("dir", path("link-dir"));
    std::filesystem::create_symlink("file.txt", path("link-file"));
    ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0644), 0);

    struct Case {
        std::string name;
        std::uint64_t max_bytes;
        json expected;
    };
    const std::vector<Case> cases = {
        {"dir/inner/file.txt", 100, content("q", "inside", "aW5zaWRl")},
        {"./hello", 100, content("q", "hello", "aGVsbG8=")},
        {"link-dir/inner/file.txt", 100,
         failure("q", "LINK_REFUSED", "symbolic links and junctions are not available")},
        {"link-file", 100, failure("q", "LINK_REFUSED", "symbolic links and junctions are not available")},
        {"file.txt/x", 100, failure("q", "NOT_A_DIRECTORY", "path component is not a directory")},
        {"missing/x", 100, failure("q", "NOT_FOUND", "could not inspect directory: not found")},
        {"missing.txt", 100, failure("q", "NOT_FOUND", "could not inspect file: not found")},
        // Answered at once: a FIFO is never opened for reading.
        {"fifo", 100, failure("q", "NOT_A_FILE", "requested path is not a regular file")},
        {"dir", 100, failure("q", "NOT_A_FILE", "requested path is not a regular file")},
        {"twice", 100, failure("q", "LINK_REFUSED", "files with multiple hard links are not available")},
        {"../x", 100, failure("q", "INVALID_PATH", "path contains an invalid segment")},
        {".git/config", 100, failure("q", "PROTECTED_PATH", "Git object database paths are protected")},
        {"", 100, failure("q", "INTERNAL", "path must not be empty")},
        {"empty", 0, content("q", "", "")},
        {"one", 0, failure("q", "FILE_TOO_LARGE", "file exceeds the 0-byte limit")},
        {"hello", 4, failure("q", "FILE_TOO_LARGE", "file exceeds the 4-byte limit")},
        {"hello", 5, content("q", "hello", "aGVsbG8=")},
    };
    // Every case reuses id "q", and each call waits for its own answer, so the cases cannot
    // interleave.
    for (const auto& c : cases) EXPECT_EQ(read(c.name, c.max_bytes), c.expected) << c.name;
    // Pins the revision to a literal digest, so sha256_hex in content() is checked against a fixed
    // value and not only against itself.
    EXPECT_EQ(read("hello")["result"]["revision"], "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824");
}

// Builds the expected success answer for a text window. The truncated flag is derived as true
// exactly when a continuation is given, and the revision is hashed from the file's full bytes, not
// from the window text.
json text_window(const std::string& text, std::uint64_t start, std::uint64_t end, std::uint64_t total,
                 const json& continuation, const std::string& bytes, bool bom = false) {
    return {{"id", "w"},
            {"ok", true},
            {"result",
             {{"bom", bom},
              {"continuation", continuation},
              {"kind", "text"},
              {"range", {{"end_line", end}, {"start_line", start}}},
              {"revision", sha256_hex(bytes)},
              {"text", text},
              {"total_lines", total},
              {"truncated", !continuation.is_null()}}}};
}

json image(const std::string& bytes, const std::string& base64) {
    return {{"id", "w"},
            {"ok", true},
            {"result", {{"bytes", base64}, {"kind", "image"}, {"revision", sha256_hex(bytes)}}}};
}

TEST_F(ReadOps, WindowArgumentsAreCheckedBeforeThePath) {
    const json refused =
        failure("w", "INVALID_ARGUMENTS", "read offsets and limits must be positive and bounded");
    const std::vector<Window> out_of_bounds = {{.offset = 0},          {.line_offset = 0},
                                               {.limit = 0},           {.limit = 2001},
                                               {.max_output_bytes = 0}, {.max_line_scalars = 0},
                                               {.max_image_bytes = 0}};
    // Every out-of-range window fails the same way even though "missing.txt" does not exist, which
    // shows the arguments are checked before the path.
    for (const Window& w : out_of_bounds) EXPECT_EQ(read_window("missing.txt", w), refused);
    // At the bounds, and above the ones that are lowered rather than refused.
    EXPECT_EQ(read_window("missing.txt", {.limit = 2000, .max_output_bytes = 10000000, .max_line_scalars = 5000,
                                          .max_image_bytes = 1u << 30}),
              failure("w", "NOT_FOUND", "could not inspect file: not found"));
    // 2000 lines of 30 characters make 70 KB of window: lowered to 51200 bytes.
    std::string lines;
    // Each line is 30 'x' plus a newline, 31 bytes, so the file is 62000 bytes and the numbered
    // window would be about 70 KB.
    for (int i = 0; i < 2000; ++i) lines.append(30, 'x').append("\n");
    write("many", lines);
    // The request asks for 10000000 output bytes. That is lowered, not refused, so the window
    // still succeeds but stops at 51200 bytes and is marked truncated.
    const json wide = read_window("many", {.limit = 2000, .max_output_bytes = 10000000});
    ASSERT_TRUE(wide["ok"]) << wide.dump();
    EXPECT_LE(wide["result"]["text"].get<std::string>().size(), 51200u);
    EXPECT_EQ(wide["result"]["truncated"], true);
}

TEST_F(ReadOps, TextWindows) {
    const std::string digits = "x\ny\n0123456789";
    const std::string long_line(2500, 'z');
    std::string valid_then_binary(100 * 1024, 'a');
    valid_then_binary += "\n\xFF";
    struct Case {
        const char* name;
        std::string bytes;
        Window window;
        json expected;  // without the revision and id: filled below
    };
    const std::vector<Case> cases = {
        {"empty", "", {}, text_window("", 0, 0, 0, nullptr, "")},
        {"only a byte-order mark", "\xEF\xBB\xBF", {}, text_window("", 0, 0, 0, nullptr, "\xEF\xBB\xBF", true)},
        {"two lines", "a\nb", {.limit = 10}, text_window("1 | a\n2 | b\n", 1, 2, 2, nullptr, "a\nb")},
        {"line limit", "a\nb", {.limit = 1}, text_window("1 | a\n", 1, 1, 2, {{"offset", 2}}, "a\nb")},
        {"line limit at the end", "a\n", {.limit = 1}, text_window("1 | a\n", 1, 1, 1, nullptr, "a\n")},
        {"line ends", "a\r\nb\rc\n\rd", {},
         text_window("1 | a\n2 | b\n3 | c\n4 | \n5 | d\n", 1, 5, 5, nullptr, "a\r\nb\rc\n\rd")},
        {"continued", digits, {.offset = 3, .line_offset = 5},
         text_window("3 | [continued at column 5] 456789\n", 3, 3, 3, nullptr, digits)},
        {"continued past the end", digits, {.offset = 3, .line_offset = 11},
         text_window("3 | [continued at column 11] \n", 3, 3, 3, nullptr, digits)},
        {"long line", long_line, {},
         text_window("1 | " + std::string(2000, 'z') + "\n", 1, 1, 1, {{"line_offset", 2001}, {"offset", 1}},
                     long_line)},
        {"no room for a prefix", "abc\n", {.max_output_bytes = 5},
         text_window("", 1, 0, 1, {{"offset", 1}}, "abc\n")},
        {"no room for a newline", "ab\xE2\x82\xAC" "d", {.max_output_bytes = 9},
         text_window("1 | ab\n", 1, 1, 1, {{"line_offset", 3}, {"offset", 1}}, "ab\xE2\x82\xAC" "d")},
        {"offset beyond", "a\nb", {.offset = 3}, failure("w", "INVALID_ARGUMENTS", "offset is beyond the end of the file")},
        {"empty file, offset 2", "", {.offset = 2},
         failure("w", "INVALID_ARGUMENTS", "offset is beyond the end of the file")},
        {"empty file, line_offset 2", "", {.line_offset = 2},
         failure("w", "INVALID_ARGUMENTS", "lineOffset is beyond the selected source line")},
        {"line_offset beyond", digits, {.offset = 3, .line_offset = 12},
         failure("w", "INVALID_ARGUMENTS", "lineOffset is beyond the selected source line")},
        {"invalid after the window", valid_then_binary, {.limit = 1},
         failure("w", "BINARY_FILE", "file content is not valid UTF-8 text")},
        {"cut short at the end", "text \xE2\x82", {}, failure("w", "BINARY_FILE", "file content is not valid UTF-8 text")},
        {"RIFF of 11 bytes is text", "RIFFxxxxWEB", {}, text_window("1 | RIFFxxxxWEB\n", 1, 1, 1, nullptr, "RIFFxxxxWEB")},
    };
    // Every case rewrites the same file "case", so each window sees only the bytes of its own
    // case.
    for (const auto& c : cases) {
        write("case", c.bytes);
        EXPECT_EQ(read_window("case", c.window), c.expected) << c.name;
    }
}

TEST_F(ReadOps, ImagesAndSizeLimits) {
    const std::string png = std::string("\x89PNG\r\n\x1A\n", 8) + "0123456789ab";
    write("png", png);
    // The 8-byte PNG signature alone makes the file an image, whatever follows it.
    EXPECT_EQ(read_window("png", {}), image(png, "iVBORw0KGgowMTIzNDU2Nzg5YWI="));
    write("jpeg", "\xFF\xD8\xFF\xE0");
    EXPECT_EQ(read_window("jpeg", {}), image("\xFF\xD8\xFF\xE0", "/9j/4A=="));
    write("gif", "GIF89a is text too");
    // A file starting "GIF89a" is returned as an image even though its bytes are valid text, so
    // the image check comes before text decoding.
    EXPECT_EQ(read_window("gif", {}), image("GIF89a is text too", "R0lGODlhIGlzIHRleHQgdG9v"));
    const std::string webp = std::string("RIFF\x04\0\0\0WEBP", 12);
    write("webp", webp);
    EXPECT_EQ(read_window("webp", {}), image(webp, "UklGRgQAAABXRUJQ"));

    // The file is 8 + 1992 = 2000 bytes: refused with a 1000-byte limit and accepted with a
    // 2000-byte limit, so the image limit is inclusive.
    write("big-png", std::string("\x89PNG\r\n\x1A\n", 8) + std::string(1992, 'p'));
    EXPECT_EQ(read_window("big-png", {.max_image_bytes = 1000}),
              failure("w", "FILE_TOO_LARGE", "file exceeds the 1000-byte limit"));
    EXPECT_EQ(read_window("big-png", {.max_image_bytes = 2000})["result"]["kind"], "image");

    // Checked before the kind: a sparse PNG one byte over 64 MiB.
    write("huge", std::string("\x89PNG\r\n\x1A\n", 8));
    // 67108865 is 64 MiB plus one byte. That size is refused with the text-scanning message even
    // though the file starts as a PNG, showing the size is checked before the kind.
    std::filesystem::resize_file(path("huge"), 67108865);
    EXPECT_EQ(read_window("huge", {}),
              failure("w", "FILE_TOO_LARGE", "file exceeds the 67108864-byte limit for text scanning"));
    // At exactly 64 MiB the scanning limit passes, and the PNG then fails against the default
    // 5242880-byte image limit.
    std::filesystem::resize_file(path("huge"), 67108864);
    EXPECT_EQ(read_window("huge", {}), failure("w", "FILE_TOO_LARGE", "file exceeds the 5242880-byte limit"));
}

// Writes replace the file by renaming a complete temporary onto it, and reads
// take no lock: every window shows the old or the new file, whole.
TEST_F(ReadOps, WindowDuringReplacementIsOldOrNewNeverAMixture) {
    std::string first, second;
    // The two versions differ in line count, 3000 against 2000, so total_lines alone tells which
    // version a window saw.
    for (int i = 0; i < 3000; ++i) first += "first version line " + std::to_string(i) + "\n";
    for (int i = 0; i < 2000; ++i) second += "second version, line " + std::to_string(i) + "\n";
    write("swapped", first);
    const std::string first_base64 = base64_encode(first), second_base64 = base64_encode(second);
    std::size_t seen_first = 0, seen_second = 0;
    // Each round replaces the file (naming the revision it replaces) while
    // three windows of it are read.
    for (int round = 0; round < 16; ++round) {
        // Even rounds write the second version, expecting the first version's revision; odd rounds
        // swap back. Each write therefore succeeds only if the previous round's write landed.
        const bool to_second = round % 2 == 0;
        const std::string round_id = std::to_string(round);
        helper_.send({{"op", "write_atomic"},
                      {"id", "write-" + round_id},
                      {"root_handle", root_},
                      {"path", "swapped"},
                      {"bytes", to_second ? second_base64 : first_base64},
                      {"expected_revision", sha256_hex(to_second ? first : second)}});
        // The windows are sent straight after the write without waiting, so they race the
        // replacement inside the helper.
        for (int k = 0; k < 3; ++k) {
            helper_.send({{"op", "read_window"}, {"id", "window-" + round_id + "-" + std::to_string(k)},
                          {"root_handle", root_}, {"path", "swapped"}, {"offset", 1}, {"line_offset", 1},
                          {"limit", 3}, {"max_output_bytes", 51200}, {"max_line_scalars", 2000},
                          {"max_image_bytes", 1}});
        }
        // The next round starts only after this write has answered, so the file alternates
        // strictly between the two versions.
        const json written = helper_.wait_for("write-" + round_id);
        ASSERT_EQ(written["ok"], true) << written.dump();
        for (int k = 0; k < 3; ++k) {
            const json window = helper_.wait_for("window-" + round_id + "-" + std::to_string(k));
            ASSERT_EQ(window["ok"], true) << window.dump();
            const json& result = window["result"];
            if (result["revision"] == sha256_hex(first)) {
                ++seen_first;
                EXPECT_EQ(result["total_lines"], 3000);
                EXPECT_EQ(result["text"], "1 | first version line 0\n2 | first version line 1\n3 | first version line 2\n");
            } else {
                ++seen_second;
                EXPECT_EQ(result["revision"], sha256_hex(second));
                EXPECT_EQ(result["total_lines"], 2000);
                EXPECT_EQ(result["text"],
                          "1 | second version, line 0\n2 | second version, line 1\n3 | second version, line 2\n");
            }
        }
    }
    // 16 rounds of 3 windows give 48 answers, and each one matched one whole version.
    EXPECT_EQ(seen_first + seen_second, 48u);
}

}  // namespace
}  // namespace zenlow
