/*
 * Tests the registry emulation that answers value queries from a .reg text file named by
 * VTKUSERS_SETTINGS. Each query reads the file afresh, so a test writes bytes with Write and
 * checks them through Read, which renders a value as the query returns it, terminator included, or
 * as "<error N>". Parse problems go to a warning sink that the fixture points at g_warnings, so
 * tests can count and inspect the messages.
 */
#include "platform/registry.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/win.h"
#include "test_dirs.h"

namespace vtk {
namespace {

std::vector<std::string> g_warnings;
void CollectWarning(const std::string& text) { g_warnings.push_back(text); }

class Registry : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = tmp_.path() + "/settings.reg";
    ::setenv("VTKUSERS_SETTINGS", path_.c_str(), 1);
    g_warnings.clear();
    SetRegistryWarningSink(CollectWarning);
  }
  void TearDown() override {
    // Removing the sink keeps later tests from writing into g_warnings.
    SetRegistryWarningSink(nullptr);
    ::unsetenv("VTKUSERS_SETTINGS");
  }
  void Write(const std::string& bytes) {
    FILE* f = std::fopen(path_.c_str(), "wb");
    ASSERT_TRUE(f);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
  // The value as RegQueryValueExA gives it, or "<error N>".
  std::string Read(const std::string& key, const std::string& name, uint32_t* type = nullptr,
                   bool wide = false) {
    char buf[256];
    // size goes in as the capacity and comes back as the value's byte length, so "2000" reads as
    // five bytes with its zero.
    uint32_t size = sizeof buf;
    // wide selects the UTF-16 query, whose text comes back as UTF-16LE bytes.
    uint32_t rc = wide ? RegQueryValueW(key, name, buf, &size, type)
                       : RegQueryValue(key, name, buf, &size, type);
    if (rc != ERROR_SUCCESS) return "<error " + std::to_string(rc) + ">";
    return std::string(buf, size);
  }
  testing::TempDir tmp_;
  std::string path_;
};

// Follows each byte with a zero, which is UTF-16LE only for characters below 0x80.
std::string Utf16le(const std::string& ascii) {
  std::string out;
  for (char c : ascii) {
    out += c;
    out += '\0';
  }
  return out;
}

constexpr const char* kProduct = "SOFTWARE\\Vorlane Tamix\\VTK Keltran Dovrist for Windows NT";

TEST_F(Registry, ValueForms) {
  using namespace std::string_literals;
  struct Case {
    const char* what;
    std::string file;
    const char* name;
    uint32_t type;
    std::string bytes;
  } cases[] = {
      {"REGEDIT4 text",
       "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Vorlane Tamix\\VTK Keltran Dovrist for "
       "Windows NT]\r\n\"RPCPort\"=\"2000\"\r\n",
       "RPCPort", REG_SZ, "2000\0"s},
      {"keys and names without case, HKLM",
       "Windows Registry Editor Version 5.00\n[hklm\\software\\VORLANE TAMIX\\vtk keltran "
       "dovrist for windows nt]\n\"rpcport\"=\"7\"\n",
       "RPCPORT", REG_SZ, "7\0"s},
      {"escapes and a lone backslash",
       "REGEDIT4\n[HKEY_LOCAL_MACHINE\\" + std::string(kProduct) +
           "]\n\"NameServer\"=\"a\\\\b \\\"q\\\" C:\\x\"\n",
       "NameServer", REG_SZ, "a\\b \"q\" C:\\x\0"s},
      {"default value", "REGEDIT4\n[HKLM\\" + std::string(kProduct) + "]\n@=\"dflt\"\n", "",
       REG_SZ, "dflt\0"s},
      {"dword", "REGEDIT4\n[HKLM\\" + std::string(kProduct) + "]\n\"F\"=dword:0000a001\n", "F",
       REG_DWORD, "\x01\xa0\0\0"s},
      {"hex with continuation",
       "REGEDIT4\n[HKLM\\" + std::string(kProduct) + "]\n\"B\"=hex:01,02,\\\n  03,ff\n", "B",
       REG_BINARY, "\x01\x02\x03\xff"s},
      {"hex(2) in a 5.00 file is UTF-16 text",
       "Windows Registry Editor Version 5.00\n[HKLM\\" + std::string(kProduct) +
           "]\n\"E\"=hex(2):25,00,41,00,25,00,00,00\n",
       "E", REG_EXPAND_SZ, "%A%\0"s},
      {"hex(b) keeps its type and bytes",
       "REGEDIT4\n[HKLM\\" + std::string(kProduct) + "]\n\"Q\"=hex(b):01,00,00,00,00,00,00,00\n",
       "Q", REG_QWORD, "\x01\0\0\0\0\0\0\0"s},
      {"comments and a later duplicate wins",
       "REGEDIT4\n; comment\n[HKLM\\" + std::string(kProduct) +
           "]\n\"X\"=\"1\"\n;\"X\"=\"2\"\n\"X\"=dword:2 ; two\n",
       "X", REG_DWORD, "\x02\0\0\0"s},
      {"a deleted value", "REGEDIT4\n[HKLM\\" + std::string(kProduct) + "]\n\"X\"=\"1\"\n\"X\"=-\n",
       "X", 0, "<error 2>"},
      {"another hive is not ours",
       "REGEDIT4\n[HKEY_CURRENT_USER\\" + std::string(kProduct) + "]\n\"X\"=\"1\"\n", "X", 0,
       "<error 2>"},
  };
  // Each case rewrites the whole file, so nothing carries over between cases.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Write(c.file);
    uint32_t type = 0;
    EXPECT_EQ(Read(kProduct, c.name, &type), c.bytes);
    // A type of 0 marks the failing cases, which report no type.
    if (c.type) {
      EXPECT_EQ(type, c.type);
    }
  }
  // No case may produce a warning.
  EXPECT_TRUE(g_warnings.empty()) << g_warnings.front();
}

