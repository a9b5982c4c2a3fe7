// list, glob and grep through the built helper: result objects as the
// application sees them, and the error codes their failure messages map to.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "helper_process.h"

namespace zenlow {
namespace {

using nlohmann::json;
using testing::HelperProcess;
using testing::bind_root_request;

class Workspace {
public:
    Workspace() {
        // mkdtemp replaces the trailing XXXXXX in place, so the buffer must be writable, and it is
        // then read back as the new directory's path.
        char pattern[] = "/var/tmp/zenlow-search-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp");
        path_ = pattern;
    }
    ~Workspace() { std::filesystem::remove_all(path_); }
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

    // Creates or truncates the file with mode 0644 and makes any missing parent directories first.
    // With empty bytes the write is skipped, which leaves an empty file.
    void put(const std::string& name, const std::string& bytes = "x") const {
        const std::filesystem::path full = *this / name;
        std::filesystem::create_directories(full.parent_path());
        const int fd = ::open(full.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) throw std::runtime_error("create " + name);
        // A short write counts as a failure, and the descriptor is closed before the throw.
        if (!bytes.empty() && ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
            ::close(fd);
            throw std::runtime_error("write " + name);
        }
        ::close(fd);
    }
    void mkdir(const std::string& name) const { std::filesystem::create_directories(*this / name); }

private:
    std::string path_;
};

// Each test gets a fresh workspace and helper. SetUp binds the workspace as a root, and every
// request made through call() carries that root's handle.
class SearchOps : public ::testing::Test {
protected:
    void SetUp() override {
        const json bound = helper_.request(bind_root_request("bind", workspace_.path()));
        ASSERT_TRUE(bound.value("ok", false)) << bound.dump();
        root_ = bound["result"]["root_handle"];
    }

    // counter_ numbers the ids r1, r2 and so on, so each request in a test has a unique id.
    json call(json request) {
        request["id"] = "r" + std::to_string(++counter_);
        request["root_handle"] = root_;
        return helper_.request(request);
    }
    json list(const std::string& path, std::size_t max_entries = 1000) {
        return call({{"op", "list"}, {"path", path}, {"max_entries", max_entries}});
    }
    json glob(const std::string& path, const std::string& pattern, std::size_t limit = 1000,
              bool include_ignored = false) {
        return call({{"op", "glob"},
                     {"path", path},
                     {"pattern", pattern},
                     {"include_ignored", include_ignored},
                     {"limit", limit}});
    }
    json grep(const std::string& path, const std::string& pattern, std::size_t context = 0, std::size_t limit = 1000,
              const json& include = nullptr) {
        // The pattern is sent as a case-sensitive regular expression with no exclude. include
        // stays null unless a glob is passed.
        return call({{"op", "grep"},
                     {"path", path},
                     {"pattern", pattern},
                     {"literal", false},
                     {"ignore_case", false},
                     {"include", include},
                     {"exclude", nullptr},
                     {"context", context},
                     {"limit", limit}});
    }
    // Turns an answer into "CODE message" so one string comparison checks both parts. An answer
    // without ok counts as a success, and a success comes back as "ok: " plus its JSON so a failed
    // expectation shows the whole answer.
    static std::string code_of(const json& answer) {
        if (answer.value("ok", true)) return "ok: " + answer.dump();
        return answer["error"]["code"].get<std::string>() + " " + answer["error"]["message"].get<std::string>();
    }

