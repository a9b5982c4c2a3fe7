// The overlay strategy's collect from the upper layer's names and the copy's
// record, against the whole walk of the merged view: on generated workspaces
// and generated commands (edits, deletions, whiteouts, opaque directories,
// mode-only changes, links, hard links, attributes, renamed directories,
// files turned into directories and back) both give the same manifest and
// the same changeset. Each scenario runs in a forked child, as the test's own
// user or as uid 65534, through the real scan child of the built helper.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "../unit/snapshot_run.h"
#include "overlay_command.h"
#include "sandbox_launch.h"
#include "snapshot/overlay_backend.h"
#include "snapshot/snapshot_dirs.h"
#include "sys/force_remove_tree.h"

namespace zenlow::testing {
namespace {

namespace fs = std::filesystem;

void write_bytes(const std::string& path, const std::string& bytes, mode_t mode = 0644) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return;
    (void)!::write(fd, bytes.data(), bytes.size());
    ::close(fd);
}

std::string random_bytes(std::mt19937& random, std::size_t size) {
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    return bytes;
}

// Nested directories of files of many sizes and modes, links, and
// attributes that the copy does not carry; a FIFO and a hard link, which it
// does not copy at all.
void generate_workspace(const std::string& root, unsigned seed) {
    std::mt19937 random(seed);
    const auto pick = [&](int low, int high) {
        return std::uniform_int_distribution<int>(low, high)(random);
    };
    std::vector<std::string> dirs = {root};
    for (int d = 0; d < 10; ++d) {
        const std::string dir = dirs[static_cast<std::size_t>(pick(0, static_cast<int>(dirs.size()) - 1))] +
                                "/d" + std::to_string(d);
        ::mkdir(dir.c_str(), 0755);
        dirs.push_back(dir);
        if (pick(0, 4) == 0) ::setxattr(dir.c_str(), "user.dir", "v", 1, 0);
    }
    int serial = 0;
    for (const std::string& dir : dirs) {
        for (int f = pick(1, 6); f > 0; --f) {
            const std::string name = dir + "/f" + std::to_string(serial++) + (pick(0, 1) ? ".txt" : "");
            write_bytes(name, random_bytes(random, static_cast<std::size_t>(pick(0, 3000))));
            if (pick(0, 5) == 0) ::chmod(name.c_str(), pick(0, 1) ? 0600 : 04755);
            if (pick(0, 4) == 0) ::setxattr(name.c_str(), "user.tag", "t", 1, 0);
        }
        if (pick(0, 3) == 0) (void)!::symlink("../f0", (dir + "/link").c_str());
    }
    ::mkfifo((root + "/pipe").c_str(), 0644);
    (void)!::link((root + "/f0").c_str(), (root + "/hard").c_str());
}

// What `mv` does where the overlay refuses to rename a directory of the lower
// layer: a copy, then the removal of the original.
void move_entry(const fs::path& from, const fs::path& to) {
    std::error_code error;
    fs::rename(from, to, error);
    if (!error) return;
    fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks, error);
    fs::remove_all(from, error);
}

