/*
 * Guards one run's listed sockets and a released mark under one mutex, so make_room, append and
 * release from different threads see one consistent list. After release, every socket that arrives
 * is shut down instead of listed.
 */
#include "shell/egress/handed_out_list.h"

#include <poll.h>
#include <sys/socket.h>

namespace zenlow {

bool HandedOutList::make_room() {
    const std::lock_guard lock(mutex_);
    if (released_) return true;
    std::vector<pollfd> states(sockets_.size());
    for (std::size_t i = 0; i < sockets_.size(); ++i) states[i] = {sockets_[i].get(), 0, 0};
    // The zero timeout only samples states. Example: three sockets where only the middle one
    // reports POLLHUP are compacted in place to two, keeping their order.
    if (!states.empty() && ::poll(states.data(), states.size(), 0) > 0) {
        std::size_t kept = 0;
        for (std::size_t i = 0; i < sockets_.size(); ++i) {
            if ((states[i].revents & POLLHUP) != 0) {
                sockets_[i].reset();
            } else {
                sockets_[kept++] = std::move(sockets_[i]);
            }
        }
        sockets_.resize(kept);
    }
    // Room is judged after pruning, against the capacity given at construction.
    return sockets_.size() < capacity_;
}

void HandedOutList::append(UniqueFd socket) {
    const std::lock_guard lock(mutex_);
    if (released_) {
        (void)::shutdown(socket.get(), SHUT_RDWR);
        return;
    }
    sockets_.push_back(std::move(socket));
}

void HandedOutList::release() {
    const std::lock_guard lock(mutex_);
    released_ = true;
    for (UniqueFd& socket : sockets_) {
        (void)::shutdown(socket.get(), SHUT_RDWR);
        socket.reset();
    }
    sockets_.clear();
}

std::size_t HandedOutList::size() const {
    const std::lock_guard lock(mutex_);
    return sockets_.size();
}

}  // namespace zenlow
