// The application event log: syslog, and the event file when one is named.
#include "diag/eventlog.h"

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "diag/trace.h"
#include "platform/win.h"

namespace vtk {
namespace {

constexpr const char* kSourceName = "VTKUsersService";

std::atomic<uint32_t> g_recorded_error{0};
std::once_flag g_openlog_once;
std::atomic<bool> g_file_error_noted{false};

int SyslogPriority(uint16_t type) {
  switch (type) {
    case EVENTLOG_ERROR_TYPE: return LOG_ERR;
    case EVENTLOG_WARNING_TYPE: return LOG_WARNING;
    case EVENTLOG_SUCCESS: return LOG_NOTICE;
    default: return LOG_INFO;
  }
}

// The syslog text: the non-empty insertion strings joined by " - ".
std::string SyslogText(const std::vector<std::string>& strings) {
  std::string text;
  for (const std::string& s : strings) {
    if (s.empty()) continue;
    if (!text.empty()) text += " - ";
    text += s;
  }
  return text;
}

void AppendEscaped(std::string* out, const std::string& s) {
  for (char c : s) {
    switch (c) {
      case '\t': *out += "\\t"; break;
      case '\n': *out += "\\n"; break;
      case '\r': *out += "\\r"; break;
      case '\\': *out += "\\\\"; break;
      default: *out += c;
    }
  }
}

// Appends one line to the event file with one write on an O_APPEND
// descriptor, so that lines of concurrent writers (threads or processes)
// never mix. The first failure is noted once on standard error.
void AppendToEventFile(const char* path, const std::string& line) {
  const int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  int err = 0;
  if (fd < 0) {
    err = errno;
  } else {
    size_t done = 0;
    while (done < line.size()) {
      const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        err = n < 0 ? errno : EIO;
        break;
      }
      done += static_cast<size_t>(n);
    }
    ::close(fd);
  }
  if (err != 0 && !g_file_error_noted.exchange(true)) {
    std::fprintf(stderr, "vtkusers: cannot write the event file %s: %s\n", path,
                 std::strerror(err));
  }
}

}  // namespace

std::string EventTypeName(uint16_t type) {
  switch (type) {
    case EVENTLOG_SUCCESS: return "SUCCESS";
    case EVENTLOG_ERROR_TYPE: return "ERROR";
    case EVENTLOG_WARNING_TYPE: return "WARNING";
    case EVENTLOG_INFORMATION_TYPE: return "INFORMATION";
    default: return std::to_string(type);
  }
}

std::string FormatEventFileLine(uint16_t type, const std::vector<std::string>& strings) {
  std::string line = EventTypeName(type);
  for (const std::string& s : strings) {
    line += '\t';
    AppendEscaped(&line, s);
  }
  line += '\n';
  return line;
}

void ReportEvent(uint16_t type, const std::vector<std::string>& strings) {
  const uint32_t saved_error = GetLastError();
  std::call_once(g_openlog_once, [] { ::openlog(kSourceName, LOG_PID, LOG_DAEMON); });
  ::syslog(SyslogPriority(type), "%s", SyslogText(strings).c_str());
  const char* path = std::getenv("VTKUSERS_EVENTLOG");
  if (path != nullptr && path[0] != '\0') {
    AppendToEventFile(path, FormatEventFileLine(type, strings));
  }
  SetLastError(saved_error);
}

void WriteEventLogEntry(const char* message, uint16_t type) {
  if (message == nullptr) return;
  // First, so that the code is the one the caller left behind.
  const uint32_t code = GetLastError();
  g_recorded_error.store(code, std::memory_order_relaxed);
  WriteDebugTrace(message, 0);
  // The code of this call, not whatever another thread recorded meanwhile.
  std::string first;
  if (type == EVENTLOG_ERROR_TYPE) {
    char buffer[256];
    std::snprintf(buffer, sizeof buffer, "%s error: %d", kSourceName, static_cast<int>(code));
    first = buffer;
  }
  ReportEvent(type, {first, message});
}

void ReportErrorEvent(const char* text) {
  if (text == nullptr) return;
  ReportEvent(EVENTLOG_ERROR_TYPE, {text});
}

uint32_t RecordedErrorCode() { return g_recorded_error.load(std::memory_order_relaxed); }

}  // namespace vtk
