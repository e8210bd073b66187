// The router's routes in registration order, with an index that finds, for a
// topic, the few routes that can match it. A route whose pattern has no `*` or
// `?` matches one topic only and is filed under that text; any other route is
// filed under its literal head, the characters every matching topic starts
// with. A topic's candidates are then the routes filed under the topic itself,
// under each of its prefixes that is some route's head, and the routes without
// a head; the others cannot match, so a publish's cost does not grow with them.
// Candidates are only a filter: each is still matched against its pattern.
// Before hashing a prefix, a lookup checks that some filed text has that
// length and ends in that byte: topic families ("unit:7:*") mostly differ from
// a topic in the byte before their `*`, so most lookups end there.
// Internal to the router; not thread-safe, the router's lock guards it (taken
// shared for candidates, exclusively for every change).
#pragma once

#include <algorithm>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tamberline/IIO.h"
#include "tamberline/IntraIOManager.h"

namespace tamberline::details {

struct Route {
    IntraIOManager::RouteEntry entry;
    uint64_t order = 0;  // registration sequence: candidates are sorted back by it
    // The registry's handle for entry.instanceId, or null while none is
    // registered; the router keeps it current, so routing needs no lookup.
    IIntraIODelivery* target = nullptr;
};

class RouteTable {
  public:
    // Appends a route; on failure nothing is added.
    Route& add(IntraIOManager::RouteEntry entry, IIntraIODelivery* target) {
        Route& route = allRoutes.emplace_back(Route{std::move(entry), nextOrder, target});
        try {
            index(route);
        } catch (...) {
            unindex(route);
            allRoutes.pop_back();
            throw;
        }
        ++nextOrder;
        return route;
    }

    // Removes every route for which `doomed` holds; the others keep their order.
    // Returns how many were removed.
    template <typename Predicate>
    size_t removeIf(Predicate doomed) {
        size_t removed = 0;
        for (auto it = allRoutes.begin(); it != allRoutes.end();) {
            if (doomed(it->entry)) {
                unindex(*it);
                it = allRoutes.erase(it);
                ++removed;
            } else {
                ++it;
            }
        }
        return removed;
    }

    void clear() {
        allRoutes.clear();
        exactRoutes.clear();
        byHead.clear();
        headless.clear();
        exactShapes.clear();
        headShapes.clear();
    }

    size_t size() const { return allRoutes.size(); }
    const std::list<Route>& all() const { return allRoutes; }

    // Points every route of `instanceId` at `target` (null: none registered).
    void retarget(const std::string& instanceId, IIntraIODelivery* target) {
        for (Route& route : allRoutes) {
            if (route.entry.instanceId == instanceId) {
                route.target = target;
            }
        }
    }

    // Fills `found` with the routes that may match `topic`, in registration
    // order; every route that matches is among them. The pointers are valid until
    // the table changes. Reads only, so callers holding the router's lock shared
    // may call it at the same time, each with its own `found`.
    void candidates(const std::string& topic, std::vector<const Route*>& found) const {
        found.clear();
        int sources = 0;
        const auto gather = [&](const std::vector<Route*>& bucket) {
            if (!bucket.empty()) {
                found.insert(found.end(), bucket.begin(), bucket.end());
                ++sources;
            }
        };
        gather(headless);
        if (exactShapes.mayHold(topic)) {
            const auto exact = exactRoutes.find(topic);
            if (exact != exactRoutes.end()) {
                gather(exact->second);
            }
        }
        for (const Shapes::Length& shape : headShapes.lengths()) {
            if (shape.length > topic.size()) {
                break;
            }
            const std::string_view prefix(topic.data(), shape.length);
            if (!shape.mayEndWith(prefix)) {
                continue;
            }
            const auto bucket = byHead.find(prefix);
            if (bucket != byHead.end()) {
                gather(bucket->second->routes);
            }
        }
        // Each bucket is in registration order already; only a mix needs sorting.
        if (sources > 1) {
            std::sort(found.begin(), found.end(),
                      [](const Route* a, const Route* b) { return a->order < b->order; });
        }
    }

  private:
    // The lengths of the texts filed in one map, each with the set of bytes
    // those texts end in; counted, so that removing a text updates them.
    class Shapes {
      public:
        struct Length {
            size_t length;
            std::bitset<256> lastBytes;
            bool mayEndWith(std::string_view text) const {
                return length == 0 || lastBytes.test(lastByte(text));
            }
        };

        void add(std::string_view text) {
            if (uses[key(text)]++ > 0) {
                return;
            }
            auto at = find(text.size());
            if (at == shapeLengths.end() || at->length != text.size()) {
                at = shapeLengths.insert(at, Length{text.size(), {}});
            }
            if (!text.empty()) {
                at->lastBytes.set(lastByte(text));
            }
        }

