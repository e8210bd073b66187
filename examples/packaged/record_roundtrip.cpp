// Writes a tiny recording through the bus and reads it back: the recording library,
// SQLite beneath it and the bus it records, all taken from the packages. The one
// argument names the file to create.
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>

#include <tamberline/IntraIOManager.h>
#include <tamberline/Logging.h>
#include <tamberline/Recorder.h>
#include <tamberline/Recording.h>
#include <nlohmann/json.hpp>

namespace {

// What the recording must hold: the one message its pattern kept, and a clean stop.
bool holdsOnlyThePing(tamberline::RecordingReader& reader) {
    const tamberline::RecordingSummary summary = reader.summary();
    if (!summary.complete || summary.messages != 1) {
        std::printf("unexpected summary: %s\n", summary.toJson().dump().c_str());
        return false;
    }
    bool same = false;
    reader.forEach(0, [&](const tamberline::RecordedMessage& message) {
        same = message.topic == "probe:ping" && message.data == nlohmann::json{{"n", 1}};
        if (!same) {
            std::printf("unexpected message %s: %s\n", message.topic.c_str(),
                        message.data.dump().c_str());
        }
        return true;
    });
    return same;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s RECORDING\n", argv[0]);
        return 2;
    }
    const std::string path = argv[1];
    std::filesystem::remove(path);  // the recorder refuses to overwrite a file
    tamberline::LogSettings quiet;
    quiet.consoleLevel = spdlog::level::off;
    quiet.fileLevel = spdlog::level::off;
    tamberline::setLogSettings(quiet);
    try {
        tamberline::RecorderOptions options;
        options.path = path;
        options.patterns = {"probe:*"};
        tamberline::Recorder recorder(options);
        tamberline::IntraIOManager& bus = tamberline::IntraIOManager::getInstance();
        bus.routeMessage("probe", "probe:ping", nlohmann::json{{"n", 1}});
        bus.routeMessage("probe", "elsewhere", nlohmann::json{{"n", 2}});
        recorder.stop();

        tamberline::RecordingReader reader(path);
        if (!holdsOnlyThePing(reader)) {
            return 1;
        }
    } catch (const std::exception& error) {
        std::printf("recording failed: %s\n", error.what());
        return 1;
    }
    std::printf("recording round trip: 1 message kept and read back\n");
    return 0;
}
