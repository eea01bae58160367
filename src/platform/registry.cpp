// The settings store: a Windows ".reg" text file read afresh at each query.
#include "platform/registry.h"

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <tuple>
#include <vector>

#include "platform/win.h"

namespace vtk {
namespace {

constexpr const char* kDefaultSettingsPath = "/etc/vtkusers/settings.reg";

// Written by SetRegistryWarningSink with release order and read in Warn with acquire order, so a
// sink can be installed from any thread while queries run.
std::atomic<RegistryWarningSink> g_sink{nullptr};
std::mutex g_reported_lock;
// Holds every (file, line number, line text) already reported. Each query parses the file again,
// so without this set a bad line would be reported at every query. It only grows for the life of
// the process.
std::set<std::tuple<std::string, unsigned, std::string>> g_reported;

void Warn(const std::string& file, unsigned line_no, const std::string& line,
          const std::string& why) {
  {
    std::lock_guard<std::mutex> lock(g_reported_lock);
    // emplace fails for a triple already present, so a repeat returns before any text is built.
    // The lock is dropped before the sink runs, so a slow sink does not hold up other parsers.
    if (!g_reported.emplace(file, line_no, line).second) return;
  }
  std::string text = "Settings file \"" + file + "\", line " + std::to_string(line_no) +
                     ": " + why + "; the line is skipped.";
  RegistryWarningSink sink = g_sink.load(std::memory_order_acquire);
  if (sink)
    sink(text);
  else
    std::fprintf(stderr, "%s\n", text.c_str());
}

// --- text conversions ---------------------------------------------------------

void AppendUtf8(std::string& out, uint32_t cp) {
  // Encodes one code point in 1 to 4 bytes chosen by its range; e.g. U+00E9 is below 0x800 and
  // gives C3 A9. Its only caller passes no surrogate and nothing above U+10FFFF.
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// UTF-16LE bytes to UTF-8; an unpaired surrogate becomes U+FFFD, an odd
// last byte is dropped.
std::string Utf16ToUtf8(const std::string& in) {
  std::string out;
  // The number of whole 16-bit units; with an odd size the last byte is never read.
  size_t n = in.size() / 2;
  auto unit = [&](size_t i) {
    return static_cast<uint32_t>(static_cast<unsigned char>(in[2 * i])) |
           (static_cast<uint32_t>(static_cast<unsigned char>(in[2 * i + 1])) << 8);
  };
  for (size_t i = 0; i < n; ++i) {
    uint32_t u = unit(i);
    // A high surrogate followed by a low one combines, and both units are consumed: D83D DE00
    // gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < n && unit(i + 1) >= 0xDC00 && unit(i + 1) <= 0xDFFF) {
      u = 0x10000 + ((u - 0xD800) << 10) + (unit(i + 1) - 0xDC00);
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      u = 0xFFFD;
    }
    AppendUtf8(out, u);
  }
  return out;
}

// UTF-8 to UTF-16LE bytes; a byte that does not start a valid sequence is
// taken as Latin-1.
std::string Utf8ToUtf16(const std::string& in) {
  std::string out;
  auto put = [&](uint32_t u) {
    out += static_cast<char>(u & 0xFF);
    out += static_cast<char>(u >> 8);
  };
  size_t i = 0;
  while (i < in.size()) {
    unsigned char c = static_cast<unsigned char>(in[i]);
    uint32_t cp = c;
    size_t len = 1;
    // Only 0xC2..0xF4 can lead a valid sequence. 0xC0 and 0xC1 would give only overlong forms, and
    // 0xF5 up would pass U+10FFFF, so these and stray continuation bytes fall through as Latin-1
    // with len 1.
    if (c >= 0xC2 && c <= 0xF4) {
      size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
      if (i + need <= in.size()) {
        // Keeps the payload bits of the lead byte: mask 0x1F for 2 bytes, 0x0F for 3 and 0x07 for
        // 4; e.g. C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
        uint32_t v = c & (0xFF >> (need + 1));
        bool ok = true;
        for (size_t k = 1; k < need && ok; ++k) {
          unsigned char d = static_cast<unsigned char>(in[i + k]);
          ok = (d & 0xC0) == 0x80;
          v = (v << 6) | (d & 0x3F);
        }
        // Rejects overlong forms and values above U+10FFFF. On a bad or truncated sequence only
        // the lead byte is consumed and the next bytes are examined afresh, so C3 41 gives U+00C3
        // and then 'A'.
        bool minimal = (need == 2 && v >= 0x80) || (need == 3 && v >= 0x800) ||
                       (need == 4 && v >= 0x10000 && v <= 0x10FFFF);
        if (ok && minimal && !(v >= 0xD800 && v <= 0xDFFF)) {
          cp = v;
          len = need;
        }
      }
    }
    // A code point above U+FFFF becomes a surrogate pair: U+1F600 minus 0x10000 is 0xF600, which
    // gives D83D and then DE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      put(0xD800 + (cp >> 10));
      put(0xDC00 + (cp & 0x3FF));
    } else {
      put(cp);
    }
    i += len;
  }
  return out;
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string Trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
  // Only spaces and tabs are trimmed; a '\r' is removed earlier, when the lines are split.
  return s.substr(b, e - b);
}

bool IsStringType(uint32_t type) {
  // Values of these types are kept as UTF-16LE in Value::data and are converted to UTF-8 only by
  // the narrow query.
  return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ;
}

// --- the parsed file ------------------------------------------------------------

struct Value {
  uint32_t type = REG_NONE;
  std::string data;  // string types: UTF-16LE as stored; others: raw bytes
};

struct Hive {
  // Holds every key named by a key line, plus all of its ancestors. RegKeyExists looks here, while
  // values holds only keys that received at least one value line.
  std::set<std::string> keys;                                    // lower-case paths
  std::map<std::string, std::map<std::string, Value>> values;   // key -> lower name -> value
};

// "HKEY_LOCAL_MACHINE\A\B" or "HKLM\A\B" -> "a\b"; nullopt for other hives.
std::optional<std::string> LocalMachinePath(const std::string& full) {
  std::string lower = Lower(full);
  for (const char* root : {"hkey_local_machine", "hklm"}) {
    size_t n = std::strlen(root);
    // The root must be followed by the end or a backslash, so "HKLMX\A" is not taken; "HKLM" alone
    // gives the empty path.
    if (lower.compare(0, n, root) == 0 && (lower.size() == n || lower[n] == '\\')) {
      std::string rest = lower.size() == n ? std::string() : lower.substr(n + 1);
      while (!rest.empty() && rest.back() == '\\') rest.pop_back();
      return rest;
    }
  }
  return std::nullopt;
}

std::string NormaliseKey(const std::string& key) {
  // Lets callers pass "\SOFTWARE\X\" or any mix of case; it matches the stored "software\x".
  std::string k = Lower(key);
  while (!k.empty() && k.back() == '\\') k.pop_back();
  while (!k.empty() && k.front() == '\\') k.erase(0, 1);
  return k;
}

// Reads a quoted text at s[pos] == '"'; pos ends after the closing quote.
// Only \\ and \" are escapes; any other backslash stands for itself.
bool ReadQuoted(const std::string& s, size_t& pos, std::string& out) {
  if (pos >= s.size() || s[pos] != '"') return false;
  ++pos;
  out.clear();
  while (pos < s.size()) {
    char c = s[pos];
    if (c == '"') {
      ++pos;
      return true;
    }
    // "a\b" reads as a\b, "a\\b" also reads as a\b, and \" gives a quote. A backslash just before
    // the last quote escapes it, which leaves such a text unclosed.
    if (c == '\\' && pos + 1 < s.size() && (s[pos + 1] == '\\' || s[pos + 1] == '"')) {
      out += s[pos + 1];
      pos += 2;
      continue;
    }
    out += c;
    ++pos;
  }
  return false;
}

bool ParseHexBytes(const std::string& text, std::string& out) {
  out.clear();
  std::string t = Trim(text);
  // "hex:" with nothing after it gives zero bytes.
  if (t.empty()) return true;
  size_t pos = 0;
  while (true) {
    while (pos < t.size() && (t[pos] == ' ' || t[pos] == '\t')) ++pos;
    size_t start = pos;
    while (pos < t.size() && std::isxdigit(static_cast<unsigned char>(t[pos]))) ++pos;
    size_t len = pos - start;
    // Each byte must be one or two hex digits, so "123", or the empty item in "01,,02", fails the
    // whole list.
    if (len == 0 || len > 2) return false;
    out += static_cast<char>(std::strtoul(t.substr(start, len).c_str(), nullptr, 16));
    while (pos < t.size() && (t[pos] == ' ' || t[pos] == '\t')) ++pos;
    if (pos == t.size()) return true;
    // e.g. "01, ff" gives the bytes 01 FF; any separator other than a comma fails.
    if (t[pos] != ',') return false;
    ++pos;
    // regedit ends a continued list with a comma before the line break.
    size_t rest = pos;
    while (rest < t.size() && (t[rest] == ' ' || t[rest] == '\t')) ++rest;
    // A trailing comma, with only blanks after it, ends the list, so "01,ff," also gives 01 FF.
    if (rest == t.size()) return true;
  }
}

// Parses the data after '='. Returns false when it cannot be read.
bool ParseData(const std::string& raw, bool regedit4, Value& v, bool& remove) {
  std::string d = Trim(raw);
  remove = false;
  // A "-" removes the value instead of setting it; v is left untouched.
  if (d == "-") {
    remove = true;
    return true;
  }
  if (!d.empty() && d[0] == '"') {
    size_t pos = 0;
    std::string text;
    if (!ReadQuoted(d, pos, text)) return false;
    // Anything but blanks after the closing quote fails, so a quoted text can carry no trailing
    // comment, and a ';' inside the quotes is kept.
    if (!Trim(d.substr(pos)).empty()) return false;
    v.type = REG_SZ;
    // Stored with a 2-byte zero terminator, so "ab" becomes 61 00 62 00 00 00.
    v.data = Utf8ToUtf16(text) + std::string(2, '\0');
    return true;
  }
  // Data of the other forms may carry a comment after it.
  auto semi = d.find(';');
  // The data is cut at its first ';'.
  if (semi != std::string::npos) d = Trim(d.substr(0, semi));
  std::string lower = Lower(d);
  if (lower.compare(0, 6, "dword:") == 0) {
    std::string digits = Trim(d.substr(6));
    // More than 8 digits would not fit in 32 bits.
    if (digits.empty() || digits.size() > 8) return false;
    for (char c : digits)
      if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    uint32_t n = static_cast<uint32_t>(std::strtoul(digits.c_str(), nullptr, 16));
    v.type = REG_DWORD;
    v.data.assign(4, '\0');
    // Stored little-endian: "dword:00000102" gives 02 01 00 00.
    for (int i = 0; i < 4; ++i) v.data[i] = static_cast<char>((n >> (8 * i)) & 0xFF);
    return true;
  }
  if (lower.compare(0, 3, "hex") == 0) {
    size_t pos = 3;
    uint32_t type = REG_BINARY;
    if (pos < lower.size() && lower[pos] == '(') {
      size_t close = lower.find(')', pos);
      // "hex()" and a type of more than 8 digits both fail; "hex(7):" gives type 7, REG_MULTI_SZ.
      if (close == std::string::npos || close == pos + 1 || close - pos - 1 > 8) return false;
      std::string num = lower.substr(pos + 1, close - pos - 1);
      for (char c : num)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
      type = static_cast<uint32_t>(std::strtoul(num.c_str(), nullptr, 16));
      pos = close + 1;
    }
    if (pos >= lower.size() || lower[pos] != ':') return false;
    std::string bytes;
    if (!ParseHexBytes(d.substr(pos + 1), bytes)) return false;
    v.type = type;
    // REGEDIT4 writes the texts of hex(2) and hex(7) as 8-bit bytes.
    v.data = IsStringType(type) && regedit4 ? Utf8ToUtf16(bytes) : bytes;
    return true;
  }
  return false;
}

// The file's text as UTF-8, from UTF-8 (with or without BOM) or UTF-16LE with BOM.
std::optional<std::string> ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A missing or unreadable file gives nullopt, which Parse turns into an empty hive, so every
  // query then finds nothing.
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // FF FE is the UTF-16LE byte order mark; it is dropped and the rest is converted.
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
      static_cast<unsigned char>(bytes[1]) == 0xFE)
    return Utf16ToUtf8(bytes.substr(2));
  // The UTF-8 mark is dropped; any other bytes are returned unchanged, without being checked as
  // UTF-8.
  if (bytes.size() >= 3 && bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) return bytes.substr(3);
  return bytes;
}