        void remove(std::string_view text) {
            const auto use = uses.find(key(text));
            if (use == uses.end() || --use->second > 0) {
                return;
            }
            uses.erase(use);
            const auto at = find(text.size());
            if (at == shapeLengths.end() || at->length != text.size()) {
                return;
            }
            if (!text.empty()) {
                at->lastBytes.reset(lastByte(text));
            }
            if (at->lastBytes.none()) {
                shapeLengths.erase(at);
            }
        }

        bool mayHold(std::string_view text) const {
            const auto at = std::lower_bound(
                shapeLengths.begin(), shapeLengths.end(), text.size(),
                [](const Length& shape, size_t length) { return shape.length < length; });
            return at != shapeLengths.end() && at->length == text.size() && at->mayEndWith(text);
        }

        const std::vector<Length>& lengths() const { return shapeLengths; }
        void clear() {
            uses.clear();
            shapeLengths.clear();
        }

      private:
        static size_t lastByte(std::string_view text) {
            return static_cast<unsigned char>(text.back());
        }
        static std::pair<size_t, int> key(std::string_view text) {
            return {text.size(), text.empty() ? -1 : static_cast<int>(lastByte(text))};
        }
        std::vector<Length>::iterator find(size_t length) {
            return std::lower_bound(
                shapeLengths.begin(), shapeLengths.end(), length,
                [](const Length& shape, size_t wanted) { return shape.length < wanted; });
        }

        std::map<std::pair<size_t, int>, size_t> uses;  // (length, last byte) -> texts
        std::vector<Length> shapeLengths;               // ascending by length
    };

    struct HeadBucket {
        std::string head;
        std::vector<Route*> routes;
    };

    // How many leading characters of `pattern` every matching topic starts
    // with: those before the first `*` or `?`, less the one that a `?` makes
    // optional. `exact` is set when the pattern has neither.
    static size_t headLength(const std::string& pattern, bool& exact) {
        const size_t special = pattern.find_first_of("*?");
        exact = special == std::string::npos;
        if (exact) {
            return pattern.size();
        }
        if (pattern[special] == '?') {
            return special == 0 ? 0 : special - 1;
        }
        return special;
    }

    void index(Route& route) {
        const std::string& pattern = route.entry.originalPattern;
        bool exact = false;
        const size_t length = headLength(pattern, exact);
        if (exact) {
            auto& bucket = exactRoutes[pattern];
            if (bucket.empty()) {
                exactShapes.add(pattern);
            }
            bucket.push_back(&route);
        } else if (length == 0) {
            headless.push_back(&route);
        } else {
            const std::string_view head(pattern.data(), length);
            auto found = byHead.find(head);
            if (found == byHead.end()) {
                auto bucket = std::make_unique<HeadBucket>();
                bucket->head.assign(head);
                const std::string_view key = bucket->head;
                found = byHead.emplace(key, std::move(bucket)).first;
                headShapes.add(head);
            }
            found->second->routes.push_back(&route);
        }
    }

    // Also tolerates a route that index() filed only in part.
    void unindex(const Route& route) {
        const std::string& pattern = route.entry.originalPattern;
        bool exact = false;
        const size_t length = headLength(pattern, exact);
        if (exact) {
            const auto found = exactRoutes.find(pattern);
            if (found != exactRoutes.end() && drop(found->second, route)) {
                exactRoutes.erase(found);
                exactShapes.remove(pattern);
            }
        } else if (length == 0) {
            drop(headless, route);
        } else {
            const std::string_view head(pattern.data(), length);
            const auto found = byHead.find(head);
            if (found != byHead.end() && drop(found->second->routes, route)) {
                byHead.erase(found);
                headShapes.remove(head);
            }
        }
    }

    // Removes `route` from `bucket`; true when the bucket is then empty.
    static bool drop(std::vector<Route*>& bucket, const Route& route) {
        bucket.erase(std::remove(bucket.begin(), bucket.end(), &route), bucket.end());
        return bucket.empty();
    }

    std::list<Route> allRoutes;
    uint64_t nextOrder = 0;
    std::unordered_map<std::string, std::vector<Route*>> exactRoutes;
    // Keys view the bucket's own copy of its head, which lives as long as the entry.
    std::unordered_map<std::string_view, std::unique_ptr<HeadBucket>> byHead;
    std::vector<Route*> headless;
    Shapes exactShapes;  // of the keys of exactRoutes
    Shapes headShapes;   // of the keys of byHead
};

}  // namespace tamberline::details
