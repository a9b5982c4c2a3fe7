/*
 * Numeric and map helpers for manifests: sums that stop at the 64-bit maximum instead of wrapping,
 * and insertion keyed by an entry's path.
 */
#include "snapshot/manifest.h"

#include <limits>

namespace zenlow {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    const std::uint64_t sum = a + b;
    // Unsigned addition wraps, and a wrapped sum is always below a.
    return sum < a ? std::numeric_limits<std::uint64_t>::max() : sum;
}

std::uint64_t mtime_ms_from(const struct timespec& mtime) {
    if (mtime.tv_sec < 0) return 0;
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    const auto seconds = static_cast<std::uint64_t>(mtime.tv_sec);
    const std::uint64_t millis = seconds > kMax / 1000 ? kMax : seconds * 1000;
    // Ignores a negative nanosecond part; 2 s and 500000000 ns give 2500.
    const std::uint64_t extra = mtime.tv_nsec > 0 ? static_cast<std::uint64_t>(mtime.tv_nsec) / 1000000 : 0;
    return saturating_add(millis, extra);
}

ManifestEntry& insert_manifest_entry(Manifest& manifest, ManifestEntry entry) {
    // The key is copied before entry is moved from.
    std::string key = entry.path;
    return manifest.entries.insert_or_assign(std::move(key), std::move(entry)).first->second;
}

}  // namespace zenlow