Hive Parse(const std::string& path) {
  Hive hive;
  auto text = ReadText(path);
  if (!text) return hive;

  std::vector<std::string> lines;
  {
    std::string cur;
    for (char c : *text) {
      if (c == '\n') {
        // CRLF endings lose their '\r'. A last line without a final newline is still kept below.
        if (!cur.empty() && cur.back() == '\r') cur.pop_back();
        lines.push_back(cur);
        cur.clear();
      } else {
        cur += c;
      }
    }
    if (!cur.empty()) lines.push_back(cur);
  }

  bool header_seen = false;
  bool regedit4 = false;
  std::optional<std::string> key;  // current key below HKLM; nullopt: outside it
  bool in_other_hive = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    // The count starts at one. For a continued value, the first physical line's number and text
    // are the ones reported.
    unsigned line_no = static_cast<unsigned>(i + 1);
    std::string line = Trim(lines[i]);
    if (line.empty() || line[0] == ';') continue;
    // The header check applies to the first line that is neither blank nor a comment.
    if (!header_seen) {
      header_seen = true;
      if (line == "REGEDIT4") {
        regedit4 = true;
        continue;
      }
      if (line == "Windows Registry Editor Version 5.00") continue;
      Warn(path, line_no, line, "the file does not begin with \"REGEDIT4\" or "
                                "\"Windows Registry Editor Version 5.00\"");
      // The rest of the file is read all the same.
    }
    if (line[0] == '[') {
      // "[]" is rejected too. Value lines after a rejected key line are then warned about as
      // outside any key, until the next good key line.
      if (line.back() != ']' || line.size() < 3) {
        Warn(path, line_no, line, "a key line without its closing \"]\"");
        key.reset();
        in_other_hive = false;
        continue;
      }
      std::string inner = line.substr(1, line.size() - 2);
      // "[-HKLM\A]" deletes key a and everything below it.
      bool remove = !inner.empty() && inner[0] == '-';
      if (remove) inner.erase(0, 1);
      auto p = LocalMachinePath(Trim(inner));
      if (!p) {
        key.reset();
        in_other_hive = true;  // another hive: its values are not ours
        continue;
      }
      in_other_hive = false;
      if (remove) {
        // The trailing backslash in the prefix makes this remove "a" and "a\b" but not a sibling
        // "ab".
        std::string prefix = *p + "\\";
        for (auto it = hive.keys.begin(); it != hive.keys.end();)
          it = (*it == *p || it->compare(0, prefix.size(), prefix) == 0) ? hive.keys.erase(it) : std::next(it);
        for (auto it = hive.values.begin(); it != hive.values.end();)
          it = (it->first == *p || it->first.compare(0, prefix.size(), prefix) == 0)
                   ? hive.values.erase(it)
                   : std::next(it);
        // Value lines after a deletion are reported as outside any key.
        key.reset();
        continue;
      }
      key = *p;
      // A key implies every key above it.
      std::string k = *p;
      // e.g. "a\b\c" inserts "a\b\c", then "a\b", then "a".
      while (true) {
        hive.keys.insert(k);
        auto slash = k.rfind('\\');
        if (slash == std::string::npos) break;
        k.resize(slash);
      }
      continue;
    }

    // A value line, possibly continued over the next lines by a final "\".
    std::string logical = line;
    while (!logical.empty() && logical.back() == '\\' && i + 1 < lines.size()) {
      // A quoted text never ends the line with a lone backslash, so only the
      // hex forms are continued.
      auto eq = logical.find('=');
      if (eq == std::string::npos) break;
      std::string data = Lower(Trim(logical.substr(eq + 1)));
      if (data.compare(0, 3, "hex") != 0) break;
      logical.pop_back();
      // The backslash is dropped and the next line is trimmed, so "hex:01,\" followed by "  02"
      // becomes "hex:01,02".
      logical += Trim(lines[++i]);
    }

    std::string name;
    size_t pos = 0;
    // "@" names the default value, which is kept under the empty name.
    if (logical[0] == '@') {
      pos = 1;
    } else if (!ReadQuoted(logical, pos, name)) {
      Warn(path, line_no, line, "not a key, a value or a comment");
      continue;
    }
    while (pos < logical.size() && (logical[pos] == ' ' || logical[pos] == '\t')) ++pos;
    if (pos >= logical.size() || logical[pos] != '=') {
      Warn(path, line_no, line, "a value name without \"=\"");
      continue;
    }
    Value v;
    bool remove = false;
    // The data is parsed, and warned about, before in_other_hive is checked, so unreadable data
    // under another hive is still reported.
    if (!ParseData(logical.substr(pos + 1), regedit4, v, remove)) {
      Warn(path, line_no, line, "value data that cannot be read");
      continue;
    }
    if (in_other_hive) continue;
    if (!key) {
      Warn(path, line_no, line, "a value outside any key");
      continue;
    }
    // Creates the key's value map on its first value. A later line with the same lower-case name
    // replaces the earlier one.
    auto& vals = hive.values[*key];
    if (remove)
      vals.erase(Lower(name));
    else
      vals[Lower(name)] = std::move(v);
  }
  return hive;
}

