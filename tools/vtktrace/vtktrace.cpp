// vtktrace: the debug trace viewer. Binds the trace socket
// <runtime dir>/mailslot/VTKDebugMailSlot, prints every line that arrives
// until SIGINT or SIGTERM, and removes the socket on the way out.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "diag/trace.h"
#include "platform/runtime_dir.h"

namespace {

void PrintUsage(FILE* out) {
  std::fprintf(out,
               "Usage: vtktrace [-o FILE]\n"
               "Shows the debug trace of vtkusers: binds the trace socket\n"
               "<runtime dir>/mailslot/VTKDebugMailSlot and prints each line as it\n"
               "arrives, until interrupted (SIGINT, SIGTERM or SIGHUP).\n"
               "The runtime directory is VTKUSERS_RUNTIME_DIR, else RUNTIME_DIRECTORY,\n"
               "else /run/vtkusers.\n"
               "\n"
               "  -o FILE    also append every line to FILE\n"
               "  -h, --help show this help and exit\n");
}

// True when a viewer already reads the socket at path.
bool SomeoneListens(const sockaddr_un& addr) {
  const int probe = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return false;
  const bool bound = ::connect(probe, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  ::close(probe);
  return bound;
}

// Writes the whole buffer; false on failure.
bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const char* out_path = nullptr;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      PrintUsage(stdout);
      return 0;
    }
    if (arg == "-o" && i + 1 < argc) {
      out_path = argv[++i];
    } else {
      std::fprintf(stderr, "vtktrace: unknown argument: %s\n", argv[i]);
      PrintUsage(stderr);
      return 2;
    }
  }

  int out_fd = -1;
  if (out_path != nullptr) {
    out_fd = ::open(out_path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (out_fd < 0) {
      std::fprintf(stderr, "vtktrace: cannot open %s: %s\n", out_path, std::strerror(errno));
      return 1;
    }
  }

  std::string dir;
  std::string why;
  if (!vtk::EnsureRuntimeSubdir("mailslot", &dir, &why)) {
    std::fprintf(stderr, "vtktrace: cannot make the trace folder: %s\n", why.c_str());
    return 1;
  }
  const std::string path = vtk::DebugMailslotPath();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    std::fprintf(stderr, "vtktrace: the socket path is too long (%zu bytes, at most %zu): %s\n",
                 path.size(), sizeof addr.sun_path - 1, path.c_str());
    return 1;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);

  // SIGINT and SIGTERM end the loop; they are read from a descriptor so that
  // none can slip in between a check and the wait.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGHUP);
  ::sigprocmask(SIG_BLOCK, &stop_signals, nullptr);
  const int signal_fd = ::signalfd(-1, &stop_signals, SFD_CLOEXEC);
  if (signal_fd < 0) {
    std::fprintf(stderr, "vtktrace: signalfd: %s\n", std::strerror(errno));
    return 1;
  }

  const int sock = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) {
    std::fprintf(stderr, "vtktrace: socket: %s\n", std::strerror(errno));
    return 1;
  }
  int rc = ::bind(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  if (rc != 0 && errno == EADDRINUSE) {
    if (SomeoneListens(addr)) {
      std::fprintf(stderr, "vtktrace: another viewer already reads %s\n", path.c_str());
      return 1;
    }
    ::unlink(path.c_str());  // left behind by a viewer that did not end cleanly
    rc = ::bind(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  }
  if (rc != 0) {
    std::fprintf(stderr, "vtktrace: cannot bind %s: %s\n", path.c_str(), std::strerror(errno));
    return 1;
  }

  // Reads and prints one queued line. 1 when one was shown, 0 when none was
  // queued, -1 on a failure (already reported).
  std::vector<char> buffer(64 * 1024);
  auto show_one = [&]() -> int {
    // The size of the next datagram first, so that a line of any length is
    // read whole.
    const ssize_t size = ::recv(sock, buffer.data(), 0, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
    if (size < 0) {
      if (errno == EINTR || errno == EAGAIN) return 0;
      std::fprintf(stderr, "vtktrace: recv: %s\n", std::strerror(errno));
      return -1;
    }
    if (static_cast<size_t>(size) > buffer.size()) buffer.resize(static_cast<size_t>(size));
    const ssize_t got = ::recv(sock, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (got < 0) return 0;
    // The message is the line and its terminating NUL.
    size_t length = static_cast<size_t>(got);
    const void* nul = std::memchr(buffer.data(), '\0', length);
    if (nul != nullptr) length = static_cast<size_t>(static_cast<const char*>(nul) - buffer.data());
    std::string line(buffer.data(), length);
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    if (out_fd >= 0 && !WriteAll(out_fd, line.data(), line.size())) {
      std::fprintf(stderr, "vtktrace: cannot write %s: %s\n", out_path, std::strerror(errno));
      return -1;
    }
    return 1;
  };

  int status = 0;
  bool removed = false;
  pollfd fds[2] = {{sock, POLLIN, 0}, {signal_fd, POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "vtktrace: poll: %s\n", std::strerror(errno));
      status = 1;
      break;
    }
    if (fds[1].revents != 0) {
      // Stopped: no new lines can reach a socket whose name is gone; show
      // those that arrived before, then leave.
      ::unlink(path.c_str());
      removed = true;
      int shown;
      while ((shown = show_one()) > 0) {
      }
      if (shown < 0) status = 1;
      break;
    }
    if (fds[0].revents != 0 && show_one() < 0) {
      status = 1;
      break;
    }
  }

  ::close(sock);
  if (!removed) ::unlink(path.c_str());
  if (out_fd >= 0) ::close(out_fd);
  return status;
}
