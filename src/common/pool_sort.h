#pragma once

#include <algorithm>
#include <cstddef>
#include <iterator>

#include "common/worker_pool.h"

namespace zenlow {

// std::sort on the calling thread and up to `helpers` pool threads: parts
// sorted side by side, then merged in pairs by the calling thread. One round
// on the pool only, as waking its threads again would cost more than the
// merges. Small ranges are sorted on the calling thread alone.
template <typename Iterator, typename Less>
void sort_on_pool(Iterator first, Iterator last, Less less, std::size_t helpers) {
    constexpr std::size_t kSmallestPart = 1024;
    const auto count = static_cast<std::size_t>(std::distance(first, last));
    std::size_t parts = 1;
    while (parts * 2 <= helpers + 1 && count / (parts * 2) >= kSmallestPart) parts *= 2;
    if (parts == 1) return std::sort(first, last, less);
    const auto bound = [&](std::size_t part) {
        return first + static_cast<std::ptrdiff_t>(count * part / parts);
    };
    run_indexed(parts, parts - 1, [&](std::size_t part) { std::sort(bound(part), bound(part + 1), less); });
    for (std::size_t width = 1; width < parts; width *= 2) {
        for (std::size_t part = 0; part < parts; part += width * 2) {
            std::inplace_merge(bound(part), bound(part + width), bound(part + width * 2), less);
        }
    }
}

}  // namespace zenlow
