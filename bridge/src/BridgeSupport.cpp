#include "BridgeSupport.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <random>

namespace tamberline::nats_bridge {

thread_local bool importingOnThisThread = false;

uint64_t randomId() {
    std::random_device device;
    std::mt19937_64 generator((static_cast<uint64_t>(device()) << 32) ^ device() ^
                              static_cast<uint64_t>(Clock::now().time_since_epoch().count()));
    uint64_t id = 0;
    while (id == 0) {
        id = generator();
    }
    return id;
}

uint64_t processOrigin() {
    static const uint64_t origin = randomId();
    return origin;
}

std::string hex64(uint64_t value) {
    char digits[17];
    std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(value));
    return digits;
}

bool isReplySubject(std::string_view subject, const std::string& replyNamespace) {
    if (subject.size() != replyNamespace.size() + kReplyTokenDigits ||
        subject.compare(0, replyNamespace.size(), replyNamespace) != 0) {
        return false;
    }
    return std::all_of(subject.begin() + static_cast<std::ptrdiff_t>(replyNamespace.size()),
                       subject.end(),
                       [](char ch) { return std::isxdigit(static_cast<unsigned char>(ch)) != 0; });
}

std::string shortTopic(std::string_view topic) {
    constexpr size_t kShown = 64;
    std::string shown;
    for (const char ch : topic.substr(0, kShown)) {
        const auto c = static_cast<unsigned char>(ch);
        shown += (c < 0x20 || c == 0x7F) ? '?' : ch;
    }
    return topic.size() > kShown ? shown + "..." : shown;
}

std::string lastClientError(natsStatus status) {
    natsStatus last = NATS_OK;
    const char* lastError = nats_GetLastError(&last);
    std::string detail = lastError == nullptr ? "" : lastError;
    // The client starts its text with the source position it failed at.
    const size_t position = detail.rfind("): ", detail.find(' '));
    if (!detail.empty() && detail.front() == '(' && position != std::string::npos) {
        detail.erase(0, position + 3);
    }
    std::string text = natsStatus_GetText(status);
    if (!detail.empty() && detail != text) {
        text += " (" + detail + ")";
    }
    return text;
}

}  // namespace tamberline::nats_bridge
