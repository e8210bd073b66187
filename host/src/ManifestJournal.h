// The manifest's "journal" member. Internal to the host.
#pragma once

#include <filesystem>

#include <nlohmann/json.hpp>

#include "ManifestReader.h"
#include "tamberline/Manifest.h"

namespace tamberline::details {

// Reads root["journal"], when there is one, into manifest.journal; a relative
// path is taken from `base`, the manifest's real folder.
void readJournal(const Reader& reader, const nlohmann::json& root,
                 const std::filesystem::path& base, Manifest& manifest);

}  // namespace tamberline::details
