#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "common/unique_fd.h"
#include "shell/egress/handed_out_list.h"

namespace zenlow {

// What the helper keeps of one run with network.
struct BrokerEntry {
    std::shared_ptr<HandedOutList> handed_out;  // shared with the run's broker thread
    UniqueFd broker_end;                        // the helper's end of the run's socket pair
};

// One per process: the runs with network by exec id. The sandbox backend
// inserts when it starts a run, the egress broker removes when it ends. Never
// held together with a run's handed-out list lock.
class BrokerRegistry {
public:
    // Registers `entry` under `exec_id`, dropping an earlier entry of the id.
    void insert(const std::string& exec_id, BrokerEntry entry);
    // Removes and returns the entry of `exec_id`, if any.
    std::optional<BrokerEntry> remove(const std::string& exec_id);
    bool contains(const std::string& exec_id) const;

private:
    mutable std::mutex mutex_;
    std::unordered_map<std::string, BrokerEntry> entries_;
};

}  // namespace zenlow