TEST_F(Registry, Utf16FileWithBomAndWideReads) {
  std::string text = "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\" +
                     std::string(kProduct) + "]\r\n\"NameServer\"=\"dc1\"\r\n";
  // FF FE marks the file as UTF-16LE, converted before parsing.
  Write("\xFF\xFE" + Utf16le(text) + std::string("\x3B\x00\xE9\x00\r\x00\n\x00", 8));
  EXPECT_EQ(Read(kProduct, "NameServer"), std::string("dc1\0", 4));
  // The wide read gives eight bytes for "dc1" and its terminator.
  EXPECT_EQ(Read(kProduct, "NameServer", nullptr, true), Utf16le(std::string("dc1\0", 4)));
  // A parent of the section's key exists; a prefix ending inside a component does not.
  EXPECT_TRUE(RegKeyExists("software\\vorlane tamix"));
  EXPECT_FALSE(RegKeyExists("software\\vorlane"));

  // UTF-8 with a BOM and a non-ASCII text: 8-bit reads give UTF-8.
  Write("\xEF\xBB\xBFREGEDIT4\n[HKLM\\" + std::string(kProduct) + "]\n\"N\"=\"caf\xC3\xA9\"\n");
  // EF BB BF marks UTF-8, and narrow reads keep the UTF-8 bytes as written.
  EXPECT_EQ(Read(kProduct, "N"), std::string("caf\xC3\xA9\0", 6));
  // The wide read gives the same text as UTF-16LE: four characters plus terminator in ten bytes.
  EXPECT_EQ(Read(kProduct, "N", nullptr, true), std::string("c\0a\0f\0\xE9\0\0\0", 10));
}

TEST_F(Registry, SizeRulesOfTheQuery) {
  Write("REGEDIT4\n[HKLM\\" + std::string(kProduct) + "]\n\"RPCPort\"=\"123456\"\n");
  char buf[10] = {};
  uint32_t size = 6;
  // "123456" needs 7 bytes with its terminator, so capacity 6 gives ERROR_MORE_DATA and sets size
  // to 7.
  EXPECT_EQ(RegQueryValue(kProduct, "RPCPort", buf, &size), ERROR_MORE_DATA);
  EXPECT_EQ(size, 7u);
  EXPECT_EQ(std::string(buf, 10), std::string(10, '\0'));  // nothing copied
  size = 0;
  // A null buffer asks only for the size and succeeds.
  EXPECT_EQ(RegQueryValue(kProduct, "RPCPort", nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(size, 7u);
  size = 7;
  // A capacity exactly equal to the need succeeds.
  EXPECT_EQ(RegQueryValue(kProduct, "RPCPort", buf, &size), ERROR_SUCCESS);
  EXPECT_STREQ(buf, "123456");
  EXPECT_EQ(RegQueryValue("SOFTWARE\\Nobody", "RPCPort", buf, &size), ERROR_FILE_NOT_FOUND);
}

TEST_F(Registry, MissingFileHoldsNothing) {
  ::setenv("VTKUSERS_SETTINGS", (tmp_.path() + "/absent.reg").c_str(), 1);
  // An absent file acts as an empty registry.
  EXPECT_EQ(Read(kProduct, "RPCPort"), "<error 2>");
  EXPECT_FALSE(RegKeyExists("SOFTWARE"));
  ::unsetenv("VTKUSERS_SETTINGS");
  EXPECT_EQ(SettingsFilePath(), "/etc/vtkusers/settings.reg");
}

TEST_F(Registry, BadLinesAreSkippedAndReportedOnce) {
  Write("REGEDIT4\n[HKLM\\" + std::string(kProduct) +
        "]\n\"A\"=\"1\"\nthis is not a value\n\"B\"=dword:xyz\n\"C\"=\"3\"\n[HKLM\\broken\n");
  EXPECT_EQ(Read(kProduct, "A"), std::string("1\0", 2));
  EXPECT_EQ(Read(kProduct, "C"), std::string("3\0", 2));
  EXPECT_EQ(Read(kProduct, "B"), "<error 2>");
  // Three reads would give nine warnings if each read reported anew; three means each bad line is
  // reported once in all.
  ASSERT_EQ(g_warnings.size(), 3u);  // three reads, each bad line reported once
  // A warning names the file and the line, counted from 1.
  EXPECT_NE(g_warnings[0].find(path_), std::string::npos) << g_warnings[0];
  EXPECT_NE(g_warnings[0].find("line 4"), std::string::npos) << g_warnings[0];
  EXPECT_NE(g_warnings[1].find("line 5"), std::string::npos) << g_warnings[1];
  EXPECT_NE(g_warnings[2].find("line 7"), std::string::npos) << g_warnings[2];

  // The file is read afresh: a change shows at the next read.
  Write("REGEDIT4\n[HKLM\\" + std::string(kProduct) + "]\n\"A\"=\"2\"\n");
  // The new content shows at once, since no earlier parse is kept.
  EXPECT_EQ(Read(kProduct, "A"), std::string("2\0", 2));
}

}  // namespace
}  // namespace vtk
