#include "config/config.hpp"

#include <gtest/gtest.h>

namespace updater {
namespace {

TEST(builtin_config_test, defaults) {
  const Config c = builtin_config();
  EXPECT_EQ(c.GAME_NAME, "Orvanel");
  EXPECT_EQ(c.SERVER_PORT, "443");
  EXPECT_EQ(c.SIGNATURE_FILENAME, "manifest.json.sig");
  EXPECT_EQ(c.MAX_DECOMPRESSED_SIZE, 536870912);
  ASSERT_EQ(c.CLIENT_KEYS.size(), 3u);
  EXPECT_EQ(c.CLIENT_KEYS[0].name, "Zelth.Main");
}

}  // namespace
}  // namespace updater
