// A title library on a fresh root, a fake platform that keeps records, and a
// publisher on both whose pauses and caption syncs are recorded instead of
// run.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "publish/publisher.h"
#include "support/fake_platform.h"
#include "support/fake_platform_store.h"
#include "support/test_paths.h"
#include "titles/manager.h"
#include "vantyr/client.h"

namespace tidemill::publish {

class PublishFixture : public ::testing::Test {
 protected:
  // What the publisher asks of the app around it: caption syncs are
  // recorded (failing with caption_error_ when set), job-1 lasted 183.4 s,
  // and the token is token_.
  class Hooks : public CaptionSync, public JobDurations, public TokenSource {
   public:
    explicit Hooks(PublishFixture* f) : f_(f) {}
    Status syncCaptions(const Project&, const Track& t, std::string_view) override {
      MutexLock lock(f_->mu_);
      f_->caption_syncs_.push_back(t.id);
      if (!f_->caption_error_.empty()) return Fail(f_->caption_error_);
      return Ok();
    }
    std::optional<double> jobDuration(std::string_view job) override {
      if (job == "job-1") return 183.4;
      return std::nullopt;
    }
    std::string lastAuthToken() override { return f_->token_; }

   private:
    PublishFixture* f_;
  };

  void SetUp() override {
    log_ = std::make_shared<std::ostringstream>();
    auto m = titles::NewManager((tmp_ / "titles").string(), logger::ToStream(log_));
    ASSERT_TRUE(m) << m.error().what();
    manager_ = std::move(*m);
    client_ = vantyr::NewVantyrClient(platform_.base_url(), logger::ToStream(log_));
    publisher_ = std::make_unique<Publisher>(Options());
  }

  PublisherOptions Options() {
    return PublisherOptions{
        .manager = manager_,
        .client = client_,
        .logger = logger::ToStream(log_),
        .sync_captions = hooks_,
        .job_duration = hooks_,
        .token = hooks_,
        .pause =
            [this](std::chrono::milliseconds d) {
              MutexLock lock(mu_);
              pauses_.push_back(d);
            },
    };
  }

  // A project on app "7" saved as given; returns its slug.
  std::string Save(Project p) {
    if (p.slug.empty()) p.slug = "book";
    if (p.app_id.empty()) p.app_id = "7";
    auto st = manager_->SaveProject(p);
    EXPECT_TRUE(st) << st.error().what();
    return p.slug;
  }
  Project Load(const std::string& slug) {
    auto p = manager_->LoadProject(slug);
    EXPECT_TRUE(p) << p.error().what();
    return p.value_or(Project{});
  }
  // "METHOD path" of every request since the last call, without /api/v1
  // and the query.
  std::vector<std::string> Requests() {
    std::vector<std::string> out;
    auto all = platform_.requests();
    for (size_t i = seen_; i < all.size(); ++i) out.push_back(all[i].method + " " + all[i].path.substr(8));
    seen_ = all.size();
    return out;
  }
  size_t CountOf(const std::vector<std::string>& reqs, std::string_view prefix) {
    return std::count_if(reqs.begin(), reqs.end(), [&](const std::string& r) { return r.starts_with(prefix); });
  }
  std::string Log() const { return log_->str(); }
  // The platform answers the first request of the method to the raw path
  // only after `delay`: a client with a shorter time-out gives up on it
  // while the platform still carries it out.
  void HoldFirst(std::string method, std::string path, std::chrono::milliseconds delay) {
    auto held = std::make_shared<std::atomic<bool>>(false);
    platform_.SetBeforeAnswer([=](const tidemill::testing::RecordedRequest& r) {
      if (r.method == method && r.path == path && !held->exchange(true)) std::this_thread::sleep_for(delay);
    });
  }

  tidemill::testing::TempDir tmp_;
  tidemill::testing::FakePlatform platform_;
  tidemill::testing::FakePlatformStore store_{platform_};
  std::shared_ptr<std::ostringstream> log_;
  std::shared_ptr<titles::Manager> manager_;
  std::shared_ptr<vantyr::VantyrClient> client_;
  std::unique_ptr<Publisher> publisher_;
  std::string token_ = "tok";
  std::shared_ptr<Hooks> hooks_ = std::make_shared<Hooks>(this);
  size_t seen_ = 0;

  Mutex mu_;
  std::vector<std::string> caption_syncs_ TM_GUARDED_BY(mu_);
  std::string caption_error_ TM_GUARDED_BY(mu_);
  std::vector<std::chrono::milliseconds> pauses_ TM_GUARDED_BY(mu_);
};

}  // namespace tidemill::publish
