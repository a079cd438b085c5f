// A real TUS 1.0.0 server for tests: @tus/server with @tus/file-store (npm,
// pinned in package.json) started on 127.0.0.1 and a port it binds itself,
// with its own temporary upload folder. Uploads are created by a POST to any
// path under "/api/v1/media-uploads" and stored as <id> (the bytes) beside
// <id>.json (length, offset, metadata). The last PATCH is answered with
// {"media_id": "<id>", "url": "/files/<id>"}, as the platform does. Stopped
// and its folder removed when the object goes away. Not thread-safe; one
// test owns it.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "support/node_peer.h"
#include "support/test_paths.h"

namespace tidemill::testing {

class TusServer {
 public:
  struct Options {
    // The creation answer's Location is a bare path instead of a URL.
    bool relative_location = false;
  };
  // Starts the server and waits (up to 20 seconds) until it listens.
  static Result<std::unique_ptr<TusServer>> Start(Options options);
  static Result<std::unique_ptr<TusServer>> Start() { return Start(Options{}); }
  ~TusServer();
  TusServer(const TusServer&) = delete;
  TusServer& operator=(const TusServer&) = delete;

  int port() const;
  // "http://127.0.0.1:PORT": stands in for the platform base URL.
  std::string base_url() const;
  // Where the server keeps its uploads.
  const std::filesystem::path& data_dir() const { return data_.path(); }

 private:
  TusServer() = default;
  TempDir data_;
  std::unique_ptr<NodePeer> peer_;  // after data_: stopped before its folder goes
};

}  // namespace tidemill::testing
