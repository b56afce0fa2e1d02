// A profile made on disk without a server: fresh device keys in a key store
// with light parameters and a state naming the given server. Enough for
// "unlock" and every command that needs no account on a server.
#pragma once

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "ovra/json/value.h"

namespace ovra_bridge::test {

// `text` read as JSON; a text that does not read fails the test and gives
// null.
ovra_json::Value parse(std::string_view text);

inline constexpr std::string_view kPassphrase = "correct horse battery staple";
inline constexpr std::string_view kAccountId = "11111111-1111-4111-8111-111111111111";
inline constexpr std::string_view kDeviceId = "22222222-2222-4222-8222-222222222222";

// Writes "keystore.json" and "state.bin" into `dir`; the state lists each of
// `views` as a protected view with a deadline far ahead, and with
// `enrolling` an open enrollment request ["e1", "t1"].
void make_profile(const std::filesystem::path& dir, std::string_view server,
                  const std::vector<std::filesystem::path>& views = {}, bool enrolling = false);

// A fresh directory under the system's temporary directory, removed by the
// destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const noexcept { return path_; }

 private:
  std::filesystem::path path_;
};

// A loopback server whose every GET and POST waits until the test opens the
// gate, so a client command that reaches it holds the client slot for as long
// as the test wants. It then answers a small call-settings record (which is
// no session: a command that has to sign in first then fails).
class GateServer {
 public:
  GateServer();
  ~GateServer();
  GateServer(const GateServer&) = delete;
  GateServer& operator=(const GateServer&) = delete;
  std::string base() const;
  // Waits until a request has arrived.
  void wait_entered();
  void open();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ovra_bridge::test
