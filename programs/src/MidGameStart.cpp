#include "MidGameStart.h"

namespace tamberline::verify {

namespace {

bool isWholeNumber(const nlohmann::json& value) {
    return value.is_number_unsigned() || (value.is_number_integer() && value.get<int64_t>() >= 0);
}

}  // namespace

bool MidGameStart::holds(const std::string& module, uint64_t stampTick, uint64_t place) const {
    if (!holdsOne() || stampTick > tick) {
        return false;
    }
    if (stampTick < tick) {
        return true;
    }
    const auto applied = places.find(module);
    return applied != places.end() && place < applied->second;
}

MidGameStart midGameStartOf(RecordingReader& recording) {
    MidGameStart start;
    const nlohmann::json meta = recording.summary().meta;
    const auto checkpoint = meta.find("checkpoint");
    if (checkpoint == meta.end()) {
        return start;
    }
    const auto bad = [&](const std::string& what) {
        return RecordingError(recording.path() + ": its checkpoint " + what);
    };
    if (!checkpoint->is_object() || !isWholeNumber(checkpoint->value("tick", nlohmann::json()))) {
        throw bad("has no tick");
    }
    start.checkpoint = *checkpoint;
    start.tick = (*checkpoint)["tick"].get<uint64_t>();
    const nlohmann::json places = checkpoint->value("places", nlohmann::json::object());
    if (!places.is_object()) {
        throw bad("has places that are no object");
    }
    for (const auto& item : places.items()) {
        if (!isWholeNumber(item.value())) {
            throw bad("has a place of module '" + item.key() + "' that is no whole number");
        }
        start.places[item.key()] = item.value().get<uint64_t>();
    }
    return start;
}

}  // namespace tamberline::verify
