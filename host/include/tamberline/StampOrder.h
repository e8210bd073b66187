// The order in which a clocked game's requests are applied again (a resumed
// host's replay of its journal, a recording's verification): by the tick of
// their stamps, then by module in the manifest's order, then by place. Within
// one tick the modules never see each other's requests (only the barrier
// carries anything from one module to another), so this is the order each
// module saw them in.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tamberline {

/// Where a request was applied: the tick of its stamp, its module's index in
/// the manifest, its place among that module's requests of the tick.
struct RequestStamp {
    uint64_t tick = 0;   ///< the stamp's tick
    size_t module = 0;   ///< the module's index in the manifest
    uint64_t place = 0;  ///< the stamp's place
};

/// Whether `a` is applied before `b`.
inline bool appliedBefore(const RequestStamp& a, const RequestStamp& b) {
    if (a.tick != b.tick) {
        return a.tick < b.tick;
    }
    if (a.module != b.module) {
        return a.module < b.module;
    }
    return a.place < b.place;
}

/// Sorts `items` into the order of their stamps (`stampOf(item)` gives each
/// one's RequestStamp); items of equal stamps keep their order.
template <typename Item, typename StampOf>
void sortByStamp(std::vector<Item>& items, StampOf stampOf) {
    std::stable_sort(items.begin(), items.end(), [&](const Item& a, const Item& b) {
        return appliedBefore(stampOf(a), stampOf(b));
    });
}

}  // namespace tamberline
