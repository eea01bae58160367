// The runtime directory and its sub-folders.
#include "platform/runtime_dir.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

#include "platform/win.h"

namespace vtk {

std::string RuntimeDir() {
  for (const char* var : {"VTKUSERS_RUNTIME_DIR", "RUNTIME_DIRECTORY"}) {
    const char* v = std::getenv(var);
    if (v && *v) {
      std::string dir(v);
      // systemd may list several directories separated by ':'; the first is ours.
      if (std::strcmp(var, "RUNTIME_DIRECTORY") == 0) {
        auto colon = dir.find(':');
        if (colon != std::string::npos) dir.resize(colon);
      }
      while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
      if (!dir.empty()) return dir;
    }
  }
  return "/run/vtkusers";
}

namespace {

// Makes one directory unless it already is one; errno is kept on failure.
bool MakeDir(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0755) == 0) return true;
  int err = errno;
  struct stat st{};
  if (err == EEXIST && ::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return true;
    errno = ENOTDIR;
    return false;
  }
  errno = err;
  return false;
}

}  // namespace

bool EnsureRuntimeSubdir(const std::string& sub, std::string* path, std::string* why) {
  std::string full = RuntimeDir();
  if (!sub.empty()) full += "/" + sub;
  // Make every folder along the way, from the top.
  for (size_t pos = 1; pos <= full.size(); ++pos) {
    if (pos != full.size() && full[pos] != '/') continue;
    std::string part = full.substr(0, pos);
    if (part.empty() || part.back() == '/') continue;
    if (!MakeDir(part)) {
      int err = errno;
      SetLastErrorFromErrno(err);
      if (why) *why = part + ": " + std::strerror(err);
      return false;
    }
  }
  if (path) *path = full;
  return true;
}

}  // namespace vtk
