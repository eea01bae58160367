// The runtime directory that holds the named objects, the debug trace socket
// and the pipe socket: VTKUSERS_RUNTIME_DIR, else $RUNTIME_DIRECTORY (set by
// systemd), else /run/vtkusers.
#pragma once
#include <string>

namespace vtk {

// The directory, without a trailing "/".
std::string RuntimeDir();
// <runtime dir>/<sub>, with the folders up to it made (mode 0755) when
// missing. Returns false and sets the last error when they cannot be made;
// *why then says which directory and why.
bool EnsureRuntimeSubdir(const std::string& sub, std::string* path, std::string* why = nullptr);

}  // namespace vtk
