// The application event log: syslog with ident "VTKUsersService", and, when
// VTKUSERS_EVENTLOG names a file, one line per event appended to it whole:
//   <type>\t<insertion string 1>\t<insertion string 2>...
// where <type> is SUCCESS, ERROR, WARNING or INFORMATION (any other type as
// its decimal number) and tabs, line breaks and backslashes in the strings are
// written as \t, \n, \r and \\. Each line goes out with one write() on a
// descriptor opened with O_APPEND, so lines of concurrent writers never mix.
// syslog priorities: error LOG_ERR, warning LOG_WARNING, information
// LOG_INFO, success LOG_NOTICE; the text is the non-empty insertion strings
// joined by " - ".
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace vtk {

constexpr uint16_t EVENTLOG_SUCCESS = 0;
constexpr uint16_t EVENTLOG_ERROR_TYPE = 1;
constexpr uint16_t EVENTLOG_WARNING_TYPE = 2;
constexpr uint16_t EVENTLOG_INFORMATION_TYPE = 4;

// The name of an event type in the event file ("ERROR", ...).
std::string EventTypeName(uint16_t type);
// One line of the event file, with its "\n".
std::string FormatEventFileLine(uint16_t type, const std::vector<std::string>& strings);

// ReportEventA of the source "VTKUsersService": one event with its insertion strings.
void ReportEvent(uint16_t type, const std::vector<std::string>& strings);

// The service host's writer: records the thread's last error, writes the
// message to the debug trace and one event with the two insertion strings
// ("VTKUsersService error: <code>" for errors, else empty; then the message).
void WriteEventLogEntry(const char* message, uint16_t type);
inline void WriteEventLogEntry(const std::string& message, uint16_t type) {
  WriteEventLogEntry(message.c_str(), type);
}

// One error event with the text as its single insertion string; no trace
// line, and the recorded error code is left as it is.
void ReportErrorEvent(const char* text);

// The error code recorded by the most recent WriteEventLogEntry of any thread.
uint32_t RecordedErrorCode();

}  // namespace vtk
