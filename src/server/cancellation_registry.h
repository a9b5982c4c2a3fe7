#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "common/cancel.h"
#include "common/expected.h"
#include "common/poisonable_mutex.h"

namespace zenlow {

// The cancellation flags of running jobs by request id. Two running jobs may
// share an id: each removes only its own flag, and cancel sets all of them.
// Every operation fails with "cancellations mutex poisoned" once a holder of
// the lock unwound.
class CancellationRegistry {
public:
    Expected<void, std::string> insert(const std::string& request_id, CancelFlag flag);
    Expected<void, std::string> remove(const std::string& request_id, const CancelFlag& flag);
    // Sets every flag registered under the id; an unknown id is no error.
    Expected<void, std::string> cancel(const std::string& request_id);

private:
    PoisonableMutex mutex_{"cancellations"};
    std::unordered_map<std::string, std::vector<CancelFlag>> flags_;
};

}  // namespace zenlow