uint32_t Query(const std::string& key, const std::string& value, void* buf, uint32_t* size,
               uint32_t* type, bool wide) {
  // A buffer given without its size cannot be bounds-checked.
  if (buf && !size) return ERROR_INVALID_PARAMETER;
  // The whole file is parsed on each call, so edits take effect at the next query.
  Hive hive = Parse(SettingsFilePath());
  auto k = hive.values.find(NormaliseKey(key));
  if (k == hive.values.end()) return ERROR_FILE_NOT_FOUND;
  auto v = k->second.find(Lower(value));
  if (v == k->second.end()) return ERROR_FILE_NOT_FOUND;
  std::string data = v->second.data;
  // Narrow texts go back to UTF-8 with their terminator: "ab", stored as six bytes, reads as the
  // three bytes 61 62 00.
  if (!wide && IsStringType(v->second.type)) data = Utf16ToUtf8(data);
  if (type) *type = v->second.type;
  // Without size only the type is returned.
  if (!size) return ERROR_SUCCESS;
  uint32_t room = *size;
  *size = static_cast<uint32_t>(data.size());
  if (!buf) return ERROR_SUCCESS;
  if (data.size() > room) return ERROR_MORE_DATA;
  if (!data.empty()) std::memcpy(buf, data.data(), data.size());
  return ERROR_SUCCESS;
}

}  // namespace

std::string SettingsFilePath() {
  const char* p = std::getenv("VTKUSERS_SETTINGS");
  // An empty variable counts as unset.
  return p && *p ? std::string(p) : std::string(kDefaultSettingsPath);
}

void SetRegistryWarningSink(RegistryWarningSink sink) {
  g_sink.store(sink, std::memory_order_release);
}

bool RegKeyExists(const std::string& key) {
  Hive hive = Parse(SettingsFilePath());
  // True for any key named or implied by a key line, even one without values.
  return hive.keys.count(NormaliseKey(key)) != 0;
}

uint32_t RegQueryValue(const std::string& key, const std::string& value, void* buf,
                       uint32_t* size, uint32_t* type) {
  return Query(key, value, buf, size, type, false);
}

uint32_t RegQueryValueW(const std::string& key, const std::string& value, void* buf,
                        uint32_t* size, uint32_t* type) {
  return Query(key, value, buf, size, type, true);
}

}  // namespace vtk
