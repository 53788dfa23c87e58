// The HTTP capture server of tests/fixtures, run as a child process on
// 127.0.0.1 at a free port, with its records read back from a private
// directory.
#pragma once

#ifndef _WIN32
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
extern char** environ;
#endif

// On Windows (under Wine) the server is the same Linux program, started
// through Wine, which runs Unix programs too; the constructor, destructor and
// RefusingPort are then in support/win32/HttpCaptureServer.cpp.
class HttpCaptureServer {
 public:
  struct Options {
    std::string statuses = "200";  // for requests 1, 2, ...; the last repeats
    bool hold = false;             // never answer; wait for the client to close
    std::string body;              // response text for statuses outside 200-299
  };

#ifdef _WIN32
  explicit HttpCaptureServer(const Options& options);
  ~HttpCaptureServer();
#else
  explicit HttpCaptureServer(const Options& options) {
    // Nothing of a test may go through a proxy of the machine.
    setenv("no_proxy", "*", 1);
    char pattern[] = "/tmp/quorvane-capture-XXXXXX";
    if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp");
    dir_ = pattern;

    std::vector<std::string> args = {
        "python3", QUORVANE_FIXTURES_DIR "/http_capture_server.py", "--record", dir_, "--status", options.statuses};
    if (options.hold) args.push_back("--hold");
    if (!options.body.empty()) args.insert(args.end(), {"--body", options.body});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const int spawned = posix_spawnp(&pid_, "python3", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (spawned != 0) {
      close(out[0]);
      throw std::runtime_error("cannot start the capture server");
    }
    port_ = ReadPort(out[0]);
    close(out[0]);
    if (port_ <= 0) throw std::runtime_error("the capture server reported no port");
  }

  ~HttpCaptureServer() {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
#endif

  HttpCaptureServer(const HttpCaptureServer&) = delete;
  HttpCaptureServer& operator=(const HttpCaptureServer&) = delete;

  int port() const { return port_; }
  std::string baseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Requests received completely so far.
  int requestCount() const {
    int n = 0;
    while (std::filesystem::exists(Path(std::to_string(n + 1) + ".head"))) ++n;
    return n;
  }
  std::string head(int request) const { return Read(std::to_string(request) + ".head"); }
  std::string body(int request) const { return Read(std::to_string(request) + ".body"); }
  // True once the client has closed held request `request`.
  bool closedByClient(int request) const { return std::filesystem::exists(Path(std::to_string(request) + ".closed")); }
  // Held requests, from now on, are answered with the scripted status.
  void release() const { std::ofstream(Path("release")).close(); }
  int connectionCount() const {
    const std::string text = Read("connections");
    int n = 0;
    for (char c : text) n += c == '\n';
    return n;
  }

 private:
#ifndef _WIN32
  static int ReadPort(int fd) {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (line.find('\n') == std::string::npos) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return -1;
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return -1;
      char buffer[64];
      const ssize_t got = read(fd, buffer, sizeof buffer);
      if (got <= 0) return -1;
      line.append(buffer, static_cast<std::size_t>(got));
    }
    return std::atoi(line.c_str());
  }
#endif
  std::filesystem::path Path(const std::string& name) const { return std::filesystem::path(dir_) / name; }
  std::string Read(const std::string& name) const {
    std::ifstream in(Path(name), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::string dir_;  // as Windows programs see it under Wine, where /tmp is Z:/tmp
  int pid_ = -1;
  int port_ = 0;
};

// A TCP port on 127.0.0.1 that is bound but not listening, so every
// connection to it is refused, for as long as the object lives.
class RefusingPort {
 public:
#ifdef _WIN32
  RefusingPort();
  ~RefusingPort();
#else
  RefusingPort() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("cannot bind a refusing port");
    }
    port_ = ntohs(address.sin_port);
  }
  ~RefusingPort() { close(fd_); }
#endif
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  std::string baseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  std::intptr_t fd_ = -1;
  int port_ = 0;
};

// Polls `condition` until it holds or `limit` has passed.
inline bool WaitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}
