// Runs every example of docs/protocol.md against its module, so the page cannot drift
// from what the modules answer. The page's examples are fenced blocks:
//   ```json config    the configuration the module of the next "## <Module>" section
//                     is initialized with (once, before its first example)
//   ```json request   a request, given to that module's process
//   ```json reply     what process returns for the request before it: every member
//                     shown must be there with that value; "…" stands for any value
//   ```text throws    the message of the exception process throws instead
// Examples of one module run in page order against one module object.
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tamberline/ConsoleOutput.h"
#include "tamberline/EconomyModule.h"
#include "tamberline/GlobalMapModule.h"

namespace {

using json = nlohmann::json;

struct Block {
    std::string kind;  // "config", "request", "reply", "throws"
    std::string text;
    int line = 0;
    std::string module;  // the "## " section it is in
};

std::vector<Block> blocksOf(const std::string& path) {
    std::ifstream in(path);
    if (!in) {
        throw std::runtime_error("cannot read " + path);
    }
    std::vector<Block> blocks;
    std::string line, module;
    Block* open = nullptr;
    for (int number = 1; std::getline(in, line); ++number) {
        if (open != nullptr) {
            if (line == "```") {
                open = nullptr;
            } else {
                open->text += line + "\n";
            }
        } else if (line.rfind("## ", 0) == 0) {
            module = line.substr(3);
        } else if (line.rfind("```json ", 0) == 0 || line.rfind("```text ", 0) == 0) {
            blocks.push_back({line.substr(8), "", number, module});
            open = &blocks.back();
        }
    }
    return blocks;
}

// Every member of `shown` is in `actual` with the same value; "…" matches anything.
bool shows(const json& shown, const json& actual, const std::string& where, std::string& why) {
    if (shown.is_string() && shown.get<std::string>() == "…") {
        return true;
    }
    if (shown.is_object()) {
        if (!actual.is_object()) {
            why = where + " is not an object";
            return false;
        }
        for (const auto& member : shown.items()) {
            if (!actual.contains(member.key())) {
                why = where + "." + member.key() + " is missing";
                return false;
            }
            if (!shows(member.value(), actual[member.key()], where + "." + member.key(), why)) {
                return false;
            }
        }
        return true;
    }
    if (shown != actual) {
        why = where + " is " + actual.dump() + ", the page shows " + shown.dump();
        return false;
    }
    return true;
}

class Module {
  public:
    explicit Module(const std::string& name) {
        if (name == "GlobalMap") {
            map = std::make_unique<tamberline::GlobalMapModule>();
        } else if (name == "Economy") {
            market = std::make_unique<tamberline::EconomyModule>();
        } else {
            throw std::runtime_error("the page names no known module: " + name);
        }
    }
    void initialize(const json& config) {
        map ? map->initialize(config) : market->initialize(config);
    }
    json process(const json& request) {
        return map ? map->process(request) : market->process(request);
    }

  private:
    std::unique_ptr<tamberline::GlobalMapModule> map;
    std::unique_ptr<tamberline::EconomyModule> market;
};

TEST(ProtocolPage, EveryExampleIsWhatItsModuleAnswers) {
    tamberline::ConsoleOutput off;
    off.destination = tamberline::ConsoleOutput::Destination::Off;
    tamberline::setConsoleOutput(off);

    const std::vector<Block> blocks = blocksOf(PROTOCOL_PAGE);
    std::unique_ptr<Module> module;
    std::string moduleName;
    bool initialized = false;
    json lastReply;
    std::string lastError;
    int requests = 0, checks = 0;
    for (const Block& block : blocks) {
        const std::string at = "docs/protocol.md:" + std::to_string(block.line);
        if (block.module != moduleName) {
            moduleName = block.module;
            module = std::make_unique<Module>(moduleName);
            initialized = false;
        }
        if (block.kind == "config") {
            module->initialize(json::parse(block.text));
            initialized = true;
        } else if (block.kind == "request") {
            ASSERT_TRUE(initialized) << at << ": no configuration before the first request";
            ++requests;
            lastError.clear();
            try {
                lastReply = module->process(json::parse(block.text));
            } catch (const std::exception& error) {
                lastError = error.what();
                lastReply = nullptr;
            }
            if (std::getenv("TAMBERLINE_PRINT_REPLIES") != nullptr) {
                std::cout << at << "\n"
                          << (lastError.empty() ? lastReply.dump() : lastError) << "\n";
            }
        } else if (block.kind == "reply") {
            ++checks;
            EXPECT_EQ(lastError, "") << at << ": the request threw";
            std::string why;
            EXPECT_TRUE(shows(json::parse(block.text), lastReply, "reply", why))
                << at << ": " << why;
        } else if (block.kind == "throws") {
            ++checks;
            std::string expected = block.text;
            expected.erase(expected.find_last_not_of('\n') + 1);
            EXPECT_EQ(lastError, expected) << at;
        }
    }
    EXPECT_GE(requests, 1) << "the page has no examples";
    EXPECT_EQ(checks, requests) << "every request shows its reply or its exception";
    tamberline::setConsoleOutput(tamberline::ConsoleOutput{});
}

}  // namespace
