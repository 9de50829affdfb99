// The publisher writes deployment files that the build reads: at each edge
// of a limit, the publisher writes a file exactly when the build takes it,
// and refuses the rest with the limit in its message.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "config/failure.hpp"
#include "support/temp_dir.hpp"
#include "support/throws.hpp"
#include "tools/publish/deployment_file.hpp"

namespace updater {
namespace {

namespace fs = std::filesystem;

struct LimitCase {
  const char* name;
  long port;
  std::optional<long long> version;
  const char* refusal;  // the publisher's message; empty when both take it
};

class DeploymentLimits : public ::testing::TestWithParam<LimitCase> {
 protected:
  test::TempDir dir_;

  // Whether the build's own check of deployment files takes `text`.
  bool build_takes(const std::string& text) {
    const fs::path file = dir_.path() / "deployment.json";
    std::ofstream(file, std::ios::binary) << text;
    const std::string check = std::string("'") + UPDATER_CMAKE_COMMAND + "' -DFILE='" + file.native() +
                              "' -DSAMPLE='" UPDATER_SOURCE_DIR "/resources/deployment.json' -DPACKAGED=OFF" +
                              " -DALLOW_SAMPLE=ON -DHEADER='" + (dir_.path() / "deployment.hpp").native() +
                              "' -P '" UPDATER_SOURCE_DIR "/cmake/deployment.cmake' >/dev/null 2>&1";
    return std::system(check.c_str()) == 0;
  }
};

publish::DeploymentRequest request(long port, std::optional<long long> version) {
  publish::DeploymentRequest r;
  r.server_address = "updates.kest.test";
  r.port = port;
  r.version = version;
  r.clients = {"Kest.Live"};
  return r;
}

std::string fixed_key() { return std::string(64, 'a'); }

TEST_P(DeploymentLimits, the_publisher_writes_what_the_build_takes) {
  const LimitCase& c = GetParam();
  const publish::DeploymentRequest r = request(c.port, c.version);
  if (std::string(c.refusal).empty()) {
    EXPECT_TRUE(build_takes(publish::deployment_file_text(r, fixed_key)));
    return;
  }
  EXPECT_TRUE(test::throws<Failure>([&] { publish::deployment_file_text(r, fixed_key); }, c.refusal));
  // The same value written by hand is refused by the build as well.
  std::string text = R"({"connection": {"server_address": "updates.kest.test", "server_port": )" +
                     std::to_string(c.port) + R"(}, "access_keys": {"Kest.Live": ")" + fixed_key() + "\"}";
  if (c.version) text += R"(, "self_update": {"updater_version": )" + std::to_string(*c.version) + "}";
  EXPECT_FALSE(build_takes(text + "}"));
}

INSTANTIATE_TEST_SUITE_P(
    Edges, DeploymentLimits,
    ::testing::Values(
        LimitCase{"lowest_port", 1, std::nullopt, ""}, LimitCase{"highest_port", 65535, std::nullopt, ""},
        LimitCase{"port_zero", 0, std::nullopt, "port 0 is not from 1 to 65535"},
        LimitCase{"port_past_the_highest", 65536, std::nullopt, "port 65536 is not from 1 to 65535"},
        LimitCase{"lowest_version", 443, 0, ""}, LimitCase{"highest_version", 443, 999999999999999999LL, ""},
        LimitCase{"version_past_the_highest", 443, 1000000000000000000LL,
                  "version 1000000000000000000 is not from 0 to 999999999999999999"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace updater
