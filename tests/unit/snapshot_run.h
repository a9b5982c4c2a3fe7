#pragma once

// A workspace and a state directory for the snapshot strategy tests: W holds
// the workspace, S the live, frozen and committed areas, both in one
// /var/tmp scratch directory removed afterwards.

#include <sys/stat.h>

#include <string>

#include "common/unique_fd.h"
#include "shell/exec/state_dirs.h"
#include "path_exists.h"
#include "snapshot_fixture.h"

namespace zenlow::testing {

class SnapshotRun {
public:
    explicit SnapshotRun(const std::string& state_name = "S") {
        dir_.make_dir("W");
        state_ = dir_.make_dir(state_name, 0755);
        if (!create_state_dirs(state_)) throw std::runtime_error("state directories");
        ::mkdir((state_ + "/live/" + run_).c_str(), 0700);
    }
    const ScratchDir& dir() const { return dir_; }
    std::string workspace() const { return dir_ / "W"; }
    const std::string& state() const { return state_; }
    const std::string& run() const { return run_; }
    std::string in_state(const std::string& relative) const { return state_ + "/" + relative; }
    std::string live(const std::string& relative = "") const {
        return state_ + "/live/" + run_ + (relative.empty() ? "" : "/" + relative);
    }
    std::string frozen(const std::string& relative = "") const {
        return state_ + "/frozen/" + run_ + (relative.empty() ? "" : "/" + relative);
    }
    // A file or directory of the workspace.
    std::string write(const std::string& relative, const std::string& bytes, mode_t mode = 0644) const {
        return dir_.write("W/" + relative, bytes, mode);
    }
    std::string make_dir(const std::string& relative) const { return dir_.make_dir("W/" + relative); }
    UniqueFd open_workspace() const { return dir_.open("W"); }

private:
    ScratchDir dir_;
    std::string state_;
    std::string run_ = "run-1";
};

}  // namespace zenlow::testing
