/*
 * Keeps the port list in a tab-separated text file that several processes share. Each access
 * creates the directory if needed, takes a lock on a separate file, then reads and parses the
 * whole list. A change writes a complete new file and renames it over the old one. The lock
 * belongs to a local FileDescriptor, so it is held while the caller's function runs and is
 * released on return.
 */
#include "Registry.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace bmidi {
namespace {

constexpr char kRegistryFile[] = "ports";
constexpr char kLockFile[] = "lock";
constexpr char kTemporaryFile[] = "ports.new";

// Owns one descriptor, with -1 meaning none. A move leaves -1 behind, so the descriptor is closed
// once; for the lock file, that close also drops the lock.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Closes now and reports whether everything written reached the file.
  bool Close() {
    const int fd = fd_;
    // Cleared before closing, so the destructor cannot close the same number again after another
    // thread has been given it.
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

std::string HomeDirectory() {
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/') return home;
  const passwd* entry = ::getpwuid(::getuid());
  return entry && entry->pw_dir ? entry->pw_dir : "";
}

// Creates each level in turn: "/a/b" makes "/a", then "/a/b". The search starts at 1 to skip the
// leading slash, and at the last level npos makes substr return the whole path. An existing level
// is no error.
bool MakeDirectories(const std::string& path) {
  for (std::size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    const std::string part = path.substr(0, slash);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
    if (slash == std::string::npos) return true;
  }
}

// The lock lives in its own file because the registry itself is replaced by
// rename on every change, which would leave a lock on the old file useless.
FileDescriptor LockRegistry(const std::string& directory, int operation) {
  FileDescriptor lock(::open((directory + "/" + kLockFile).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!lock.valid()) return lock;
  while (::flock(lock.get(), operation) != 0) {
    if (errno != EINTR) return FileDescriptor(-1);
  }
  return lock;
}

bool ReadAll(const std::string& path, std::string& text) {
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return errno == ENOENT;  // no registry yet: no ports
  char block[4096];
  for (;;) {
    const ssize_t n = ::read(file.get(), block, sizeof block);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text.append(block, static_cast<std::size_t>(n));
  }
}

bool WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Blank lines are skipped, missing fields stay empty and anything after a third tab is ignored:
// "a<tab>b" gives id "a", display name "b" and no description.
PortList Parse(std::string_view text) {
  PortList ports;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.empty()) continue;
    PortEntry entry;
    std::string* fields[] = {&entry.id, &entry.displayName, &entry.description};
    for (std::string* field : fields) {
      const std::size_t tab = line.find('\t');
      *field = std::string(line.substr(0, tab));
      line = tab == std::string_view::npos ? std::string_view() : line.substr(tab + 1);
    }
    ports.push_back(std::move(entry));
  }
  return ports;
}

// Nothing is escaped, so a tab or newline inside a field would shift the columns when read back;
// callers check fields with IsValidField first.
std::string Format(const PortList& ports) {
  std::string text;
  for (const PortEntry& entry : ports) text += entry.id + '\t' + entry.displayName + '\t' + entry.description + '\n';
  return text;
}

// Needs the exclusive lock, because the temporary file has a fixed name that two writers would
// otherwise share.
bool Replace(const std::string& directory, const PortList& ports) {
  const std::string temporary = directory + "/" + kTemporaryFile;
  FileDescriptor file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!file.valid()) return false;
  // The data must be on disk and the close successful before the rename, or a crash could leave
  // the registry name on an incomplete file.
  if (!WriteAll(file.get(), Format(ports)) || ::fsync(file.get()) != 0 || !file.Close()) {
    ::unlink(temporary.c_str());
    return false;
  }
  return ::rename(temporary.c_str(), (directory + "/" + kRegistryFile).c_str()) == 0;
}

}  // namespace

std::string RegistryDirectory() {
  const char* state = std::getenv("XDG_STATE_HOME");
  std::string base = state && state[0] == '/' ? std::string(state) : HomeDirectory() + "/.local/state";
  return base + "/bmidi";
}

bool ReadRegistry(const std::function<void(const PortList&)>& use) {
  const std::string directory = RegistryDirectory();
  if (!MakeDirectories(directory)) return false;
  FileDescriptor lock = LockRegistry(directory, LOCK_SH);
  std::string text;
  if (!lock.valid() || !ReadAll(directory + "/" + kRegistryFile, text)) return false;
  use(Parse(text));
  return true;
}

// The change function must not call back into the registry: a second flock through a newly opened
// descriptor would wait for this one forever.
bool ChangeRegistry(const std::function<bool(PortList&)>& change) {
  const std::string directory = RegistryDirectory();
  if (!MakeDirectories(directory)) return false;
  FileDescriptor lock = LockRegistry(directory, LOCK_EX);
  std::string text;
  if (!lock.valid() || !ReadAll(directory + "/" + kRegistryFile, text)) return false;
  PortList ports = Parse(text);
  // Returning false means nothing needs saving, which counts as success and leaves the file
  // untouched.
  if (!change(ports)) return true;
  return Replace(directory, ports);
}

std::int32_t FindPort(const PortList& ports, const std::string& id, const std::string& displayName) {
  for (std::size_t i = 0; i < ports.size(); ++i) {
    if (ports[i].id == id && ports[i].displayName == displayName) return static_cast<std::int32_t>(i);
  }
  return -1;
}

bool IsValidField(const char* text) {
  return text != nullptr && text[0] != '\0' && std::strpbrk(text, "\t\n\r") == nullptr;
}

}  // namespace bmidi
