// Settings and file locations: the reader of the values under the maker key
// and the folder of the program file.
#include "service/settings.h"

#include <climits>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "diag/eventlog.h"
#include "diag/fault.h"
#include "platform/registry.h"
#include "platform/win.h"

namespace vtk {

char g_data_folder[kMaxPath] = {};

namespace {

// Unreadable lines of the settings file become warning events.
void SettingsWarningToEventLog(const std::string& text) {
  ReportEvent(EVENTLOG_WARNING_TYPE, {text});
}

struct InstallSettingsWarningSink {
  InstallSettingsWarningSink() { SetRegistryWarningSink(SettingsWarningToEventLog); }
} g_install_settings_warning_sink;

constexpr size_t kKeyPathSize = 500;

}  // namespace

int GetAppSetting(const char* value_name, void* buffer, uint32_t size, const char* subkey) {
  if (!subkey || !buffer) return 0;
  return GuardedCall(
      [&]() -> int {
        char key[kKeyPathSize];
        int n = std::snprintf(key, sizeof key, "%s\\%s", kMakerKey, subkey);
        // A subkey too long for the key path cannot name a key that we hold.
        if (n < 0 || static_cast<size_t>(n) >= sizeof key) return 0;
        const char* name = value_name ? value_name : "";
        uint32_t length = 0;
        if (RegQueryValue(key, name, nullptr, &length) != ERROR_SUCCESS) return 0;
        if (length > size) return 0;  // longer than the caller's buffer: the read fails
        std::vector<char> data(length);
        uint32_t got = length;
        if (RegQueryValue(key, name, data.data(), &got) != ERROR_SUCCESS) return 0;
        // Copied here, byte by byte, rather than inside the C library: a
        // buffer that cannot be written then faults in this guarded frame
        // and ends in the report instead of ending the process.
        volatile char* out = static_cast<volatile char*>(buffer);
        for (uint32_t i = 0; i < got; ++i) out[i] = data[i];
        return 1;
      },
      [](const ExceptionRecord& r) {
        ReportExceptionSecondForm(r, "GetAppSetting", EVENTLOG_SUCCESS);
      },
      [](const ExceptionRecord&) { return 0; });
}

int BaseGetProgramFolder(char* buffer) {
  if (!buffer) return 0;
  return Guarded("BaseGetProgramFolder", 0, [&]() -> int {
    char path[PATH_MAX + 1];
    ssize_t n = ::readlink("/proc/self/exe", path, PATH_MAX);
    if (n < 0) n = 0;
    path[n] = '\0';
    // Search back for the last "/" after the first character and end the
    // text just after it; a path without one stays whole.
    for (ssize_t i = n - 1; i >= 1; --i) {
      if (path[i] == '/') {
        path[i + 1] = '\0';
        break;
      }
    }
    // A folder that does not fit in 260 bytes is not cut to a wrong, shorter
    // folder: it counts as not found, and the buffer holds an empty text.
    size_t len = std::strlen(path);
    if (len + 1 > static_cast<size_t>(kMaxPath)) {
      buffer[0] = '\0';
      return 0;
    }
    std::memcpy(buffer, path, len + 1);
    return 1;
  });
}

int InitFileLocations() {
  BaseGetProgramFolder(g_data_folder);
  return 1;
}

}  // namespace vtk
