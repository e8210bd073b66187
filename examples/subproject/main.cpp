// subproject_game: one endpoint publishes to another, with the bus kept quiet.
#include <iostream>

#include <tamberline/IOFactory.h>
#include <tamberline/Logging.h>

// Passes one message between two endpoints. Logging is silenced before the first endpoint is
// created, and the receiver subscribes before the publish because it pulls straight afterwards
// without checking hasMessages.
int main() {
    tamberline::LogSettings quiet;
    quiet.consoleLevel = spdlog::level::off;
    quiet.fileLevel = spdlog::level::off;
    tamberline::setLogSettings(quiet);

    auto sender = tamberline::IOFactory::create("intra", "sender");
    auto receiver = tamberline::IOFactory::create("intra", "receiver");
    receiver->subscribe("greeting:*");
    sender->publish("greeting:hello", {{"text", "hello"}});
    std::cout << receiver->pullMessage().data.at("text").get<std::string>() << std::endl;
    return 0;
}
