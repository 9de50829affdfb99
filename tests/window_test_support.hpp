// What the tests of the main window share, with a toolkit or without: a
// development configuration in a folder of its own that reaches a real
// server on 127.0.0.1, the client folder that they publish in, and the
// control states that they compare.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <utility>

#include "config/config.hpp"
#include "engine/digest.hpp"
#include "tests/support/keys.hpp"
#include "tests/support/test_server.hpp"

namespace updater::test {

// Zelth.Main's access key: its folder on the server.
inline const std::string window_access_key =
    "5a656c74682e4d61696e0000000000000000000000000000000000000000abcd";

// Zelth.Main alone, on the test server at `port` of 127.0.0.1: what a
// window test's child process starts from, given the port by its parent.
inline Config child_window_config(const std::string& port) {
  Config c = builtin_config();
  c.SERVER_ADDRESS = "127.0.0.1";
  c.SERVER_PORT = port;
  c.USE_HTTPS = false;
  c.CLIENT_KEYS = {{"Zelth.Main", window_access_key}};
  c.DEFAULT_CLIENT = "Zelth.Main";
  return c;
}

// Three client versions, Zelth.Main the default, served by `server`, signed
// by `keys`, installed in `folder`; `change` is applied on top.
inline Config window_test_config(const TestServer& server, const TestKeyPair& keys,
                                 const std::filesystem::path& folder,
                                 const std::function<void(Config&)>& change = {}) {
  Config c = builtin_config();
  c.SERVER_ADDRESS = "127.0.0.1";
  c.SERVER_PORT = std::to_string(server.port());
  c.USE_HTTPS = false;
  c.CLIENT_KEYS = {{"Zelth.Main", window_access_key},
                   {"Borva.Main", std::string(64, 'b')},
                   {"Borva.Test", std::string(64, 'c')}};
  c.DEFAULT_CLIENT = "Zelth.Main";
  c.SIGNING_PUBLIC_KEY = keys.public_hex();
  StartContext start;
  start.mode = RunMode::Development;
  start.program_dir = folder.string();
  start.working_dir = start.program_dir;
  derive_paths(c, start);
  if (change) {
    change(c);
    derive_paths(c, start);
  }
  return c;
}

// The server's path of `rel` in Zelth.Main's folder.
inline std::string in_client_folder(const std::string& rel) { return "/" + window_access_key + "/" + rel; }

// The game manifest `text` with its signature file: a good signature, or one
// that the check refuses.
inline void publish_manifest(TestServer& server, const TestKeyPair& keys, const std::string& text,
                             bool good_signature = true) {
  server.serve(in_client_folder("manifest.json"), text);
  server.serve(in_client_folder("manifest.json.sig"),
               keys.sign_hex(good_signature ? text : text + " ") + "\n");
}

// Two files, "a.txt" and "data/b.bin", each holding "content of " and its
// name, in a signed manifest.
inline void publish_game(TestServer& server, const TestKeyPair& keys) {
  ordered_json manifest = ordered_json::object();
  for (const char* name : {"a.txt", "data/b.bin"}) {
    manifest[name] = {{"hash", get_md5_bytes(std::string("content of ") + name)}};
    server.serve(in_client_folder(name), std::string("content of ") + name);
  }
  publish_manifest(server, keys, manifest.dump());
}

// A signed manifest of a large file and a small one, whose large file the
// server sends in two parts: its first half, and after a pause longer than
// the pacing of the bar one piece more, which the bar then shows; the rest
// only once released (at the latest when this ends). A window shows the bar
// part-way through its first step for as long as the test wants.
class LargeFileHeldPartWay {
 public:
  static constexpr std::size_t size = std::size_t{4} << 20;
  static constexpr std::size_t piece = 64 * 1024;
  static constexpr std::size_t held_at = size / 2 + piece;

  LargeFileHeldPartWay(TestServer& server, const TestKeyPair& keys) : held_(std::make_shared<Held>()) {
    const auto content = std::make_shared<std::string>(size, 'L');
    ordered_json manifest = ordered_json::object();
    manifest["large.bin"] = {{"hash", get_md5_bytes(*content)}, {"size", size}};
    manifest["small.txt"] = {{"hash", get_md5_bytes("small")}, {"size", 5}};
    server.serve(in_client_folder("small.txt"), "small");
    server.handle(in_client_folder("large.bin"),
                  [content, held = held_](const HttpRequest&, HttpResponse& r) {
                    r.set_chunked_content_provider(
                        "application/octet-stream", [content, held](std::size_t offset, HttpDataSink& sink) {
                          if (offset >= content->size()) {
                            sink.done();
                            return true;
                          }
                          if (offset == size / 2) std::this_thread::sleep_for(std::chrono::milliseconds(300));
                          if (offset == held_at) held->wait();
                          return sink.write(content->data() + offset, piece);
                        });
                  });
    publish_manifest(server, keys, manifest.dump());
  }
  ~LargeFileHeldPartWay() { release(); }
  LargeFileHeldPartWay(const LargeFileHeldPartWay&) = delete;
  LargeFileHeldPartWay& operator=(const LargeFileHeldPartWay&) = delete;

  void release() { held_->open(); }

 private:
  struct Held {
    std::mutex mutex;
    std::condition_variable changed;
    bool open_ = false;
    void open() {
      std::lock_guard lock(mutex);
      open_ = true;
      changed.notify_all();
    }
    void wait() {
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return open_; });
    }
  };
  std::shared_ptr<Held> held_;
};

// "Check for Updates", "Play" and the selector: enabled or not.
struct ControlStates {
  bool update, play, selector;
  bool operator==(const ControlStates&) const = default;
};

inline void PrintTo(const ControlStates& s, std::ostream* os) {
  *os << "{update " << s.update << ", play " << s.play << ", selector " << s.selector << "}";
}

}  // namespace updater::test
