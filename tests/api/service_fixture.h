// A whole service on a temporary tree for the api tests: the configuration's
// folders, home and working folders all lie in one temporary folder, and
// the real Server (built by the composition root) serves on a loopback port.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "api/server.h"
#include "base/json.h"
#include "config/config.h"
#include "http_fixture.h"
#include "support/test_paths.h"

namespace tidemill::api::testing {

using tidemill::testing::ReadFile;
using tidemill::testing::TempDir;
using tidemill::testing::WriteFile;

class ServiceTree {
 public:
  ServiceTree() : cfg_(std::make_shared<config::Config>()) {
    namespace fs = std::filesystem;
    host_.home = (tmp_ / "home").string();
    host_.working_dir = (tmp_ / "work").string();
    fs::create_directories(host_.home);
    fs::create_directories(host_.working_dir);
    cfg_->port = "0";
    cfg_->storage.local_path = (tmp_ / "data").string();
    cfg_->processing.temp_dir = (tmp_ / "scratch").string();
    cfg_->titles_root = (tmp_ / "titles").string();
    cfg_->presets.directory = (tmp_ / "presets").string();
    // As Load leaves it: the drop folder inside the data folder.
    cfg_->SetIngestPath((tmp_ / "data" / "input").string());
  }

  const std::filesystem::path& root() const { return tmp_.path(); }
  std::filesystem::path operator/(const std::string& name) const { return tmp_ / name; }
  const std::shared_ptr<config::Config>& config() const { return cfg_; }
  app::HostPaths& host() { return host_; }
  // Folder creation of the server's routes (default: the real one).
  config::DirOptions& dirs() { return dirs_; }

  // The server on the services the composition root builds, with this
  // tree's home and working folders.
  std::shared_ptr<Server> NewTestServer(logger::Logger log = logger::Discard()) {
    ServerServices services = BuildServerServices(cfg_, log);
    services.host = host_;
    services.dirs = dirs_;
    return NewServer(cfg_, log, std::move(services));
  }

 private:
  tidemill::testing::TempDir tmp_;
  std::shared_ptr<config::Config> cfg_;
  app::HostPaths host_;
  config::DirOptions dirs_;
};

// Sends a request with a JSON body (or none when `body` is empty).
inline httplib::Result SendBody(httplib::Client& cli, const std::string& method, const std::string& path,
                                const std::string& body) {
  httplib::Request req;
  req.method = method;
  req.path = path;
  if (!body.empty()) {
    req.body = body;
    req.set_header("Content-Type", "application/json");
  }
  return cli.send(req);
}

inline json::Json ParsedBody(const httplib::Result& res) {
  if (!res) return nullptr;
  auto j = json::Parse(res->body);
  return j ? *j : json::Json(res->body);
}

}  // namespace tidemill::api::testing
