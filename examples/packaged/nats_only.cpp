// Uses the bridge alone. Nobody listens on the loopback port it names, so building
// the bridge fails: what is checked is that the program starts and reaches it.
#include <cstdio>
#include <exception>

#include <tamberline/NatsBridge.h>

int main() {
    tamberline::NatsBridgeOptions options;
    options.servers = {"nats://127.0.0.1:1"};
    try {
        tamberline::NatsBridge bridge(options);
    } catch (const std::exception& error) {
        std::printf("bridge refused as expected: %s\n", error.what());
        return 0;
    }
    std::printf("a bridge connected to a port nobody listens on\n");
    return 1;
}
