// Nesting limit for JSON values that arrive from outside: messages published on
// the bus and requests given to modules. Copying, serialising or comparing a
// value recurses once per level of nesting, so a value nested tens of thousands
// of levels deep (a few hundred kilobytes of text parse into one) would overflow
// the stack. Values are checked against the limit before anything else touches
// them. Header-only, in the base library that every library of tamberline links;
// the functions are pure and safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tamberline/Error.h"

namespace tamberline {

// The deepest nesting accepted: a scalar has depth 0, `[]` and `{}` depth 1,
// `{"a": [1]}` depth 2.
constexpr std::size_t kMaxJsonDepth = 256;

// True when `value` nests more than `maxDepth` arrays and objects inside each
// other. Walks the value without recursion. A value whose members are all
// scalars (the usual message) is checked without allocating; deeper values use
// a work list of one pointer per container. Throws std::bad_alloc only if that
// list cannot grow.
inline bool exceedsJsonDepth(const nlohmann::json& value, std::size_t maxDepth = kMaxJsonDepth) {
    if (!value.is_structured()) {
        return false;
    }
    if (maxDepth == 0) {
        return true;
    }
    struct Pending {
        const nlohmann::json* container;
        std::size_t depth;
    };
    std::vector<Pending> pending;
    const nlohmann::json* container = &value;
    std::size_t depth = 1;
    // False when a child nested too deep; the containers among the others wait.
    const auto visit = [&](const nlohmann::json& child) {
        if (!child.is_structured()) {
            return true;
        }
        if (depth + 1 > maxDepth) {
            return false;
        }
        pending.push_back({&child, depth + 1});
        return true;
    };
    for (;;) {
        // The containers themselves, not the value's iterators: those decide
        // the kind anew at every step, which costs a small message's check
        // more than the walk.
        if (container->is_object()) {
            for (const auto& member : container->get_ref<const nlohmann::json::object_t&>()) {
                if (!visit(member.second)) {
                    return true;
                }
            }
        } else {
            for (const nlohmann::json& element :
                 container->get_ref<const nlohmann::json::array_t&>()) {
                if (!visit(element)) {
                    return true;
                }
            }
        }
        if (pending.empty()) {
            return false;
        }
        container = pending.back().container;
        depth = pending.back().depth;
        pending.pop_back();
    }
}

// Returns when `value` is within kMaxJsonDepth; `what` names the value for the
// caller ("Request", "Configuration"...).
// @throws InvalidArgument (a std::invalid_argument) "<what> nested deeper than 256
// levels" when it is not.
inline void requireJsonDepthWithinLimit(const nlohmann::json& value, const char* what) {
    if (exceedsJsonDepth(value)) {
        throw InvalidArgument(std::string(what) + " nested deeper than " +
                              std::to_string(kMaxJsonDepth) + " levels");
    }
}

}  // namespace tamberline
