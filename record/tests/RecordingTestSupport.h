// Helpers of the recorder's tests (TestSupport.h has the ones every area shares).
#pragma once

#include <string>
#include <vector>

#include "tamberline/Recording.h"

namespace recordtest {

// Every message of the recording at `path`, in order. Throws what the reader
// throws (RecordingError for a file that is not a complete recording).
inline std::vector<tamberline::RecordedMessage> readAll(const std::string& path) {
    tamberline::RecordingReader reader(path);
    std::vector<tamberline::RecordedMessage> messages;
    reader.forEach(0, [&](const tamberline::RecordedMessage& m) {
        messages.push_back(m);
        return true;
    });
    return messages;
}

}  // namespace recordtest
