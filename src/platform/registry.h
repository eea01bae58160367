// The settings store: a file in the Windows ".reg" text format standing for
// HKEY_LOCAL_MACHINE. VTKUSERS_SETTINGS names it, else
// /etc/vtkusers/settings.reg. The file is read afresh at each read; a missing
// file holds no keys.
#pragma once
#include <cstdint>
#include <string>

namespace vtk {

constexpr uint32_t REG_NONE = 0;
constexpr uint32_t REG_SZ = 1;
constexpr uint32_t REG_EXPAND_SZ = 2;
constexpr uint32_t REG_BINARY = 3;
constexpr uint32_t REG_DWORD = 4;
constexpr uint32_t REG_MULTI_SZ = 7;
constexpr uint32_t REG_QWORD = 11;

// The path of the settings file in force.
std::string SettingsFilePath();

// True when the key (a path below HKEY_LOCAL_MACHINE, compared without case,
// "\" separated, e.g. "SOFTWARE\Vorlane Tamix") exists in the file.
bool RegKeyExists(const std::string& key);

// RegQueryValueExA: copies the stored bytes of the value into buf. Texts come
// as 8-bit (UTF-8) bytes with their terminator, dword: as 4 little-endian
// bytes, hex:/hex(N): as the raw bytes. *size is the buffer size on entry and
// the stored length on return. Results: ERROR_SUCCESS, ERROR_FILE_NOT_FOUND
// (no such key or value), ERROR_MORE_DATA (the value is longer than *size;
// nothing is copied). buf may be null to ask for the length only. *type, when
// given, receives the REG_ type.
uint32_t RegQueryValue(const std::string& key, const std::string& value, void* buf,
                       uint32_t* size, uint32_t* type = nullptr);
// RegQueryValueExW: the same, but texts come as UTF-16LE with a 2-byte
// terminator.
uint32_t RegQueryValueW(const std::string& key, const std::string& value, void* buf,
                        uint32_t* size, uint32_t* type = nullptr);

// Lines of the settings file that cannot be read are skipped; each is
// reported once per process (per file, line number and text) to the warning
// sink as one text naming the file and the line number. The service installs
// a sink that writes a warning event; without one the text goes to stderr.
using RegistryWarningSink = void (*)(const std::string& text);
void SetRegistryWarningSink(RegistryWarningSink sink);

}  // namespace vtk
