// The fixture most platform-client tests share: a fake platform on a loopback
// port and a client on its base URL whose log lines are kept for inspection.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/fake_platform.h"
#include "vantyr/client.h"

namespace tidemill::vantyr {

class PlatformTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_text_ = std::make_shared<std::ostringstream>();
    client_ = NewVantyrClient(platform_.base_url(), logger::ToStream(log_text_));
  }
  std::string Log() const { return log_text_->str(); }
  // The raw request targets in the order they arrived.
  std::vector<std::string> Targets() const {
    std::vector<std::string> out;
    for (const auto& r : platform_.requests()) out.push_back(r.target);
    return out;
  }

  tidemill::testing::FakePlatform platform_;
  std::shared_ptr<std::ostringstream> log_text_;
  std::shared_ptr<VantyrClient> client_;
};

}  // namespace tidemill::vantyr
