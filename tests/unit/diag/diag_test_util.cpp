/*
 * Shared diagnostics fixtures. TempDir makes a fresh folder under /tmp with mkdtemp and deletes it
 * recursively when destroyed, and RuntimeDirTest points VTKUSERS_RUNTIME_DIR at such a folder for
 * one test. TraceReceiver binds a Unix datagram socket at DebugMailslotPath() inside that runtime
 * directory, so it must be built while the variable is set. Its Next reads one queued datagram
 * without blocking.
 */
#include "diag_test_util.h"

#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "diag/trace.h"
#include "platform/runtime_dir.h"

namespace vtk::testing {

TempDir::TempDir() {
  char pattern[] = "/tmp/vtkdiag.XXXXXX";
  // mkdtemp replaces the XXXXXX in place, which is why pattern is a writable array and not a
  // literal pointer.
  const char* made = ::mkdtemp(pattern);
  if (made == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = made;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

void RuntimeDirTest::SetUp() {
  dir_.emplace();
  ::setenv("VTKUSERS_RUNTIME_DIR", dir_->path().c_str(), 1);
}

void RuntimeDirTest::TearDown() {
  ::unsetenv("VTKUSERS_RUNTIME_DIR");
  // The variable is cleared before the folder is deleted, so nothing reads a path that is gone.
  dir_.reset();
}

TraceReceiver::TraceReceiver() {
  std::string dir;
  // The mailslot subfolder has to exist before bind can create the socket file inside it.
  if (!EnsureRuntimeSubdir("mailslot", &dir)) throw std::runtime_error("no mailslot folder");
  path_ = DebugMailslotPath();
  fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Copies at most sizeof sun_path - 1 bytes, and the zero-initialised addr keeps the final byte
  // as a terminator.
  std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    throw std::runtime_error("cannot bind " + path_);
  }
}

TraceReceiver::~TraceReceiver() {
  ::close(fd_);
  ::unlink(path_.c_str());
}

std::optional<std::string> TraceReceiver::Next() {
  // MSG_PEEK with MSG_TRUNC reports the full length of the next datagram without removing it.
  // MSG_DONTWAIT makes the call fail at once when nothing is queued.
  const ssize_t size = ::recv(fd_, nullptr, 0, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
  if (size < 0) return std::nullopt;
  std::string data(static_cast<size_t>(size), '\0');
  const ssize_t got = ::recv(fd_, data.data(), data.size(), MSG_DONTWAIT);
  // A read of another length than the peeked one yields nullopt, not a partial message.
  if (got != size) return std::nullopt;
  return data;
}

std::vector<std::string> ReadLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  // One entry per line, newline removed; a missing file gives an empty vector.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace vtk::testing
