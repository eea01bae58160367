// The service status record as it leaves the process: the text of the
// notification sent to systemd for each report, and the status file under the
// runtime directory that `vtkusersctl status` reads.
#pragma once
#include <string>

#include "service/host.h"

namespace vtk {

// "SERVICE_RUNNING" and the like; "unknown" for a value outside the table.
const char* ServiceStateName(uint32_t state);

// The seven fields in record order, decimal, comma separated:
// "<type>,<state>,<controls>,<win32 exit>,<specific exit>,<checkpoint>,<wait hint>".
std::string FormatStatusFields(const ServiceStatus& status);
// Reads that text back; false unless it holds exactly seven numbers.
bool ParseStatusFields(const std::string& text, ServiceStatus* status);

// The sd_notify message of one report, one assignment per line:
//   READY=1 (running) or STOPPING=1 (stop pending),
//   EXTEND_TIMEOUT_USEC=<wait hint * 1000> (pending state with a hint),
//   STATUS=<readable text>,
//   VTK_STATUS=<the seven fields>.
std::string StatusNotifyMessage(const ServiceStatus& status);

// Status file: "VTK_STATUS=<the seven fields>\nPID=<pid>\n", replaced whole
// (written beside the target and renamed over it). false with errno set on
// failure.
bool WriteStatusFile(const std::string& path, const ServiceStatus& status, long pid);
// false when the file is missing or malformed; *pid is 0 when it names none.
bool ReadStatusFile(const std::string& path, ServiceStatus* status, long* pid);

}  // namespace vtk
