// The app's work queues as the use cases see them: refused while the title
// services are absent, and a replacement put in their place is the one used
// until it is taken away.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/app.h"
#include "config/config.h"
#include "logger/logger.h"

namespace tidemill::app {
namespace {

class Passes : public UnwiredTitleQueueing {
 public:
  void ProcessNow() override { ++passes; }
  int passes = 0;
};

TEST(AppTitleQueueingTest, UnwiredUntilReplacedAndAgainOnceTheReplacementGoes) {
  AppServices services;
  services.config = std::make_shared<config::Config>();
  services.logger = logger::Discard();
  App app(std::move(services));
  auto refused = app.titleQueueing()->EnqueueCaption("book", "t1", {"en"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().what(), "work queues cannot take items yet");
  EXPECT_TRUE(refused.error().IsUnavailable());

  auto passes = std::make_shared<Passes>();
  app.setTitleQueueing(passes);
  app.titleQueueing()->ProcessNow();
  app.titleQueueing()->ProcessNow();
  EXPECT_EQ(passes->passes, 2);

  app.setTitleQueueing(nullptr);
  app.titleQueueing()->ProcessNow();
  EXPECT_EQ(passes->passes, 2);
  EXPECT_FALSE(app.titleQueueing()->EnqueueUpload("book", "t1", ""));
}

}  // namespace
}  // namespace tidemill::app