// A command drawn from `seed`, run through the merged view.
void make_random_changes(const std::string& merged, unsigned seed) {
    std::mt19937 random(seed);
    const auto pick = [&](int low, int high) {
        return std::uniform_int_distribution<int>(low, high)(random);
    };
    std::vector<fs::path> files, dirs;
    for (const auto& entry : fs::recursive_directory_iterator(merged)) {
        if (entry.is_symlink()) continue;
        if (entry.is_regular_file()) files.push_back(entry.path());
        if (entry.is_directory()) dirs.push_back(entry.path());
    }
    std::shuffle(files.begin(), files.end(), random);
    std::shuffle(dirs.begin(), dirs.end(), random);
    std::error_code error;
    for (std::size_t index = 0; index < files.size() && index < 12; ++index) {
        const std::string file = files[index].string();
        if (!fs::exists(files[index], error)) continue;
        switch (pick(0, 9)) {
            case 0:
                write_bytes(file, "edited " + std::to_string(index));
                break;
            case 1:
                ::chmod(file.c_str(), 0700);
                break;
            case 2:
                ::unlink(file.c_str());
                break;
            case 3:
                ::setxattr(file.c_str(), "user.note", "n", 1, 0);
                break;
            case 4:
                move_entry(files[index], file + ".moved");
                break;
            case 5:
                (void)!::link(file.c_str(), (file + ".hard").c_str());
                break;
            case 6:  // a file turned into a directory
                ::unlink(file.c_str());
                ::mkdir(file.c_str(), 0755);
                write_bytes(file + "/inside", "inside");
                break;
            case 7: {  // only the time changes: copied up with the same bytes
                struct timespec times[2] = {{0, UTIME_OMIT}, {1000000000, 5}};
                ::utimensat(AT_FDCWD, file.c_str(), times, 0);
                break;
            }
            case 8:
                (void)!::symlink("f0", (file + ".link").c_str());
                break;
            default:
                break;  // read only
        }
    }
    for (std::size_t index = 0; index < dirs.size() && index < 4; ++index) {
        const fs::path& dir = dirs[index];
        if (!fs::is_directory(dir, error)) continue;
        switch (pick(0, 5)) {
            case 0:
                fs::remove_all(dir, error);
                break;
            case 1:  // an opaque directory: removed and made again
                fs::remove_all(dir, error);
                ::mkdir(dir.c_str(), 0750);
                write_bytes(dir.string() + "/fresh", "fresh");
                break;
            case 2:
                ::chmod(dir.c_str(), 0700);
                break;
            case 3:
                move_entry(dir, dir.string() + "-renamed");
                break;
            case 4:  // a directory turned into a file
                fs::remove_all(dir, error);
                write_bytes(dir.string(), "was a directory");
                break;
            default:
                write_bytes(dir.string() + "/added", "added");
                break;
        }
    }
    ::mkdir((merged + "/new").c_str(), 0755);
    write_bytes(merged + "/new/one", random_bytes(random, 100));
    if (pick(0, 2) == 0) ::mkfifo((merged + "/new/pipe").c_str(), 0600);
}

// Hands the whole scratch tree to uid 65534, for a scenario run as that user.
void chown_tree(const std::string& top) {
    for (const auto& entry : fs::recursive_directory_iterator(top)) {
        (void)::lchown(entry.path().c_str(), kNobody, kNobody);
    }
    (void)::lchown(top.c_str(), kNobody, kNobody);
}

// Each mount has a device number of its own, so unsupported entries of two
// scans differ there and nowhere else.
Manifest without_devices(Manifest manifest) {
    for (auto& [path, entry] : manifest.entries) {
        if (entry.unsupported) entry.unsupported->dev = 0;
    }
    return manifest;
}

std::string first_difference(const Manifest& whole, const Manifest& quick) {
    for (const auto& [path, entry] : whole.entries) {
        const auto found = quick.entries.find(path);
        if (found == quick.entries.end()) return "missing " + path;
        if (!(found->second == entry)) return "differs at " + path;
    }
    for (const auto& [path, entry] : quick.entries) {
        if (whole.entries.count(path) == 0) return "extra " + path;
    }
    if (whole.regular_files != quick.regular_files || whole.bytes != quick.bytes) return "counts differ";
    return "";
}

class OverlayCollect : public ::testing::TestWithParam<std::tuple<Identity, unsigned>> {
protected:
    void SetUp() override {
        if (!identity_can_run_helper(identity()))
            GTEST_SKIP() << "the identity cannot reach the built helper";
        run_.dir().make_dir("merged");
        generate_workspace(run_.workspace(), seed());
    }
    Identity identity() const { return std::get<0>(GetParam()); }
    unsigned seed() const { return std::get<1>(GetParam()); }

