// A loopback TCP relay in front of a test peer, for tests where the peer
// goes away in the middle of an exchange. Clients connect to the relay's
// port and each connection is passed on, byte for byte, to the peer's port
// of the moment (SetTarget points new connections at a peer started again).
// The relay can hold: armed with HoldAfter(n), it stops passing client bytes
// on once n of them went through (counted over all connections), so a test
// can stop the peer while a request is surely under way, then Release.
// A connection whose other side fails is reset on both sides, as a peer that
// vanished would leave it; a connection the peer cannot take is reset at
// once.
//
// Thread-safety: every method may be called from any thread; the relay
// serves on threads of its own until it is destroyed.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"

namespace tidemill::testing {

class TcpRelay {
 public:
  // Listens on 127.0.0.1 and a port the system picks.
  static Result<std::unique_ptr<TcpRelay>> Start(int target_port);
  ~TcpRelay();
  TcpRelay(const TcpRelay&) = delete;
  TcpRelay& operator=(const TcpRelay&) = delete;

  int port() const;
  // "http://127.0.0.1:PORT"
  std::string url() const;

  // The peer's port for connections made from now on.
  void SetTarget(int port);
  // Holds client bytes once `bytes` more of them went through.
  void HoldAfter(int64_t bytes);
  // Whether a hold is in force, waiting up to `limit` for one.
  bool WaitHeld(std::chrono::milliseconds limit);
  // Lets client bytes through again and disarms the hold.
  void Release();

 private:
  struct State;
  TcpRelay();
  std::shared_ptr<State> state_;
};

}  // namespace tidemill::testing
