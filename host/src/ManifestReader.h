// Reading a manifest's members: each value checked against what it must be,
// and every refusal a ManifestError naming the file and the member.
// Internal to the host library.
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tamberline/Manifest.h"
#include "tamberline/TopicPattern.h"

namespace tamberline::details {

// " (did you mean \"<name>\"?)" for the known name nearest `key`, when it is
// near enough to be a slip (a third of its length at most, at least one edit);
// otherwise nothing. A key of unbounded length is not compared.
std::string nearestOf(const std::string& key, std::initializer_list<const char*> known);

// Reads one manifest, throwing a ManifestError that names the file and the member.
class Reader {
  public:
    using json = nlohmann::json;

    explicit Reader(std::string file, std::vector<std::string> pluginFolders = {})
        : file(std::move(file)), pluginFolders(std::move(pluginFolders)) {}

    [[noreturn]] void fail(const std::string& member, const std::string& reason) const {
        const std::string where = member.empty() ? "" : " " + member;
        throw ManifestError(member, "manifest " + file + where + ": " + reason);
    }

    const json& object(const json& value, const std::string& member,
                       std::initializer_list<const char*> known) const {
        if (!value.is_object()) {
            fail(member, "must be an object");
        }
        for (const auto& item : value.items()) {
            bool listed = false;
            for (const char* name : known) {
                listed = listed || item.key() == name;
            }
            if (!listed) {
                fail(member + "/" + pointerToken(item.key()),
                     "is not a known member" + nearestOf(item.key(), known));
            }
        }
        return value;
    }

    std::string text(const json& parent, const std::string& member, const char* key,
                     const std::string& fallback, bool required = false) const {
        const std::string at = member + "/" + key;
        if (!parent.contains(key)) {
            if (required) {
                fail(at, "is missing");
            }
            return fallback;
        }
        const json& value = parent[key];
        if (!value.is_string() || value.get_ref<const std::string&>().empty()) {
            fail(at, "must be a non-empty string");
        }
        return value.get<std::string>();
    }

    std::vector<std::string> texts(const json& parent, const std::string& member, const char* key,
                                   std::vector<std::string> fallback) const {
        if (!parent.contains(key)) {
            return fallback;
        }
        const std::string at = member + "/" + key;
        if (!parent[key].is_array()) {
            fail(at, "must be an array of strings");
        }
        std::vector<std::string> values;
        for (size_t i = 0; i < parent[key].size(); ++i) {
            const json& value = parent[key][i];
            if (!value.is_string() || value.get_ref<const std::string&>().empty()) {
                fail(at + "/" + std::to_string(i), "must be a non-empty string");
            }
            values.push_back(value.get<std::string>());
        }
        return values;
    }

    void topic(const std::string& member, const std::string& topicText) const {
        for (const char ch : topicText) {
            if (ch == '\n' || ch == '\r') {
                fail(member, "a topic may not hold a line break");
            }
        }
        try {
            TopicPattern pattern(topicText);
        } catch (const std::exception& error) {
            fail(member, "the bus refuses the topic '" + topicText + "': " + error.what());
        }
    }

    // A whole number from `low` to `high`, or `fallback` when absent.
    uint64_t whole(const json& parent, const std::string& member, const char* key,
                   uint64_t fallback, uint64_t low, uint64_t high) const {
        if (!parent.contains(key)) {
            return fallback;
        }
        const json& value = parent[key];
        if (!value.is_number_integer() || value.get<int64_t>() < 0 || value.get<uint64_t>() < low ||
            value.get<uint64_t>() > high) {
            fail(member + "/" + key, "must be a whole number from " + std::to_string(low) + " to " +
                                         std::to_string(high));
        }
        return value.get<uint64_t>();
    }

    // The text at `key`, which must name a log level.
    std::string level(const json& parent, const std::string& member, const char* key,
                      const std::string& fallback) const;

    std::string path(const std::filesystem::path& base, const std::string& value) const {
        const std::filesystem::path given(value);
        return (given.is_absolute() ? given : base / given).lexically_normal().string();
    }

    static std::string pointerToken(const std::string& key) {
        std::string token;
        for (const char ch : key) {
            token += ch == '~' ? "~0" : ch == '/' ? "~1" : std::string(1, ch);
        }
        return token;
    }

    // A plugin named without a folder that is not beside the manifest is looked
    // for in each plugin folder in turn; the path beside the manifest when none
    // holds it.
    std::string pluginPath(const std::filesystem::path& base, const std::string& value) const {
        const std::string beside = path(base, value);
        std::error_code error;
        if (value.find('/') != std::string::npos || std::filesystem::exists(beside, error)) {
            return beside;
        }
        for (const std::string& folder : pluginFolders) {
            const std::string found = path(folder, value);
            if (std::filesystem::is_regular_file(found, error)) {
                return found;
            }
        }
        return beside;
    }
    // Where pluginPath looked, for the error when nothing is there.
    std::string pluginFoldersSearched(const std::string& value) const {
        std::string searched;
        if (value.find('/') == std::string::npos) {
            for (const std::string& folder : pluginFolders) {
                searched += (searched.empty() ? " nor in " : ", ") + folder;
            }
        }
        return searched;
    }

  private:
    std::string file;
    std::vector<std::string> pluginFolders;
};

// The manifest's text, read with the bounds a manifest file must keep.
std::string readBoundedFile(const Reader& reader, const std::string& path);

// The manifest's JSON, within the bus's depth limit.
nlohmann::json parseFile(const Reader& reader, const std::string& path);

// A bound or deadline: a whole number within [low, high].
uint64_t bounded(const Reader& reader, const nlohmann::json& parent, const std::string& member,
                 const char* key, uint64_t fallback, uint64_t low, uint64_t high);

}  // namespace tamberline::details
