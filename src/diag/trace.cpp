// The debug trace writer and the client-address lookup.
//
// Lines go out through one unbound datagram socket of the process, addressed
// to the viewer's socket path at every send: a viewer that starts or stops at
// any moment is found (or missed) by the next line, and no connection is held
// while nobody listens.
#include "diag/trace.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "diag/fault.h"
#include "platform/runtime_dir.h"
#include "platform/win.h"

namespace vtk {
namespace {

std::atomic<ClientBindingResolver> g_resolver{nullptr};

// Room for the longest lines in flight: a 60 KB line and a few more queued
// behind it still go whole. The kernel caps the value at net.core.wmem_max.
constexpr int kSendBufferBytes = 1 << 20;

std::mutex g_socket_mutex;
int g_socket = -1;

// The process's sending socket, made on first use. -1 when none can be made
// (the line is then dropped, as when no viewer runs).
int SenderSocket() {
  std::lock_guard<std::mutex> lock(g_socket_mutex);
  if (g_socket >= 0) return g_socket;
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int size = kSendBufferBytes;
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  g_socket = fd;
  return fd;
}

// Sends one datagram (the line and its NUL). Drops it silently when nobody
// listens or the viewer's queue is full; any other failure is printed.
// Whether a viewer's socket is there at all: the cheap test that spares a
// line's formatting while nobody listens.
bool ViewerSocketExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

void SendLine(const std::string& path, const std::string& line) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return;  // no viewer can bind it either
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int fd = SenderSocket();
  if (fd < 0) return;
  ssize_t sent;
  do {
    sent = ::sendto(fd, line.c_str(), line.size() + 1, MSG_DONTWAIT | MSG_NOSIGNAL,
                    reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (sent < 0 && errno == EINTR);
  if (sent >= 0) return;
  const int err = errno;
  switch (err) {
    case ENOENT:        // no socket file: no viewer
    case ECONNREFUSED:  // a socket file nobody reads
    case ENOTDIR:
    case EAGAIN:        // the viewer lags behind; never wait for it
      return;
    default:
      std::printf("Error writing to mailslot (err = %d)\n", err);
      std::fflush(stdout);
  }
}

std::string FormatLine(const char* message, const char* address) {
  const bool has_address = address != nullptr && address[0] != '\0';
  const char* prefix = has_address ? "CNA:" : "";
  if (!has_address) address = "";
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  const int tid = static_cast<int>(GetCurrentThreadId());
  static constexpr const char* kFormat = "%.2d/%.2d/%.4d %.2d:%.2d:%.2d tid:%d %s%s - %s";
  const int length = std::snprintf(nullptr, 0, kFormat, local.tm_mon + 1, local.tm_mday,
                                   local.tm_year + 1900, local.tm_hour, local.tm_min,
                                   local.tm_sec, tid, prefix, address, message);
  if (length < 0) return std::string();
  std::string line(static_cast<size_t>(length) + 1, '\0');
  std::snprintf(line.data(), line.size(), kFormat, local.tm_mon + 1, local.tm_mday,
                local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec, tid, prefix,
                address, message);
  line.resize(static_cast<size_t>(length));
  return line;
}

void ClearParts(std::string* a, std::string* b, std::string* c, std::string* d,
                std::string* e) {
  for (std::string* p : {a, b, c, d, e}) {
    if (p != nullptr) p->clear();
  }
}

}  // namespace

void SetClientBindingResolver(ClientBindingResolver resolver) {
  g_resolver.store(resolver, std::memory_order_release);
}

int GetClientAddress(RpcBinding binding, std::string* object_uuid, std::string* protseq,
                     std::string* network_address, std::string* endpoint,
                     std::string* network_options) {
  const ClientBindingResolver resolver = g_resolver.load(std::memory_order_acquire);
  ClientBindingParts parts;
  // A fault in the lookup is handled here and reads as a failed lookup.
  const bool found = GuardedCall(
      [&] { return resolver != nullptr && binding != 0 && resolver(binding, &parts); },
      [](const ExceptionRecord&) {}, [](const ExceptionRecord&) { return false; });
  if (!found) {
    ClearParts(object_uuid, protseq, network_address, endpoint, network_options);
    return 0;
  }
  if (object_uuid != nullptr) *object_uuid = std::move(parts.object_uuid);
  if (protseq != nullptr) *protseq = std::move(parts.protseq);
  if (network_address != nullptr) *network_address = std::move(parts.network_address);
  if (endpoint != nullptr) *endpoint = std::move(parts.endpoint);
  if (network_options != nullptr) *network_options = std::move(parts.network_options);
  return 1;
}

std::string FormatTraceLine(const char* message, const char* address) {
  return FormatLine(message != nullptr ? message : "", address);
}

std::string DebugMailslotPath() { return RuntimeDir() + "/mailslot/VTKDebugMailSlot"; }

void WriteDebugTrace(const char* message, RpcBinding binding) {
  if (message == nullptr) return;
  // The trace is commentary: it leaves the caller's last error as it found it.
  const uint32_t saved_error = GetLastError();
  GuardedVoid("LogError", [&] {
    const std::string path = DebugMailslotPath();
    if (!ViewerSocketExists(path)) return;
    std::string address;
    if (binding != 0) {
      GetClientAddress(binding, nullptr, nullptr, &address, nullptr, nullptr);
    }
    // A fault while formatting or sending (an unreadable message) drops the line.
    GuardedCall([&] { SendLine(path, FormatLine(message, address.c_str())); },
                [](const ExceptionRecord&) {}, [](const ExceptionRecord&) {});
  });
  SetLastError(saved_error);
}

}  // namespace vtk
