#pragma once

#include <algorithm>
#include <chrono>

namespace zenlow {

// The sleeps between polls for a child's end once its output has ended. A
// child usually ends within a fraction of a millisecond of that, so the first
// steps are short; they double up to one millisecond, so a child that lingers
// is not polled any more often than that.
class ExitPollSteps {
public:
    std::chrono::microseconds next() {
        const auto step = step_;
        step_ = std::min(step_ * 2, kLongest);
        return step;
    }

private:
    static constexpr std::chrono::microseconds kLongest{1000};
    std::chrono::microseconds step_{100};
};

}  // namespace zenlow
