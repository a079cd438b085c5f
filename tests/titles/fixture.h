// A title manager on a fresh titles root, and small helpers the title
// library's tests share.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "support/test_paths.h"
#include "titles/manager.h"

namespace tidemill::titles {

class TitlesFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = std::make_shared<std::ostringstream>();
    auto m = NewManager(Root().string(), logger::ToStream(log_));
    ASSERT_TRUE(m) << m.error().what();
    m_ = std::move(*m);
  }

  std::filesystem::path Root() const { return tmp_ / "titles"; }
  std::filesystem::path Dir(const std::string& slug) const { return Root() / slug; }
  std::string MetadataText(const std::string& slug) const {
    return tidemill::testing::ReadFile(Dir(slug) / "metadata.json");
  }
  std::string Log() const { return log_->str(); }

  // A project made through CreateProject; fails the test when it cannot be.
  Project Create(const std::string& title, const std::string& isbn = "") {
    auto p = m_->CreateProject(CreateProjectInput{.Title = title, .ISBN = isbn, .AppID = "app-1"});
    EXPECT_TRUE(p) << p.error().what();
    return p.value_or(Project{});
  }

  // The stored track of a project; fails the test when there is none.
  Track StoredTrack(const std::string& slug, const std::string& id) const {
    auto p = m_->LoadProject(slug);
    EXPECT_TRUE(p) << slug;
    if (p) {
      for (const auto& t : p->tracks) {
        if (t.id == id) return t;
      }
    }
    ADD_FAILURE() << "no track " << id;
    return {};
  }

  // Names of the entries of a folder, sorted.
  static std::vector<std::string> Entries(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  tidemill::testing::TempDir tmp_;
  std::shared_ptr<std::ostringstream> log_;
  std::shared_ptr<Manager> m_;
};

inline Time At(const char* text) {
  auto t = Time::Parse(text);
  EXPECT_TRUE(t.has_value()) << text;
  return t.value_or(Time{});
}

}  // namespace tidemill::titles
