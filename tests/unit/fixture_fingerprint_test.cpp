/*
 * Tests fingerprint_canary_tree. It digests one stream that holds, for each entry, its full path,
 * a two-byte kind marker and, for files only, the content. Each directory's entries are emitted in
 * sorted order, and subdirectories are then descended last pushed first. Roots that are empty,
 * missing or not a directory give the digest of an empty stream. Content and kind count towards
 * the digest, while mode, times and link targets do not. Entries that cannot be read add only
 * their path and kind.
 */
#include "canary/fixture_fingerprint.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <functional>
#include <string>

#include "common/sha256.h"
#include "temp_tree.h"

namespace zenlow {
namespace {

using testing::TempTree;

// The expected result whenever no entry is walked.
const std::string kEmptyFileDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Joins the parts as std::string, so the two-byte markers keep their NUL bytes and their length.
std::string bytes(std::initializer_list<std::string> parts) {
    std::string all;
    for (const auto& part : parts) all += part;
    return all;
}

TEST(FixtureFingerprint, DigestsPathsKindsAndContentInItsOrder) {
    TempTree tree;
    tree.put("a", "x");
    tree.put("b1/f", "1");
    tree.put("b2/f", "2");
    tree.symlink("anywhere", "c");
    const std::string d = tree.path();
    // Files get zero_zero followed by their content, directories get dir, and links get link with
    // no target after it.
    const std::string zero_zero("\0\0", 2), dir("\1\0", 2), link("\0\1", 2);
    // Entries sorted per directory; b2, pushed last, is descended first.
    const std::string stream = bytes({d + "/a", zero_zero, "x", d + "/b1", dir, d + "/b2", dir, d + "/c",
                                      link, d + "/b2/f", zero_zero, "2", d + "/b1/f", zero_zero, "1"});
    // Any change to order, marker or content changes the digest, so this pins the whole stream
    // format.
    EXPECT_EQ(fingerprint_canary_tree(d), sha256_hex(stream));
}

TEST(FixtureFingerprint, EmptyOrUnlistableGivesTheDigestOfNothing) {
    TempTree tree;
    EXPECT_EQ(fingerprint_canary_tree(tree.path()), kEmptyFileDigest);
    // A missing path and a plain file both give no entries, just like an empty directory.
    EXPECT_EQ(fingerprint_canary_tree(tree / "missing"), kEmptyFileDigest);
    tree.put("file");
    EXPECT_EQ(fingerprint_canary_tree(tree / "file"), kEmptyFileDigest);
}

// Each case builds a fresh tree holding a file, a link and a subdirectory. Only whether the digest
// changed is checked.
TEST(FixtureFingerprint, ChangesThatCountAndChangesThatDoNot) {
    struct Case {
        const char* what;
        std::function<void(const TempTree&)> change;
        bool differs;
    } cases[] = {
        {"nothing", [](const TempTree&) {}, false},
        {"same-length rewrite with its time restored",
         [](const TempTree& t) {
             struct stat before {};
             ::stat((t / "f.txt").c_str(), &before);
             // The length stays at 4 bytes and the times are restored, so only the content tells
             // the two versions apart.
             t.write("f.txt", "BBBB");
             const timespec times[2] = {before.st_atim, before.st_mtim};
             ::utimensat(AT_FDCWD, (t / "f.txt").c_str(), times, 0);
         },
         true},
        {"mode only", [](const TempTree& t) { ::chmod((t / "f.txt").c_str(), 0600); }, false},
        {"times only", [](const TempTree& t) { ::utimensat(AT_FDCWD, (t / "f.txt").c_str(), nullptr, 0); },
         false},
        {"link retargeted",
         [](const TempTree& t) {
             ::unlink((t / "link").c_str());
             // A longer target still leaves the digest the same, because link targets never enter
             // the stream.
             t.symlink("a/much/longer/target", "link");
         },
         false},
        {"link replaced by a file",
         [](const TempTree& t) {
             ::unlink((t / "link").c_str());
             // Even an empty file changes the digest, because the kind marker goes from link to
             // file.
             t.write("link", "");
         },
         true},
        {"entry added", [](const TempTree& t) { t.put("sub/new", ""); }, true},
    };
    for (const auto& c : cases) {
        TempTree tree;
        tree.write("f.txt", "AAAA");
        tree.symlink("target", "link");
        tree.put("sub/g", "g");
        const std::string before = fingerprint_canary_tree(tree.path());
        c.change(tree);
        // On a mismatch, the case's name is printed next to the failure.
        EXPECT_EQ(fingerprint_canary_tree(tree.path()) != before, c.differs) << c.what;
    }
}

TEST(FixtureFingerprint, SpecialAndUnreadableEntriesContributeTheirPathOnly) {
    TempTree tree;
    // The fifo is marked like a file but adds no content to the stream.
    ASSERT_EQ(::mkfifo((tree / "pipe").c_str(), 0600), 0);
    // Because its mode is 0000, the unprivileged run cannot read it, so no content follows its
    // marker.
    tree.write("secret", "hidden", 0000);
    tree.put("closed/inner", "content");
    ::chmod((tree / "closed").c_str(), 0000);
    const std::string d = tree.path();
    const std::string zero_zero("\0\0", 2), dir("\1\0", 2);
    const std::string expected =
        sha256_hex(bytes({d + "/closed", dir, d + "/pipe", zero_zero, d + "/secret", zero_zero}));
    // Root reads everything; the unprivileged user sees the fixture as a stranger would.
    EXPECT_EQ(testing::run_unprivileged([&]() -> std::string {
                  // Returns an empty string on a match and otherwise the digest it got, so the
                  // result can cross the run_unprivileged boundary as text.
                  const std::string got = fingerprint_canary_tree(d);
                  return got == expected ? "" : "fingerprint " + got;
              }),
              "");
}

}  // namespace
}  // namespace zenlow
