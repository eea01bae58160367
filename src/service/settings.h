// Settings and file locations: the reader of the five values under the
// maker key "SOFTWARE\Vorlane Tamix" and the data folder (the folder of the
// program file, with its trailing "/").
#pragma once
#include <cstdint>

namespace vtk {

constexpr const char* kMakerKey = "SOFTWARE\\Vorlane Tamix";
constexpr const char* kProductSubkey = "VTK Keltran Dovrist for Windows NT";
constexpr const char* kProductKey = "SOFTWARE\\Vorlane Tamix\\VTK Keltran Dovrist for Windows NT";
constexpr int kMaxPath = 260;

// Reads the value under "SOFTWARE\Vorlane Tamix\<subkey>" into buf (at most
// size bytes, the stored bytes as they stand). 1 if read, else 0; the buffer
// is untouched on failure.
int GetAppSetting(const char* value_name, void* buffer, uint32_t size, const char* subkey);

// The folder of the program file (/proc/self/exe) with its trailing "/", in a
// buffer of at least 260 bytes. 1, or 0 without a buffer or after a fault.
int BaseGetProgramFolder(char* buffer);

// Fills the data folder; always 1.
int InitFileLocations();

// The process-wide data folder (260 bytes, empty until InitFileLocations).
extern char g_data_folder[kMaxPath];

}  // namespace vtk
