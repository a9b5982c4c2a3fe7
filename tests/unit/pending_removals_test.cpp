#include "sys/pending_removals.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "commit/state_sweep.h"
#include "path_exists.h"
#include "shell/exec/state_claims.h"
#include "shell/exec/state_dir_removal.h"
#include "shell/exec/state_dirs.h"
#include "snapshot_fixture.h"
#include "sys/force_remove_tree.h"

namespace zenlow {
namespace {

using namespace std::chrono_literals;
using testing::exists;
using testing::ScratchDir;

// The path of `name` beneath an open directory.
std::string path_of(int parent, const std::string& name) {
    return std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(parent)).string() + "/" + name;
}

// A remover that holds every removal until the test lets it go, then
// removes the tree; it records how many removals were under way at once.
class GatedRemover {
public:
    PendingRemovals::TreeRemover remover() {
        return [this](int parent, const std::string& name) {
            const std::string path = path_of(parent, name);
            std::unique_lock lock(mutex_);
            ++inside_;
            changed_.notify_all();
            changed_.wait(lock, [&] { return open_ || released_.contains(path); });
            lock.unlock();
            (void)force_remove_tree_at(parent, name);
            lock.lock();
            --inside_;
            changed_.notify_all();
        };
    }
    void release(const std::string& path) {
        const std::lock_guard lock(mutex_);
        released_.insert(path);
        changed_.notify_all();
    }
    void open() {
        const std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    bool wait_inside(std::size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 30s, [&] { return inside_ == count; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::set<std::string> released_;
    std::size_t inside_ = 0;
    bool open_ = false;
};

// A tree `name` beneath the scratch directory, retired as it is: the
// removal queue's view of one directory taken out of the way.
std::function<std::optional<RetiredTree>()> retire_as_is(const ScratchDir& dir, const std::string& name,
                                                         std::vector<std::string>* retired = nullptr) {
    dir.make_dir(name);
    dir.write(name + "/f", "x");
    return [&dir, name, retired]() -> std::optional<RetiredTree> {
        if (retired) retired->push_back(name);
        return RetiredTree{UniqueFd(::open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)), name, nullptr};
    };
}

// The third removal under a bound of two waits for the oldest to end before
// it takes its tree out of the way, and its hold outlives its removal;
// wait_all returns only once every tree is gone.
TEST(PendingRemovals, ANewRemovalWaitsForTheOldestBeyondTheBound) {
    ScratchDir dir;
    GatedRemover gate;
    std::vector<std::string> retired;
    {
        PendingRemovals removals(2, gate.remover());
        removals.add(retire_as_is(dir, "one", &retired));
        auto hold = std::make_shared<int>(0);
        std::weak_ptr<int> watched = hold;
        dir.make_dir("two");
        removals.add([&]() -> std::optional<RetiredTree> {
            retired.push_back("two");
            return RetiredTree{UniqueFd(::open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)), "two",
                               std::move(hold)};
        });
        ASSERT_TRUE(gate.wait_inside(2));
        EXPECT_EQ(removals.pending(), 2u);

        auto third = std::async(std::launch::async, [&] { removals.add(retire_as_is(dir, "three", &retired)); });
        EXPECT_EQ(third.wait_for(200ms), std::future_status::timeout);
        EXPECT_EQ(retired, (std::vector<std::string>{"one", "two"}));
        gate.release(dir / "two");  // the newer one ending makes room as well
        third.get();
        EXPECT_TRUE(watched.expired());
        EXPECT_FALSE(exists(dir / "two"));
        EXPECT_EQ(retired, (std::vector<std::string>{"one", "two", "three"}));
        EXPECT_TRUE(exists(dir / "one"));

        auto all = std::async(std::launch::async, [&] { removals.wait_all(); });
        EXPECT_EQ(all.wait_for(200ms), std::future_status::timeout);
        gate.open();
        all.get();
        EXPECT_FALSE(exists(dir / "one"));
        EXPECT_FALSE(exists(dir / "three"));
        EXPECT_EQ(removals.pending(), 0u);
    }
}

// Nothing retired is nothing queued: the bound counts trees only.
TEST(PendingRemovals, ARetireThatGivesNothingTakesNoPlace) {
    ScratchDir dir;
    GatedRemover gate;
    PendingRemovals removals(1, gate.remover());
    removals.add([] { return std::optional<RetiredTree>(); });
    EXPECT_EQ(removals.pending(), 0u);
    removals.add(retire_as_is(dir, "one"));
    EXPECT_EQ(removals.pending(), 1u);
    gate.open();
    removals.wait_all();
    EXPECT_FALSE(exists(dir / "one"));
}

class StateDirRemoval : public ::testing::Test {
protected:
    StateDirRemoval() : sp_(dir_.make_dir("S", 0755)) {
        if (!create_state_dirs(sp_)) throw std::runtime_error("state directories");
    }
    // The entries of one area.
    std::vector<std::string> names(const std::string& area) const {
        std::vector<std::string> found;
        for (const auto& entry : std::filesystem::directory_iterator(sp_ + "/" + area))
            found.push_back(entry.path().filename().string());
        return found;
    }
    // What the recover request sweeps, with this process's claims.
    void sweep() const {
        sweep_state_dirs(sp_, [&](std::string_view name) { return state_name_claimed(sp_, name); });
    }

