// The list file "USERLIST.VTU": a 24-byte header, then the item array.
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "diag/fault.h"
#include "memberlist/vtkml.h"
#include "memberlist/vtkml_internal.h"

namespace vtk {
using namespace vtkml;

namespace {
// The 24 bytes written before the item array; VTKMLLoad reads the same number of bytes back but
// never checks them.
const uint8_t kHeader[24] = {0x51, 0, 0x55, 0, 0x4F, 0, 0x52, 0, 0x4E, 0, 0x45, 0,
                             0x4C, 0, 0x31, 0, 0x30, 0, 0x07, 0, 0x07, 0, 0x07, 0};

// UTF-16 path to a file-system path; the list file's name in any letter
// case is "USERLIST.VTU". Empty on a bad path.
std::string FilePath(const char16_t* path) {
  // UTF-16 code units are converted to UTF-8. A high surrogate followed by a low one becomes one
  // code point, for example D83D DE00 gives 0x1F600 and four bytes. An unpaired surrogate goes
  // through the three-byte branch as it stands.
  if (!path) return {};
  // BoundedLen returns 261 for anything longer than 260 units, so the test below rejects both an
  // empty path and an overlong one.
  uint32_t n = BoundedLen(path, 260);
  if (n == 0 || n > 260) return {};
  std::string out;
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t c = path[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n && path[i + 1] >= 0xDC00 && path[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (path[i + 1] - 0xDC00);
      ++i;
    }
    if (c < 0x80) out.push_back(char(c));
    else if (c < 0x800) { out.push_back(char(0xC0 | (c >> 6))); out.push_back(char(0x80 | (c & 0x3F))); }
    else if (c < 0x10000) {
      out.push_back(char(0xE0 | (c >> 12)));
      out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(char(0x80 | (c & 0x3F)));
    } else {
      out.push_back(char(0xF0 | (c >> 18)));
      out.push_back(char(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(char(0x80 | (c & 0x3F)));
    }
  }
  // Only the last component, after the final '/' or '\', has its case normalised. For example,
  // "data/userlist.vtu" becomes "data/USERLIST.VTU", while the directory part is kept byte for
  // byte.
  size_t slash = out.find_last_of("/\\");
  std::string dir = slash == std::string::npos ? "" : out.substr(0, slash + 1);
  std::string name = slash == std::string::npos ? out : out.substr(slash + 1);
  if (strcasecmp(name.c_str(), "USERLIST.VTU") == 0) name = "USERLIST.VTU";
  return dir + name;
}

// Loops until all n bytes are written, because write may accept only part of the buffer. EINTR is
// retried; any other error, or a zero-byte write, returns false.
bool WriteAll(int fd, const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t k = ::write(fd, p, n);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    p += k;
    n -= size_t(k);
  }
  return true;
}

// Returns how many bytes arrived before end of file or an error. EINTR is retried. Callers that
// tolerate short files use the count or rely on zeroed storage.
size_t ReadUpTo(int fd, void* data, size_t n) {
  char* p = static_cast<char*>(data);
  size_t got = 0;
  while (got < n) {
    ssize_t k = ::read(fd, p + got, n - got);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) break;
    got += size_t(k);
  }
  return got;
}
}  // namespace

int32_t VTKMLStore(VTKML* list, const char16_t* path) {
  return Guarded<int32_t>("LogError -- VTKMLStore", 0, [&]() -> int32_t {
    if (!list) return 0;
    std::string file = FilePath(path);
    if (file.empty()) return 0;
    // Renumbers the ids and rebuilds the index first, so the file holds ids 30, 31, ... in array
    // order wherever the renumbering could complete.
    VTKMLRebase(list);
    if (!HasStorage(list)) return 0;
    uint32_t cap = Cap(list);
    if (cap < 2 || cap > 0x7FFFFFFF) return 0;
    // Written beside the old file and renamed over it only when whole.
    std::string tmp = file + ".XXXXXX";
    int fd = ::mkstemp(tmp.data());
    if (fd < 0) return 0;
    ::fchmod(fd, 0644);
    // The whole array is written, including words 0 and 1 that hold the capacity. VTKMLLoad reads
    // those two words back as the capacity.
    bool ok = WriteAll(fd, kHeader, sizeof kHeader) && WriteAll(fd, list->l, size_t(cap) * 2) &&
              ::fsync(fd) == 0;
    // The descriptor is always closed, and a close failure also counts as a failed write.
    ok = (::close(fd) == 0) && ok;
    if (!ok || ::rename(tmp.c_str(), file.c_str()) != 0) {
      ::unlink(tmp.c_str());
      return 0;
    }
    // The directory is fsynced after the rename so that the new directory entry is made durable
    // too. A bare file name uses ".", and a file in the root uses "/".
    size_t slash = file.find_last_of('/');
    std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : file.substr(0, slash));
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) { ::fsync(dfd); ::close(dfd); }
    return 1;
  });
}

int32_t VTKMLLoad(VTKML* list, const char16_t* path) {
  int fd = -1;
  int32_t r = Guarded<int32_t>("LogError -- VTKMLLoad", 0, [&]() -> int32_t {
    if (!list) return 0;
    std::string file = FilePath(path);
    if (file.empty()) return 0;
    // The descriptor is kept outside the guarded lambda so that it is closed below even when the
    // body throws or returns early.
    fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    uint8_t header[24];
    ReadUpTo(fd, header, sizeof header);  // any header is accepted
    int32_t cap = 0;
    // The first array word pair is the capacity. A short or missing read leaves cap at 0.
    ReadUpTo(fd, &cap, 4);
    if (cap < 2) {
      // A capacity below 2 leaves the list without storage and reports failure.
      VTKMLInit(list, 0);
      return 0;
    }
    VTKMLInit(list, cap);
    if (!HasStorage(list)) return 0;
    // Fills the array from word 2 onward, since VTKMLInit has already written the capacity into
    // words 0 and 1. If the file is short, the rest stays zero from the allocation.
    ReadUpTo(fd, list->l + 2, size_t(cap) * 2 - 4);
    // Renumbers and rebuilds the index, because loaded ids may not be sequential.
    VTKMLRebase(list);
    return 1;
  });
  if (fd >= 0) ::close(fd);
  return r;
}

}  // namespace vtk
