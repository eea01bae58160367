/*
 * Tests GetAppSetting, which fills a caller's buffer from one value of the settings file and
 * returns 1 on success and 0 otherwise, and the program-folder helpers. The fixture points
 * settings, runtime directory and event log at a per-test folder, and WriteProductValue rewrites
 * the file with one section. Problems surface as event log entries, which EventLog reads back
 * whole.
 */
#include "service/settings.h"

#include <gtest/gtest.h>
#include <errno.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "test_dirs.h"

namespace vtk {
namespace {

class Settings : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = tmp_.path() + "/settings.reg";
    ::setenv("VTKUSERS_SETTINGS", path_.c_str(), 1);
    ::setenv("VTKUSERS_RUNTIME_DIR", (tmp_.path() + "/run").c_str(), 1);
    ::setenv("VTKUSERS_EVENTLOG", (tmp_.path() + "/events.log").c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("VTKUSERS_SETTINGS");
    ::unsetenv("VTKUSERS_RUNTIME_DIR");
    ::unsetenv("VTKUSERS_EVENTLOG");
  }
  void WriteProductValue(const std::string& line) {
    std::ofstream out(path_, std::ios::binary | std::ios::trunc);
    out << "Windows Registry Editor Version 5.00\r\n\r\n"
           "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Vorlane Tamix\\VTK Keltran Dovrist for Windows NT]\r\n"
        << line << "\r\n";
  }
  std::string EventLog() {
    std::ifstream in(tmp_.path() + "/events.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  testing::TempDir tmp_;
  std::string path_;
};

// "RPCPort" read as the RPC start-up reads it: a zeroed 10-byte buffer, 6 bytes asked.
TEST_F(Settings, RpcPortReadsAsTheStartUpReadsThem) {
  struct Case {
    const char* line;  // nullptr: the value is absent
    int result;
    const char* text;  // the buffer afterwards
  } cases[] = {
      {nullptr, 0, ""},
      {"\"RPCPort\"=\"\"", 1, ""},
      {"\"RPCPort\"=\"0\"", 1, "0"},
      {"\"RPCPort\"=\"abc\"", 1, "abc"},
      {"\"RPCPort\"=\"12345\"", 1, "12345"},
      {"\"RPCPort\"=\"123456\"", 0, ""},  // 7 bytes do not fit in 6: the read fails
      {"\"RPCPort\"=\"2000\"", 1, "2000"},
      {"\"RPCPort\"=\"2000x\"", 1, "2000x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line ? c.line : "absent");
    // An absent RPCPort is tested with a file holding only another value.
    WriteProductValue(c.line ? c.line : "\"Other\"=\"1\"");
    char port[10] = {};
    // Text is copied as stored, so "abc" succeeds; "123456" plus terminator is 7 bytes, fails, and
    // leaves the buffer zeroed.
    EXPECT_EQ(GetAppSetting("RPCPort", port, 6, kProductSubkey), c.result);
    EXPECT_STREQ(port, c.text);
    // At most 6 bytes may be written, so bytes 6 to 9 stay zero in every case.
    EXPECT_EQ(port[6] | port[7] | port[8] | port[9], 0);
  }
}

TEST_F(Settings, ForceNonIndexedSearchFitsFourBytesOnlyAsADword) {
  uint32_t flag = 0;
  WriteProductValue("\"ForceNonIndexedSearch\"=dword:00000001");
  EXPECT_EQ(GetAppSetting("ForceNonIndexedSearch", &flag, 4, kProductSubkey), 1);
  EXPECT_EQ(flag, 1u);

  flag = 0;
  WriteProductValue("\"ForceNonIndexedSearch\"=hex:01,00,00,00,00,00,00,00");
  // An 8-byte binary value does not fit 4 bytes, so the call returns 0 and flag stays 0.
  EXPECT_EQ(GetAppSetting("ForceNonIndexedSearch", &flag, 4, kProductSubkey), 0);
  EXPECT_EQ(flag, 0u);
  uint64_t wide = 0;
  // With 8 bytes asked the same value fits and reads little-endian as 1.
  EXPECT_EQ(GetAppSetting("ForceNonIndexedSearch", &wide, 8, kProductSubkey), 1);
  EXPECT_EQ(wide, 1u);
}

TEST_F(Settings, MissingPiecesGiveZero) {
  char buf[8] = {};
  ::setenv("VTKUSERS_SETTINGS", (tmp_.path() + "/none.reg").c_str(), 1);
  // An absent file, another subkey, a null buffer, a null subkey and an over-long subkey each give
  // 0.
  EXPECT_EQ(GetAppSetting("RPCPort", buf, 6, kProductSubkey), 0);
  WriteProductValue("\"RPCPort\"=\"1\"");
  ::setenv("VTKUSERS_SETTINGS", path_.c_str(), 1);
  EXPECT_EQ(GetAppSetting("RPCPort", buf, 6, "Other Product"), 0);
  EXPECT_EQ(GetAppSetting("RPCPort", nullptr, 6, kProductSubkey), 0);
  EXPECT_EQ(GetAppSetting("RPCPort", buf, 6, nullptr), 0);
  EXPECT_EQ(GetAppSetting("RPCPort", buf, 6, std::string(600, 'k').c_str()), 0);
  // None of the failing calls wrote into buf.
  EXPECT_STREQ(buf, "");
}

TEST_F(Settings, FaultWhileReadingIsReportedAsASuccessEvent) {
  WriteProductValue("\"RPCPort\"=\"2000\"");
  void* unwritable = reinterpret_cast<void*>(0x10);
  // Writing to 0x10 faults; the fault is caught, gives 0 and logs a SUCCESS entry naming the
  // exception and the function.
  EXPECT_EQ(GetAppSetting("RPCPort", unwritable, 6, kProductSubkey), 0);
  std::string log = EventLog();
  EXPECT_NE(log.find("SUCCESS"), std::string::npos) << log;
  EXPECT_NE(log.find("Exception 0xC0000005 at address 0x"), std::string::npos) << log;
  EXPECT_NE(log.find(" in function GetAppSetting"), std::string::npos) << log;
}

TEST_F(Settings, UnreadableLineBecomesOneWarningEvent) {
  WriteProductValue("\"RPCPort\"=\"2000\"\r\nnonsense here");
  char port[10] = {};
  EXPECT_EQ(GetAppSetting("RPCPort", port, 6, kProductSubkey), 1);
  EXPECT_EQ(GetAppSetting("RPCPort", port, 6, kProductSubkey), 1);
  std::string log = EventLog();
  auto first = log.find("WARNING");
  ASSERT_NE(first, std::string::npos) << log;
  // Two reads log one WARNING, so a bad line is reported once, with its line and file.
  EXPECT_EQ(log.find("WARNING", first + 1), std::string::npos) << log;
  EXPECT_NE(log.find("line 5"), std::string::npos) << log;
  EXPECT_NE(log.find(path_), std::string::npos) << log;
}

TEST(ProgramFolder, IsTheFolderOfTheProgramWithItsSlash) {
  char folder[kMaxPath] = {};
  // The folder is absolute, ends in '/', and holds the running test binary.
  ASSERT_EQ(BaseGetProgramFolder(folder), 1);
  std::string f = folder;
  ASSERT_FALSE(f.empty());
  EXPECT_EQ(f.front(), '/');
  EXPECT_EQ(f.back(), '/');
  EXPECT_TRUE(std::filesystem::exists(f + program_invocation_short_name));
  EXPECT_EQ(BaseGetProgramFolder(nullptr), 0);

  // InitFileLocations sets g_data_folder to the program folder.
  EXPECT_EQ(InitFileLocations(), 1);
  EXPECT_STREQ(g_data_folder, folder);
}

}  // namespace
}  // namespace vtk
