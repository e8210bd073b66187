#include "ServerUrl.h"

#include <algorithm>

namespace tamberline::nats_wire {

std::string percentDecode(std::string_view text) {
    const auto hexValue = [](char ch) -> int {
        if (ch >= '0' && ch <= '9') {
            return ch - '0';
        }
        if (ch >= 'a' && ch <= 'f') {
            return ch - 'a' + 10;
        }
        return ch >= 'A' && ch <= 'F' ? ch - 'A' + 10 : -1;
    };
    std::string decoded;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 &&
            hexValue(text[i + 2]) >= 0) {
            decoded += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
            i += 2;
        } else {
            decoded += text[i];
        }
    }
    return decoded;
}

ServerUrl parseServerUrl(std::string_view url) {
    ServerUrl parsed;
    const size_t scheme = url.find("://");
    const size_t authority = scheme == std::string_view::npos ? 0 : scheme + 3;
    parsed.tls = scheme != std::string_view::npos && url.substr(0, scheme) == "tls";
    const size_t at = url.rfind('@');
    if (at == std::string_view::npos || at < authority) {
        parsed.address = parsed.shown = std::string(url);
        return parsed;
    }
    const std::string_view userInfo = url.substr(authority, at - authority);
    const std::string head(url.substr(0, authority));
    const std::string host(url.substr(at + 1));
    const size_t colon = userInfo.find(':');
    if (colon == std::string_view::npos) {
        parsed.token = percentDecode(userInfo);
        parsed.shown = head + "***@" + host;
    } else {
        parsed.user = percentDecode(userInfo.substr(0, colon));
        parsed.password = percentDecode(userInfo.substr(colon + 1));
        parsed.shown = head + std::string(userInfo.substr(0, colon)) + ":***@" + host;
    }
    parsed.address = head + host;
    return parsed;
}

std::vector<std::string> splitServerList(const std::vector<std::string>& entries) {
    const auto trimmed = [](const std::string& text) {
        const size_t first = text.find_first_not_of(" \t");
        const size_t last = text.find_last_not_of(" \t");
        return first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
    };
    std::vector<std::string> servers;
    for (const std::string& entry : entries) {
        std::vector<std::string> pieces;
        size_t start = 0;
        while (start <= entry.size()) {
            const size_t comma = std::min(entry.find(',', start), entry.size());
            pieces.push_back(entry.substr(start, comma - start));
            start = comma + 1;
        }
        for (size_t i = 0; i < pieces.size(); ++i) {
            std::string url = pieces[i];
            // A URL with a scheme but no '@' yet continues up to the piece that
            // holds its '@', unless a piece with a scheme of its own comes first.
            if (url.find("://") != std::string::npos && url.find('@') == std::string::npos) {
                size_t end = i + 1;
                while (end < pieces.size() && pieces[end].find("://") == std::string::npos &&
                       pieces[end].find('@') == std::string::npos) {
                    ++end;
                }
                if (end < pieces.size() && pieces[end].find("://") == std::string::npos) {
                    for (++i; i <= end; ++i) {
                        url += "," + pieces[i];
                    }
                    --i;
                }
            }
            if (!trimmed(url).empty()) {
                servers.push_back(trimmed(url));
            }
        }
    }
    return servers;
}

std::string redactUrl(const std::string& url) {
    return parseServerUrl(url).shown;
}

std::string redactUrls(const std::vector<std::string>& urls) {
    std::string joined;
    for (const std::string& url : urls) {
        if (!joined.empty()) {
            joined += ", ";
        }
        joined += redactUrl(url);
    }
    return joined;
}

}  // namespace tamberline::nats_wire
