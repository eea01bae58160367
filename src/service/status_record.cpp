/*
 * Turns a service status record into text and back. The text forms are the seven fields as one
 * comma-separated decimal line, the sd_notify message built from the state, and a status file that
 * holds that line and a process id. WriteStatusFile and ReadStatusFile share the "VTK_STATUS=" and
 * "PID=" line format, and ReadStatusFile parses through ParseStatusFields, so the field order in
 * FormatStatusFields must match both pointer tables there.
 */
#include "service/status_record.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace vtk {

const char* ServiceStateName(uint32_t state) {
  switch (state) {
    case SERVICE_STOPPED: return "SERVICE_STOPPED";
    case SERVICE_START_PENDING: return "SERVICE_START_PENDING";
    case SERVICE_STOP_PENDING: return "SERVICE_STOP_PENDING";
    case SERVICE_RUNNING: return "SERVICE_RUNNING";
    default: return "unknown";
  }
}

std::string FormatStatusFields(const ServiceStatus& s) {
  char text[128];
  // 128 bytes always suffice: seven values of at most ten digits plus six commas make 76
  // characters.
  std::snprintf(text, sizeof text, "%u,%u,%u,%u,%u,%u,%u", s.service_type, s.current_state,
                s.controls_accepted, s.win32_exit_code, s.service_specific_exit_code,
                s.check_point, s.wait_hint);
  return text;
}

bool ParseStatusFields(const std::string& text, ServiceStatus* status) {
  uint32_t* fields[7] = {&status->service_type,    &status->current_state,
                         &status->controls_accepted, &status->win32_exit_code,
                         &status->service_specific_exit_code, &status->check_point,
                         &status->wait_hint};
  // Parsing into a separate record leaves *status untouched when any field fails; the values are
  // copied over only after the whole text has been accepted.
  ServiceStatus parsed;
  uint32_t* out[7] = {&parsed.service_type,    &parsed.current_state,
                      &parsed.controls_accepted, &parsed.win32_exit_code,
                      &parsed.service_specific_exit_code, &parsed.check_point,
                      &parsed.wait_hint};
  const char* p = text.c_str();
  for (int i = 0; i < 7; ++i) {
    // strtoull would accept leading spaces and signs, with a minus wrapping around, so a leading
    // digit is required and " 5" or "-1" is refused.
    if (*p < '0' || *p > '9') return false;
    errno = 0;
    char* end = nullptr;
    unsigned long long v = std::strtoull(p, &end, 10);
    // Values above 4294967295 are refused rather than truncated, so "4294967296" fails.
    if (errno != 0 || v > 0xFFFFFFFFull) return false;
    *out[i] = static_cast<uint32_t>(v);
    p = end;
    if (i < 6) {
      if (*p != ',') return false;
      ++p;
    }
  }
  // Text after the seventh number, such as a trailing ",8", makes the whole parse fail.
  if (*p != '\0') return false;
  for (int i = 0; i < 7; ++i) *fields[i] = *out[i];
  return true;
}

std::string StatusNotifyMessage(const ServiceStatus& s) {
  std::ostringstream m;
  const bool pending = s.current_state == SERVICE_START_PENDING ||
                       s.current_state == SERVICE_STOP_PENDING;
  if (s.current_state == SERVICE_RUNNING) m << "READY=1\n";
  if (s.current_state == SERVICE_STOP_PENDING) m << "STOPPING=1\n";
  if (pending && s.wait_hint != 0)
    m << "EXTEND_TIMEOUT_USEC=" << static_cast<uint64_t>(s.wait_hint) * 1000 << "\n";
  m << "STATUS=";
  switch (s.current_state) {
    case SERVICE_START_PENDING:
      m << "Starting (checkpoint " << s.check_point << ", wait hint " << s.wait_hint << " ms)";
      break;
    case SERVICE_RUNNING: m << "Running"; break;
    case SERVICE_STOP_PENDING: m << "Stopping (checkpoint " << s.check_point << ")"; break;
    case SERVICE_STOPPED:
      m << "Stopped";
      if (s.win32_exit_code != 0) m << " (exit code " << s.win32_exit_code << ")";
      break;
    default: m << "State " << s.current_state; break;
  }
  m << "\nVTK_STATUS=" << FormatStatusFields(s) << "\n";
  return m.str();
}

bool WriteStatusFile(const std::string& path, const ServiceStatus& status, long pid) {
  std::string text = "VTK_STATUS=" + FormatStatusFields(status) + "\nPID=" +
                     std::to_string(pid) + "\n";
  // The writer's pid keeps temporary names of different processes apart, and the rename replaces
  // the target whole.
  std::string tmp = path + ".tmp." + std::to_string(static_cast<long>(getpid()));
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // close and unlink may change errno, so the write's error is saved and restored for the
      // caller.
      int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      errno = err;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  // A write error can surface only at close, so its result is checked before renaming.
  if (::close(fd) != 0 || ::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    errno = err;
    return false;
  }
  return true;
}

bool ReadStatusFile(const std::string& path, ServiceStatus* status, long* pid) {
  std::ifstream in(path);
  if (!in) return false;
  std::string line;
  bool have_status = false;
  ServiceStatus parsed;
  long parsed_pid = 0;
  while (std::getline(in, line)) {
    if (line.rfind("VTK_STATUS=", 0) == 0) {
      // 11 is the length of "VTK_STATUS=". One malformed status line fails the whole read; when
      // several lines are well formed, the last one wins.
      if (!ParseStatusFields(line.substr(11), &parsed)) return false;
      have_status = true;
    } else if (line.rfind("PID=", 0) == 0) {
      // Not checked: text that is not a number gives 0, and the last PID line wins.
      parsed_pid = std::strtol(line.c_str() + 4, nullptr, 10);
    }
  }
  if (!have_status) return false;
  *status = parsed;
  if (pid) *pid = parsed_pid;
  return true;
}

}  // namespace vtk
