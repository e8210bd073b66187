// Helpers the programs' tests share (TestSupport.h has the ones every area shares).
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "NatsServerProcess.h"
#include "TestSupport.h"

namespace programtest {

// Writes `value` as indented JSON to `file` in `directory`; returns the path.
inline std::string writeJson(const std::filesystem::path& directory, const std::string& file,
                             const nlohmann::json& value) {
    const std::string path = (directory / file).string();
    std::ofstream(path) << value.dump(2);
    return path;
}

// world_client's replies, one JSON line each, without their request ids (which
// differ per client); the client must end with status 0.
inline std::vector<nlohmann::json> worldClientReplies(const std::string& program,
                                                      const std::vector<std::string>& args,
                                                      const std::string& directory) {
    using namespace std::chrono_literals;
    tamberline::testing::ChildProcess client(program, args, directory);
    std::vector<nlohmann::json> replies;
    while (auto line = client.readLine(20s)) {
        nlohmann::json reply = nlohmann::json::parse(*line);
        reply.erase("request_id");
        replies.push_back(reply);
    }
    EXPECT_EQ(client.wait(10s), 0);
    return replies;
}

// A test of programs that talk over NATS: a scratch folder, a loopback
// nats-server, and manifests written into the folder.
class NatsProgramTest : public ::testing::Test {
  protected:
    void SetUp() override { server.emplace(scratch); }

    std::string write(const std::string& file, const nlohmann::json& manifest) {
        return writeJson(scratchDir.path(), file, manifest);
    }

    tamberline::testing::ScratchDir scratchDir;
    const std::string scratch = scratchDir.path().string();
    std::optional<tamberline::testing::NatsServerProcess> server;
};

}  // namespace programtest
