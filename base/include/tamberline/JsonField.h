// Reading one member of a JSON object with a fallback: the module bases' getField
// and whoever reads optional settings the same way.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace tamberline {

// The member `key` of `source` as a T; `defaultValue` when `source` is not an
// object, or has no such member, or holds null there. Throws
// nlohmann::json::type_error when the member holds a value of another kind.
template <typename T>
T jsonFieldOr(const nlohmann::json& source, const std::string& key, const T& defaultValue) {
    if (!source.is_object()) {
        return defaultValue;
    }
    const auto found = source.find(key);
    if (found == source.end() || found->is_null()) {
        return defaultValue;
    }
    return found->template get<T>();
}

}  // namespace tamberline