    ScanSpec scan_spec(const FrozenSnapshot& frozen) const {
        return ScanSpec{
            run_.frozen("base"), frozen.tree, run_.frozen("scanwork"), run_.frozen("scanmount"), ::getuid(),
            ::getgid(),          std::nullopt};
    }
    std::string fresh_scan_dirs() const {
        for (const char* name : {"scanwork", "scanmount"}) {
            (void)force_remove_tree(run_.frozen(name));
            if (!create_private_dir(run_.frozen(name))) return std::string("could not make ") + name;
        }
        return "";
    }

    // The workspace already generated: prepare, the command, freeze, then
    // both scans and both collects compared. The failure text or "".
    std::string compare_collects(unsigned seed, bool quick_expected) {
        if (identity() == Identity::Nobody) chown_tree(run_.dir().path());
        return run_in_child(identity(), [&]() -> std::string {
            UniqueFd root = run_.open_workspace();
            auto prepared = backend_.prepare(root.get(), live_snapshot_dir(run_.state(), run_.run()),
                                             WalkLimits{}, never_cancelled());
            if (!prepared) return "prepare: " + prepared.error().message;
            if (prepared->lower.has_value() != quick_expected)
                return "the lower layer's record is not as expected";
            const std::string merged = run_.dir() / "merged";
            if (std::string failed =
                    run_command(run_, merged, [seed](const std::string& m) { make_random_changes(m, seed); });
                !failed.empty()) {
                return failed;
            }
            auto frozen = backend_.freeze(run_.state(), run_.run(), WalkLimits{});
            if (!frozen) return "freeze: " + frozen.error().message;

            std::string problems;
            if (prepared->lower) {
                if (std::string failed = fresh_scan_dirs(); !failed.empty()) return failed;
                auto whole = scan_whole_merged_view(ZENLOW_HELPER_PATH, scan_spec(*frozen));
                if (!whole) return "whole scan: " + whole.error().message;
                if (std::string failed = fresh_scan_dirs(); !failed.empty()) return failed;
                auto quick = scan_upper_entries(ZENLOW_HELPER_PATH, scan_spec(*frozen), prepared->base,
                                                *prepared->lower);
                if (!quick) return "the quick scan gave no manifest";
                if (std::string differs = first_difference(without_devices(*whole), without_devices(*quick));
                    !differs.empty()) {
                    problems += "manifests: " + differs + "\n";
                }
            }
            const PreparedSnapshot without_lower{prepared->base, std::nullopt};
            auto by_walk =
                backend_.collect_changes(*frozen, without_lower, frozen->unsupported, ChangesetLimits{});
            auto collected =
                backend_.collect_changes(*frozen, *prepared, frozen->unsupported, ChangesetLimits{});
            if (!by_walk || !collected) return problems + "collect_changes failed";
            if (!(*by_walk == *collected)) problems += "the changesets differ\n";
            if (fs::exists(run_.frozen("scanwork")) || fs::exists(run_.frozen("scanmount")))
                problems += "scan directories remain\n";
            return problems;
        });
    }

    SnapshotRun run_;
    const OverlaySnapshotBackend backend_{ZENLOW_HELPER_PATH};
};

TEST_P(OverlayCollect, GeneratedCommandsGiveTheWholeWalksManifestAndChangeset) {
    EXPECT_EQ(compare_collects(seed() * 7919, true), "");
}

TEST_P(OverlayCollect, ANameTheCopyHoldsOnlyLossilyLeavesTheWholeWalk) {
    write_bytes(run_.workspace() + "/bad\xff", "not UTF-8");
    EXPECT_EQ(compare_collects(seed() * 7919, false), "");
}

INSTANTIATE_TEST_SUITE_P(IdentitiesAndSeeds, OverlayCollect,
                         ::testing::Combine(::testing::Values(Identity::Invoker, Identity::Nobody),
                                            ::testing::Range(1u, 7u)));

}  // namespace
}  // namespace zenlow::testing