    ScratchDir dir_;
    std::string sp_;
};

// The run's name is free at once; the tree waits under a retired name that
// a recover leaves alone while it is removed, and that the sweep takes when
// no removal holds it any more (what a killed helper leaves).
TEST_F(StateDirRemoval, TheRetiredNameIsClaimedUntilItsRemovalEnds) {
    GatedRemover gate;
    PendingRemovals removals(4, gate.remover());
    for (const char* area : {"live", "frozen", "committed", "canary"}) {
        dir_.make_dir("S/" + std::string(area) + "/exec-1/sub", 0);
        dir_.write("S/" + std::string(area) + "/exec-1/f", "x");
    }
    dir_.write("S/committed/exec-1/journal", "");  // unfinished, yet not a run's any more
    for (const char* area : {"live", "frozen", "committed", "canary"}) {
        SCOPED_TRACE(area);
        remove_state_dir_after(sp_, area, "exec-1", removals);
        EXPECT_FALSE(exists(sp_ + "/" + area + "/exec-1"));
        const std::vector<std::string> left = names(area);
        ASSERT_EQ(left.size(), 1u);
        EXPECT_EQ(left[0].rfind("exec-1.removing-", 0), 0u);
        EXPECT_TRUE(state_name_claimed(sp_, left[0]));
    }
    ASSERT_TRUE(gate.wait_inside(4));
    sweep();
    for (const char* area : {"live", "frozen", "committed", "canary"}) EXPECT_EQ(names(area).size(), 1u) << area;

    // A removal that ended without its tree gone, as a killed helper leaves it.
    dir_.make_dir("S/live/exec-2.removing-1-1");
    gate.open();
    removals.wait_all();
    for (const char* area : {"frozen", "committed", "canary"}) EXPECT_TRUE(names(area).empty()) << area;
    EXPECT_EQ(names("live"), std::vector<std::string>{"exec-2.removing-1-1"});
    sweep();
    EXPECT_TRUE(names("live").empty());
}

// A missing directory is nothing to remove, and retired names already there
// (left by an earlier helper of the same process id) are never replaced,
// even when empty.
TEST_F(StateDirRemoval, MissingDirectoriesAndRetiredNamesInTheWay) {
    PendingRemovals removals(4);
    remove_state_dir_after(sp_, "live", "exec-none", removals);
    EXPECT_EQ(removals.pending(), 0u);
    EXPECT_TRUE(names("live").empty());

    std::vector<std::string> planted;
    for (unsigned long long number = 1; number <= 3; ++number) {
        planted.push_back(retired_state_name("exec-1", number));
        dir_.make_dir("S/live/" + planted.back());
    }
    dir_.make_dir("S/live/exec-1/x");
    remove_state_dir_after(sp_, "live", "exec-1", removals);
    removals.wait_all();
    EXPECT_FALSE(exists(sp_ + "/live/exec-1"));
    for (const std::string& name : planted) EXPECT_TRUE(exists(sp_ + "/live/" + name)) << name;
    EXPECT_EQ(names("live").size(), planted.size());
}

}  // namespace
}  // namespace zenlow
