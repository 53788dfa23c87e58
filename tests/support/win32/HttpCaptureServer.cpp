// The capture server under Wine: Wine starts Unix programs through
// CreateProcess, so the Linux fixture serves the Windows tests too. Its
// records are read through Wine's Z: drive. Wine gives no handle to wait on
// for a Unix program, so the shell that starts it leaves the server's pid and
// printed port in the record directory.
#include "support/HttpCaptureServer.h"

#include <windows.h>
#include <winsock2.h>

#include <atomic>

namespace {

std::string Quoted(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

bool RunUnix(const std::string& script) {
  // Without the tests' locale settings, which this machine may not have.
  std::string command = "/usr/bin/env -u LC_ALL /bin/sh -c \"" + script + "\"";
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!::CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process)) {
    return false;
  }
  ::CloseHandle(process.hThread);
  ::CloseHandle(process.hProcess);
  return true;
}

}  // namespace

HttpCaptureServer::HttpCaptureServer(const Options& options) {
  static std::atomic<int> counter{0};
  const std::string name =
      "quorvane-capture-" + std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(counter++);
  const std::string unixDir = "/tmp/" + name;
  dir_ = "Z:/tmp/" + name;
  std::filesystem::remove_all(dir_);
  if (!std::filesystem::create_directories(dir_)) throw std::runtime_error("cannot make " + dir_);

  std::string server = "python3 " + Quoted(QUORVANE_FIXTURES_DIR "/http_capture_server.py") + " --record " +
                       Quoted(unixDir) + " --status " + Quoted(options.statuses);
  if (options.hold) server += " --hold";
  if (!options.body.empty()) server += " --body " + Quoted(options.body);
  // $! of a plain command in the background is the server's own pid.
  const std::string wrapped = server + " > " + unixDir + "/out & echo $! > " + unixDir + "/pid";
  if (!RunUnix(wrapped)) throw std::runtime_error("cannot start the capture server");

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    const std::string pid = Read("pid");
    const std::string out = Read("out");
    if (!pid.empty() && pid.back() == '\n' && out.find('\n') != std::string::npos) {
      pid_ = std::atoi(pid.c_str());
      port_ = std::atoi(out.c_str());
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) throw std::runtime_error("the capture server reported no port");
    ::Sleep(10);
  }
  if (port_ <= 0) throw std::runtime_error("the capture server reported no port");
}

HttpCaptureServer::~HttpCaptureServer() {
  if (pid_ > 0) {
    RunUnix("kill -TERM " + std::to_string(pid_));
    // Gone, or only a zombie waiting for its parent.
    const std::string stat = "Z:/proc/" + std::to_string(pid_) + "/stat";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
      std::ifstream in(stat);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      const auto close = text.rfind(')');
      if (!in || close == std::string::npos || text.compare(close + 2, 1, "Z") == 0) break;
      ::Sleep(10);
    }
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

RefusingPort::RefusingPort() {
  WSADATA data{};
  ::WSAStartup(MAKEWORD(2, 2), &data);
  const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int length = sizeof address;
  if (s == INVALID_SOCKET || ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("cannot bind a refusing port");
  }
  fd_ = static_cast<std::intptr_t>(s);
  port_ = ntohs(address.sin_port);
}

RefusingPort::~RefusingPort() { ::closesocket(static_cast<SOCKET>(fd_)); }
