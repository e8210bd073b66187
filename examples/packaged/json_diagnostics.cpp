// Publishes one message: compiled with JSON_DIAGNOSTICS=1, its JSON values are laid
// out differently from the libraries' own, and it must not link against them.
#include <memory>

#include <tamberline/IOFactory.h>

int main() {
    std::unique_ptr<tamberline::IIO> io = tamberline::IOFactory::create("intra", "diagnostics");
    io->publish("probe", nlohmann::json{{"laid_out", "with diagnostics"}});
    return 0;
}
