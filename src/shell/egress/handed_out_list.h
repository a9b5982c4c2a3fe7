#pragma once

#include <cstddef>
#include <mutex>
#include <vector>

#include "common/unique_fd.h"

namespace zenlow {

// A run lists at most this many sockets; the broker refuses beyond it, so a
// command opening connection after connection cannot exhaust the helper's
// descriptors.
inline constexpr std::size_t kHandedOutCapacity = 1024;

// The upstream sockets handed into one run's sandbox, kept so that the run's
// end can cut every connection at once. Shared by the run's broker thread,
// which appends, and its registry entry, which releases.
class HandedOutList {
public:
    explicit HandedOutList(std::size_t capacity = kHandedOutCapacity) : capacity_(capacity) {}
    HandedOutList(const HandedOutList&) = delete;
    HandedOutList& operator=(const HandedOutList&) = delete;

    // Closes the listed sockets whose connection ended both ways (POLLHUP:
    // both directions shut down, or reset; a half-closed one stays), then
    // tells whether one more fits. Closing the helper's copy changes nothing
    // for the command or the proxy. A released list always has room: what is
    // appended to it is closed at once.
    bool make_room();

    // Lists `socket`, or after release() shuts it down both ways and closes it.
    void append(UniqueFd socket);

    // Shuts every listed socket down both ways and closes it, and marks the
    // list released. A second call does nothing more.
    void release();

    std::size_t size() const;

private:
    mutable std::mutex mutex_;
    std::vector<UniqueFd> sockets_;
    std::size_t capacity_;
    bool released_ = false;
};

}  // namespace zenlow
