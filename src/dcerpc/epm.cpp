/*
 * Serves the endpoint mapper interface. MakeSpec builds an InterfaceSpec whose procedures 2 and 3
 * run Lookup and Map against a View fetched anew on every call; slots 0 and 1 hold empty
 * procedures. Map decodes the client's tower, finds a registered interface and answers with towers
 * for TCP and/or a named pipe. Lookup lists (interface, tower) entries filtered by inquiry type
 * and version option, and pages through them with a context handle that records where the next
 * page starts. EncodeTower and DecodeTower convert a Tower to and from its floor octets: a floor
 * count, then length-prefixed lhs/rhs pairs.
 */
#include "dcerpc/epm.h"

#include "dcerpc/pdu.h"

namespace dcerpc::epm {

const SyntaxId kEpmInterface{*Uuid::Parse("e1af8308-5d1f-11c9-91a4-08002b14a0fa"), 3, 0};

namespace {

constexpr uint32_t kRpcCEpAllElts = 0;
constexpr uint32_t kRpcCEpMatchByIf = 1;
constexpr uint32_t kRpcCEpMatchByObj = 2;
constexpr uint32_t kRpcCEpMatchByBoth = 3;
constexpr uint32_t kRpcCVersAll = 1;
constexpr uint32_t kRpcCVersCompatible = 2;
constexpr uint32_t kRpcCVersExact = 3;
constexpr uint32_t kRpcCVersMajorOnly = 4;
constexpr uint32_t kRpcCVersUpto = 5;
constexpr uint32_t kHandleMagic = 0x76746b45;  // marks our lookup handles

// Each floor is a 16-bit length and bytes for lhs, then the same for rhs; lengths above 65535
// would be truncated by the casts.
void Floor(pdu::Writer& w, std::span<const uint8_t> lhs, std::span<const uint8_t> rhs) {
  w.U16(uint16_t(lhs.size()));
  w.Bytes(lhs);
  w.U16(uint16_t(rhs.size()));
  w.Bytes(rhs);
}

// The lhs is protocol byte, UUID and major version, 19 bytes, which is the size DecodeTower
// demands; the minor version goes alone into the rhs, low byte first.
void UuidFloor(pdu::Writer& w, const SyntaxId& s) {
  std::vector<uint8_t> lhs;
  pdu::Writer l(&lhs);
  l.U8(kFloorUuid);
  l.WriteUuid(s.uuid);
  l.U16(s.major);
  uint8_t rhs[2] = {uint8_t(s.minor), uint8_t(s.minor >> 8)};
  Floor(w, lhs, rhs);
}

// A null handle (nil UUID) means Lookup starts from the first entry.
struct Handle {
  uint32_t attributes = 0;
  Uuid uuid;
  bool null() const { return uuid == Uuid{}; }
};

Handle ReadHandle(pdu::Reader& r) {
  Handle h;
  h.attributes = r.U32();
  h.uuid = r.ReadUuid();
  return h;
}

void WriteHandle(pdu::Writer& w, const Handle& h) {
  w.U32(h.attributes);
  w.WriteUuid(h.uuid);
}

// A unique pointer to a twr_t.
bool ReadTowerPointer(pdu::Reader& r, std::optional<std::vector<uint8_t>>* out) {
  uint32_t ref = r.U32();
  if (!r.ok()) return false;
  if (ref == 0) return true;
  uint32_t max_count = r.U32();
  uint32_t length = r.U32();
  if (!r.ok() || length != max_count) return false;
  auto b = r.Bytes(length);
  if (!r.ok()) return false;
  out->emplace(b.begin(), b.end());
  r.Align(4);
  return r.ok();
}

// `have` is the registered version, `want` the requested one. Example: have 2.1, want 2.0 gives
// true for Compatible and MajorOnly, false for Exact and Upto. Unknown options match nothing.
bool VersionMatches(const SyntaxId& have, const SyntaxId& want, uint32_t option) {
  switch (option) {
    case kRpcCVersAll: return true;
    case kRpcCVersCompatible: return have.major == want.major && have.minor >= want.minor;
    case kRpcCVersExact: return have.major == want.major && have.minor == want.minor;
    case kRpcCVersMajorOnly: return have.major == want.major;
    case kRpcCVersUpto:
      return have.major < want.major || (have.major == want.major && have.minor <= want.minor);
    default: return false;
  }
}

// A negative protocol accepts both transports. Yields at most two towers, TCP first; a zero port
// or an empty pipe name leaves that one out.
std::vector<std::vector<uint8_t>> TowersFor(const View& v, const SyntaxId& iface, int protocol) {
  std::vector<std::vector<uint8_t>> towers;
  Tower t;
  t.iface = iface;
  t.transfer = pdu::kNdr20;
  if (v.tcp_port && (protocol < 0 || protocol == kFloorTcp)) {
    t.protocol = kFloorTcp;
    t.port = v.tcp_port;
    t.ipv4 = v.ipv4;
    towers.push_back(EncodeTower(t));
  }
  if (!v.pipe.empty() && (protocol < 0 || protocol == kFloorNamedPipe)) {
    t.protocol = kFloorNamedPipe;
    t.pipe = v.pipe;
    t.host = v.host;
    towers.push_back(EncodeTower(t));
  }
  return towers;
}

// [out] twr_p_t array as a conformant varying array of unique pointers.
void WriteTowerArray(pdu::Writer& w, uint32_t max_count, const std::vector<std::vector<uint8_t>>& towers) {
  w.U32(max_count);
  w.U32(0);
  w.U32(uint32_t(towers.size()));
  for (size_t i = 0; i < towers.size(); ++i) w.U32(uint32_t(3 + i));
  for (const auto& t : towers) {
    w.U32(uint32_t(t.size()));
    w.U32(uint32_t(t.size()));
    w.Bytes(t);
    w.Align(4);
  }
}

// The object UUID and the handle are read only to advance the reader. A null or undecodable tower
// gives an empty list, reported through the trailing status while the call itself returns
// RPC_S_OK.
uint32_t Map(const View& v, const StubRequest& req, std::vector<uint8_t>& out) {
  pdu::Reader r(req.data, req.little_endian);
  uint32_t obj = r.U32();
  if (obj) r.ReadUuid();
  std::optional<std::vector<uint8_t>> tower;
  if (!ReadTowerPointer(r, &tower)) return RPC_X_BAD_STUB_DATA;
  r.Align(4);
  Handle handle = ReadHandle(r);
  uint32_t max_towers = r.U32();
  if (!r.ok()) return RPC_X_BAD_STUB_DATA;
  (void)handle;

  std::vector<std::vector<uint8_t>> towers;
  std::optional<Tower> want = tower ? DecodeTower(*tower) : std::nullopt;
  if (want) {
    for (const auto& id : v.interfaces) {
      // The first interface in View order with the same UUID and major version and a minor not
      // below the requested one wins.
      if (id.uuid == want->iface.uuid && id.major == want->iface.major && id.minor >= want->iface.minor) {
        towers = TowersFor(v, id, want->protocol);
        break;
      }
    }
  }
  // A max_towers of 0 returns no towers and the not-registered status.
  if (towers.size() > max_towers) towers.resize(max_towers);
  pdu::Writer w(&out);
  WriteHandle(w, Handle{});
  w.U32(uint32_t(towers.size()));
  WriteTowerArray(w, max_towers, towers);
  w.U32(towers.empty() ? kEptNotRegistered : 0);
  return RPC_S_OK;
}

uint32_t Lookup(const View& v, const StubRequest& req, std::vector<uint8_t>& out) {
  pdu::Reader r(req.data, req.little_endian);
  uint32_t inquiry = r.U32();
  uint32_t obj = r.U32();
  if (obj) r.ReadUuid();
  uint32_t ifp = r.U32();
  SyntaxId want;
  if (ifp) {
    want.uuid = r.ReadUuid();
    want.major = r.U16();
    want.minor = r.U16();
  }
  uint32_t vers_option = r.U32();
  Handle handle = ReadHandle(r);
  uint32_t max_ents = r.U32();
  if (!r.ok()) return RPC_X_BAD_STUB_DATA;

  // Every (interface, tower) pair is one entry; the handle remembers where
  // the previous call stopped.
  struct Entry {
    std::vector<uint8_t> tower;
  };
  std::vector<Entry> all;
  // MatchByIf and MatchByBoth need a non-null interface pointer; AllElts ignores the interface and
  // the version option.
  if (inquiry == kRpcCEpAllElts || inquiry == kRpcCEpMatchByIf || inquiry == kRpcCEpMatchByBoth) {
    for (const auto& id : v.interfaces) {
      if (inquiry != kRpcCEpAllElts &&
          (!ifp || !(id.uuid == want.uuid) || !VersionMatches(id, want, vers_option)))
        continue;
      for (auto& t : TowersFor(v, id, -1)) all.push_back({std::move(t)});
    }
  } else if (inquiry != kRpcCEpMatchByObj) {
    return RPC_X_BAD_STUB_DATA;
  }
  // Our entries carry the nil object UUID: a lookup by a non-nil object finds
  // nothing.
  if ((inquiry == kRpcCEpMatchByObj || inquiry == kRpcCEpMatchByBoth) && obj) all.clear();

  // The handle's time_mid holds the index of the next entry. Example: 5 entries, max_ents 2: start
  // 0, n 2, next index 2; then start 2, n 2, next 4; then start 4, n 1, and 5 reaches the end, so
  // a null handle is returned.
  size_t start = 0;
  if (!handle.null()) {
    if (handle.uuid.time_low != kHandleMagic) return RPC_X_BAD_STUB_DATA;
    start = handle.uuid.time_mid;
  }
  // A start at or past the end yields n = 0 and the not-registered status.
  size_t n = start < all.size() ? std::min<size_t>(all.size() - start, max_ents) : 0;
  Handle next;
  if (start + n < all.size()) {
    next.uuid.time_low = kHandleMagic;
    next.uuid.time_mid = uint16_t(start + n);
  }

  pdu::Writer w(&out);
  WriteHandle(w, next);
  w.U32(uint32_t(n));
  w.U32(max_ents);
  w.U32(0);
  w.U32(uint32_t(n));
  // Each entry carries the nil object UUID, a tower referent and an empty annotation string; the
  // tower octets follow after the whole entry array.
  for (size_t i = 0; i < n; ++i) {
    w.WriteUuid(Uuid{});
    w.U32(uint32_t(1 + i));  // tower referent
    w.U32(0);                // annotation: offset
    w.U32(1);                // actual count: the terminating zero
    w.U8(0);
    w.Align(4);
  }
  for (size_t i = 0; i < n; ++i) {
    const auto& t = all[start + i].tower;
    w.U32(uint32_t(t.size()));
    w.U32(uint32_t(t.size()));
    w.Bytes(t);
    w.Align(4);
  }
  w.U32(n ? 0 : kEptNotRegistered);
  return RPC_S_OK;
}

}  // namespace

// Always writes five floors. Port and IPv4 address are big-endian, unlike the minor version in the
// UUID floors. Any protocol other than TCP is encoded as named pipe plus host, each with a
// terminating zero byte.
std::vector<uint8_t> EncodeTower(const Tower& t) {
  std::vector<uint8_t> out;
  pdu::Writer w(&out);
  w.U16(5);
  UuidFloor(w, t.iface);
  UuidFloor(w, t.transfer);
  uint8_t co = kFloorRpcCo, zero2[2] = {0, 0};
  Floor(w, {&co, 1}, zero2);
  if (t.protocol == kFloorTcp) {
    uint8_t tcp = kFloorTcp, ip = kFloorIp;
    uint8_t port[2] = {uint8_t(t.port >> 8), uint8_t(t.port)};
    uint8_t addr[4] = {uint8_t(t.ipv4 >> 24), uint8_t(t.ipv4 >> 16), uint8_t(t.ipv4 >> 8), uint8_t(t.ipv4)};
    Floor(w, {&tcp, 1}, port);
    Floor(w, {&ip, 1}, addr);
  } else {
    uint8_t np = kFloorNamedPipe, nb = kFloorNetbios;
    std::vector<uint8_t> pipe(t.pipe.begin(), t.pipe.end()), host(t.host.begin(), t.host.end());
    pipe.push_back(0);
    host.push_back(0);
    Floor(w, {&np, 1}, pipe);
    Floor(w, {&nb, 1}, host);
  }
  return out;
}

// Rejects fewer than four floors and reads no more than five, ignoring the rest. With exactly
// four, ipv4 and host stay unset. The last rhs byte of a pipe or host floor is dropped as the
// terminator.
std::optional<Tower> DecodeTower(std::span<const uint8_t> octets) {
  pdu::Reader r(octets, true);
  uint16_t floors = r.U16();
  if (!r.ok() || floors < 4) return std::nullopt;
  Tower t;
  for (unsigned i = 0; i < floors && i < 5; ++i) {
    uint16_t lhs_len = r.U16();
    auto lhs = r.Bytes(lhs_len);
    uint16_t rhs_len = r.U16();
    auto rhs = r.Bytes(rhs_len);
    if (!r.ok() || lhs.empty()) return std::nullopt;
    if (i < 2) {
      if (lhs[0] != kFloorUuid || lhs.size() != 19 || rhs.size() != 2) return std::nullopt;
      pdu::Reader f(lhs, true, 1);
      SyntaxId s;
      s.uuid = f.ReadUuid();
      s.major = f.U16();
      s.minor = uint16_t(rhs[0] | rhs[1] << 8);
      (i == 0 ? t.iface : t.transfer) = s;
    } else if (i == 2) {
      if (lhs[0] != kFloorRpcCo) return std::nullopt;
    } else if (i == 3) {
      t.protocol = lhs[0];
      if (t.protocol == kFloorTcp && rhs.size() == 2) t.port = uint16_t(rhs[0] << 8 | rhs[1]);
      if (t.protocol == kFloorNamedPipe && !rhs.empty()) t.pipe.assign(rhs.begin(), rhs.end() - 1);
    } else if (i == 4) {
      if (lhs[0] == kFloorIp && rhs.size() == 4)
        t.ipv4 = uint32_t(rhs[0]) << 24 | uint32_t(rhs[1]) << 16 | uint32_t(rhs[2]) << 8 | rhs[3];
      if (lhs[0] == kFloorNetbios && !rhs.empty()) t.host.assign(rhs.begin(), rhs.end() - 1);
    }
  }
  return t;
}

// spec.max_request_bytes caps a request at 64 KiB.
InterfaceSpec MakeSpec(std::function<View()> view) {
  InterfaceSpec spec;
  spec.id = kEpmInterface;
  spec.name = "epmapper";
  spec.max_request_bytes = 64 * 1024;
  Procedure none;  // ept_insert, ept_delete: not offered to the network
  spec.procedures = {none, none,
                     [view](const CallInfo&, const StubRequest& req, std::vector<uint8_t>& out) {
                       return Lookup(view(), req, out);
                     },
                     [view](const CallInfo&, const StubRequest& req, std::vector<uint8_t>& out) {
                       return Map(view(), req, out);
                     }};
  return spec;
}

}  // namespace dcerpc::epm