    // Declared before helper_, so the helper is destroyed before the directory tree is removed.
    Workspace workspace_;
    HelperProcess helper_;
    std::string root_;
    int counter_ = 0;
};

TEST_F(SearchOps, ListEntries) {
    workspace_.put("f", "12345");
    workspace_.put("d/inner");
    workspace_.put(".git/HEAD");
    ASSERT_EQ(::symlink("f", (workspace_ / "link").c_str()), 0);
    ASSERT_EQ(::mkfifo((workspace_ / "fifo").c_str(), 0644), 0);
    // Both times are set to a moment before the epoch. The mtime_ms of 0 expected below shows that
    // such times are reported as 0.
    const struct timespec old[2] = {{-315619200, 0}, {-315619200, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (workspace_ / "f").c_str(), old, 0), 0);
    // An empty path and "./" both name the root and must give the same listing.
    for (const char* path : {"", "./"}) {
        const json answer = list(path);
        ASSERT_TRUE(answer.value("ok", false)) << answer.dump();
        json entries = answer["result"]["entries"];
        // Only d and f are listed: .git, the symbolic link and the FIFO never appear as entries.
        ASSERT_EQ(entries.size(), 2u) << entries.dump();
        // Entry order is not fixed, so the pair is swapped to put d first.
        if (entries[0]["name"] != "d") std::swap(entries[0], entries[1]);
        EXPECT_EQ(entries[0]["kind"], "directory");
        EXPECT_FALSE(entries[0].contains("size"));
        EXPECT_TRUE(entries[0]["mtime_ms"].is_number_unsigned());
        EXPECT_EQ(entries[1], (json{{"kind", "file"}, {"mtime_ms", 0}, {"name", "f"}, {"size", 5}}));
    }
    // A limit of 1 with two visible entries fails the whole request instead of returning a cut
    // list.
    EXPECT_EQ(code_of(list("", 1)), "LIMIT_EXCEEDED traversal exceeds the 1-entry limit");
    EXPECT_EQ(code_of(list("f")), "NOT_A_DIRECTORY path component is not a directory");
    EXPECT_EQ(code_of(list("missing")), "NOT_FOUND could not inspect directory: not found");
    EXPECT_EQ(code_of(list(".git")), "PROTECTED_PATH Git object database paths are protected");
    // A second hard link to f makes the root listing fail outright rather than skip the two names.
    ASSERT_EQ(::link((workspace_ / "f").c_str(), (workspace_ / "g").c_str()), 0);
    EXPECT_EQ(code_of(list("")), "LINK_REFUSED files with multiple hard links are not available");
}

TEST_F(SearchOps, GlobPatternsOrderAndLimits) {
    for (const char* file : {"B.txt", "a.txt", "a.b", "a/b", "sub/b.txt", "foo.txt", "a\\b"}) workspace_.put(file);
    struct Case {
        const char* path;
        const char* pattern;
        std::size_t limit;
        json expected;
    };
    // Results are sorted by bytes, so "B" comes before "a", and "a.b", "a/b", "a\b" follow the
    // byte order of ".", "/" and "\". A single "*" stays within one name. Paths are relative to
    // the root even when searching "sub". "[/]" never matches a slash. A backslash matches itself.
    // With limit 0, truncated is true only when something matched.
    for (const Case& c : {
             Case{"", "**", 100, {{"paths", {"B.txt", "a.b", "a.txt", "a/b", "a\\b", "foo.txt", "sub/b.txt"}},
                                  {"truncated", false}}},
             Case{"", "*.txt", 100, {{"paths", {"B.txt", "a.txt", "foo.txt"}}, {"truncated", false}}},
             Case{"", "**/*.txt", 2, {{"paths", {"B.txt", "a.txt"}}, {"truncated", true}}},
             Case{"sub", "*.txt", 100, {{"paths", {"sub/b.txt"}}, {"truncated", false}}},
             Case{"", "foo{,.txt}", 100, {{"paths", {"foo.txt"}}, {"truncated", false}}},
             Case{"", "a[/]b", 100, {{"paths", json::array()}, {"truncated", false}}},
             Case{"", "a\\b", 100, {{"paths", {"a\\b"}}, {"truncated", false}}},
             Case{"", "**", 0, {{"paths", json::array()}, {"truncated", true}}},
             Case{"", "nothing", 0, {{"paths", json::array()}, {"truncated", false}}},
         }) {
        const json answer = glob(c.path, c.pattern, c.limit);
        ASSERT_TRUE(answer.value("ok", false)) << answer.dump();
        EXPECT_EQ(answer["result"], c.expected) << c.pattern;
    }
    // "../x" leaves the root, yet the pattern error is what comes back, so the pattern is checked
    // before the path.
    EXPECT_EQ(code_of(glob("../x", "[")), "INVALID_PATTERN invalid glob pattern: unclosed character class at character 1");
    EXPECT_EQ(code_of(glob("a.txt", "*")), "NOT_A_DIRECTORY path component is not a directory");
}

TEST_F(SearchOps, WalkFailuresCarryTheirCodes) {
    workspace_.put("keep.txt");
    workspace_.put(".gitignore", std::string(1048577, '#'));
    EXPECT_EQ(code_of(glob("", "**")), "FILE_TOO_LARGE .gitignore exceeds the 1048576-byte limit");
    // With include_ignored the .gitignore is never read, so its size no longer matters and both
    // files are listed.
    EXPECT_EQ(glob("", "**", 100, true)["result"]["paths"].size(), 2u);  // not opened at all
    workspace_.put(".gitignore", "\xff\n");
    EXPECT_EQ(code_of(glob("", "**")), "INVALID_PATH .gitignore is not valid UTF-8");
    workspace_.put(".gitignore", "[\n");
    // A bad pattern inside .gitignore gives INTERNAL, not the INVALID_PATTERN a bad request
    // pattern gives.
    EXPECT_EQ(code_of(glob("", "**")), "INTERNAL invalid .gitignore pattern: line 1: unclosed character class at character 1");
    workspace_.put(".gitignore", "hard*\n");
    workspace_.put("hard1");
    ASSERT_EQ(::link((workspace_ / "hard1").c_str(), (workspace_ / "hard2").c_str()), 0);
    // Ignored files are left out before the hard-link check, so hard1 and hard2 do not fail this
    // walk. With include_ignored they are visited and fail it.
    EXPECT_EQ(glob("", "**")["result"]["paths"], (json{".gitignore", "keep.txt"}));
    EXPECT_EQ(code_of(glob("", "**", 100, true)), "LINK_REFUSED files with multiple hard links are not available");

    std::string deep = "deep";
    for (int level = 0; level < 257; ++level) deep += "/d";  // 257 levels below "deep"
    workspace_.mkdir(deep);
    // One level too many fails the whole glob instead of cutting the result.
    EXPECT_EQ(code_of(glob("deep", "**")), "LIMIT_EXCEEDED traversal exceeds the 256-level depth limit");
}

TEST_F(SearchOps, GrepMatchRecords) {
    workspace_.put("src/a.txt", "one\ntwo match\nthree\n");
    workspace_.put("src/sub/b.txt", "match\n");
    std::string long_line(5000, '.');
    // Puts "match" at byte index 3000 of a 5000-byte line that has no newline.
    long_line.replace(3000, 5, "match");
    workspace_.put("long.txt", long_line);

    // With context 1 there is one line on each side. The include glob keeps src/a.txt but leaves
    // out src/sub/b.txt, whose line also matches.
    const json answer = grep("src", "match", 1, 1000, "*.txt");
    ASSERT_TRUE(answer.value("ok", false)) << answer.dump();
    // Lines and columns start at 1: "match" begins at index 4 of "two match", giving column 5.
    EXPECT_EQ(answer["result"], (json{{"matches",
                                       {{{"after", {{{"line", 3}, {"text", "three"}}}},
                                         {"before", {{{"line", 1}, {"text", "one"}}}},
                                         {"column", 5},
                                         {"line", 2},
                                         {"path", "src/a.txt"},
                                         {"text", "two match"},
                                         {"text_truncated", false}}}},
                                      {"truncated", false}}));

    const json cut = grep("long.txt", "match");
    ASSERT_TRUE(cut.value("ok", false)) << cut.dump();
    const json& match = cut["result"]["matches"][0];
    // Index 3000 gives column 3001. The text is a 2000-byte window starting 1000 bytes earlier, at
    // index 2000, so text_start_column is 2001.
    EXPECT_EQ(match["column"], 3001);
    EXPECT_EQ(match["text_start_column"], 2001);
    EXPECT_EQ(match["text_truncated"], true);
    EXPECT_EQ(match["text"], long_line.substr(2000, 2000));

    // Limit 0 with matching lines returns no matches and sets truncated.
    EXPECT_EQ(grep("", "match", 0, 0)["result"], (json{{"matches", json::array()}, {"truncated", true}}));
}

TEST_F(SearchOps, GrepFailuresCarryTheirCodes) {
    workspace_.put("big/big.txt", std::string(5242881, 'x'));
    workspace_.put("odd/x:y", "match\n");
    EXPECT_EQ(code_of(grep("", "(")), "INVALID_PATTERN invalid search pattern: missing ): (");
    EXPECT_EQ(code_of(grep("big/big.txt", "x")), "FILE_TOO_LARGE file exceeds the 5242880-byte limit");
    // Inside a directory walk the oversized file is skipped. Named directly, it fails the request.
    EXPECT_EQ(grep("big", "x")["result"], (json{{"matches", json::array()}, {"truncated", false}}));  // skipped
    EXPECT_EQ(code_of(grep("missing.txt", "x")), "NOT_FOUND could not inspect file: not found");
    // Meeting the name "x:y" anywhere in the walk fails the whole grep.
    EXPECT_EQ(code_of(grep("odd", "match")), "INVALID_PATH path contains a forbidden character");
    EXPECT_EQ(code_of(grep("", "x", 0, 10, "[")), "INVALID_PATTERN invalid glob pattern: unclosed character class at character 1");
}

}  // namespace
}  // namespace zenlow
