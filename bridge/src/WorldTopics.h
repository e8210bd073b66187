// The topics world_server serves and world_client asks on. A request may carry a
// "request_id"; the server copies it into the reply, so that a client sharing the
// topics with others recognises its own answers.
#pragma once

namespace tamberline::programs {

constexpr const char* kMapRequestTopic = "globalmap:request";
constexpr const char* kMapResponseTopic = "globalmap:response";
constexpr const char* kMarketRequestTopic = "economy:request";
constexpr const char* kMarketResponseTopic = "economy:response";
constexpr const char* kRequestIdKey = "request_id";
constexpr const char* kDefaultNatsUrl = "nats://127.0.0.1:4222";
constexpr const char* kDefaultPrefix = "tamberline";

}  // namespace tamberline::programs
