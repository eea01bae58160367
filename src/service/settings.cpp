// Settings and file locations (being filled in).
#include "service/settings.h"

namespace vtk {

char g_data_folder[kMaxPath] = {};

int GetAppSetting(const char*, void*, uint32_t, const char*) { return 0; }
int BaseGetProgramFolder(char*) { return 0; }
int InitFileLocations() { return 1; }

}  // namespace vtk
