// The library's NetBIOS and adapter sources against the system's own calls on
// the same machine, made here with this target's SDK structures: the blocks
// the library builds and the records it parses must be the system's, and the
// block a caller hands to plat::Netbios must not be overrun.
#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>
#include <nb30.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "machine_id/hardware_adapters.h"
#include "machine_id/mac_address.h"
#include "platform/adapters.h"
#include "platform/netbios.h"

namespace {

namespace plat = PopMgr::plat;

// `size` zero bytes between two runs of canary bytes.
class Guarded {
 public:
  explicit Guarded(size_t size) : m_bytes(size + 2 * kCanary, kFill), m_size(size) {
    std::fill_n(data(), size, uint8_t{0});
  }
  uint8_t* data() { return m_bytes.data() + kCanary; }
  // "" while both canaries are whole, else how many of their bytes changed.
  std::string Damage() const {
    auto changed = [this](size_t from, size_t to) {
      return std::count_if(m_bytes.begin() + from, m_bytes.begin() + to,
                           [](uint8_t b) { return b != kFill; });
    };
    const long before = changed(0, kCanary);
    const long after = changed(kCanary + m_size, m_bytes.size());
    if (!before && !after) return "";
    return std::to_string(before) + " bytes changed before the block, " + std::to_string(after) +
           " within " + std::to_string(kCanary) + " bytes after it";
  }

 private:
  static constexpr size_t kCanary = 64;
  static constexpr uint8_t kFill = 0xA5;
  std::vector<uint8_t> m_bytes;
  size_t m_size;
};

using NetbiosFn = UCHAR(APIENTRY*)(PNCB);

NetbiosFn SystemNetbios() {
  HMODULE netapi = LoadLibraryW(L"netapi32.dll");
  return netapi ? reinterpret_cast<NetbiosFn>(
                      reinterpret_cast<void*>(GetProcAddress(netapi, "Netbios")))
                : nullptr;
}

// The first adapter number NCBENUM lists (the system's call).
UCHAR FirstLana() {
  NCB ncb{};
  LANA_ENUM lanas{};
  ncb.ncb_command = NCBENUM;
  ncb.ncb_buffer = reinterpret_cast<PUCHAR>(&lanas);
  ncb.ncb_length = sizeof(lanas);
  return SystemNetbios()(&ncb) == NRC_GOODRET && lanas.length > 0 ? lanas.lana[0] : 0;
}

struct NetbiosCase {
  const char* name;
  UCHAR command;
  bool star;      // callname "*"
  size_t answer;  // bytes of the answer buffer, 0 for none
};

void PrintTo(const NetbiosCase& c, std::ostream* os) { *os << c.name; }

class NetbiosLayout : public testing::TestWithParam<NetbiosCase> {};

// One request through plat::Netbios with the library's block and through the
// system with an NCB: the same answer, and nothing written beside the block.
TEST_P(NetbiosLayout, TheLibraryBlockIsTheSystemNcb) {
  ASSERT_NE(SystemNetbios(), nullptr);
  const NetbiosCase& c = GetParam();
  const UCHAR lana = FirstLana();

  Guarded block(plat::kNcbSize);
  uint8_t* ncb = block.data();
  ncb[plat::kNcbCommand] = c.command;
  ncb[plat::kNcbLanaNum] = lana;
  if (c.star) ncb[plat::kNcbCallname] = '*';
  std::vector<uint8_t> ours(c.answer);
  const uint8_t ret =
      plat::Netbios(ncb, c.answer ? ours.data() : nullptr, static_cast<uint16_t>(c.answer));
  EXPECT_EQ(block.Damage(), "") << "plat::Netbios wrote beside the " << plat::kNcbSize
                                << "-byte block";

  NCB sys{};
  sys.ncb_command = c.command;
  sys.ncb_lana_num = lana;
  if (c.star) sys.ncb_callname[0] = '*';
  std::vector<uint8_t> theirs(c.answer);
  sys.ncb_buffer = c.answer ? theirs.data() : nullptr;
  sys.ncb_length = static_cast<WORD>(c.answer);
  const UCHAR sys_ret = SystemNetbios()(&sys);

  EXPECT_EQ(ret, sys_ret);
  EXPECT_EQ(ncb[plat::kNcbRetcode], sys.ncb_retcode);
  EXPECT_EQ(ncb[plat::kNcbLanaNum], sys.ncb_lana_num);
  EXPECT_EQ(ncb[plat::kNcbCmdCplt], sys.ncb_cmd_cplt);
  // The answered block comes back with its buffer and length cleared.
  EXPECT_EQ(plat::LoadPointer(ncb + plat::kNcbBuffer), 0u);
  EXPECT_EQ(PopMgr::LoadLe16(ncb + plat::kNcbLength), 0u);
  if (c.command == NCBENUM) {
    const auto* a = reinterpret_cast<const LANA_ENUM*>(ours.data());
    const auto* b = reinterpret_cast<const LANA_ENUM*>(theirs.data());
    ASSERT_EQ(a->length, b->length);
    EXPECT_TRUE(std::equal(a->lana, a->lana + a->length, b->lana));
  } else if (c.command == NCBASTAT && sys_ret == NRC_GOODRET) {
    const auto* b = reinterpret_cast<const ADAPTER_STATUS*>(theirs.data());
    EXPECT_EQ(PopMgr::FormatMac(ours.data() + plat::kAdapterStatusAddress),
              PopMgr::FormatMac(b->adapter_address));
  }
}

INSTANTIATE_TEST_SUITE_P(Commands, NetbiosLayout,
                         testing::Values(NetbiosCase{"Enum", NCBENUM, false, sizeof(LANA_ENUM)},
                                         NetbiosCase{"Reset", NCBRESET, false, 0},
                                         NetbiosCase{"AdapterStatus", NCBASTAT, true, 600}),
                         [](const testing::TestParamInfo<NetbiosCase>& info) {
                           return std::string(info.param.name);
                         });

// Version 1's NetBIOS MAC is the address the system's NCBASTAT reports for
// the first adapter number.
TEST(NetbiosMac, IsTheSystemsAdapterAddress) {
  ASSERT_NE(SystemNetbios(), nullptr);
  NCB ncb{};
  ncb.ncb_command = NCBRESET;
  ncb.ncb_lana_num = FirstLana();
  SystemNetbios()(&ncb);
  ncb = NCB{};
  ADAPTER_STATUS status[10] = {};
  ncb.ncb_command = NCBASTAT;
  ncb.ncb_lana_num = FirstLana();
  ncb.ncb_callname[0] = '*';
  ncb.ncb_buffer = reinterpret_cast<PUCHAR>(status);
  ncb.ncb_length = sizeof(status);
  const bool system_ok = SystemNetbios()(&ncb) == NRC_GOODRET;

  char mac[32] = {};
  ASSERT_EQ(ReadNetBiosMac(mac, sizeof(mac)), system_ok);
  if (system_ok) {
    EXPECT_EQ(std::string(mac), PopMgr::FormatMac(status[0].adapter_address));
  }
}

// The system's own walk of its IP_ADAPTER_INFO records.
std::vector<PopMgr::AdapterRecord> SystemAdapters(DWORD* rc) {
  std::vector<PopMgr::AdapterRecord> records;
  ULONG size = 0;
  *rc = ::GetAdaptersInfo(nullptr, &size);
  if (*rc != ERROR_BUFFER_OVERFLOW) return records;
  std::vector<uint8_t> buffer(size);
  auto* first = reinterpret_cast<IP_ADAPTER_INFO*>(buffer.data());
  *rc = ::GetAdaptersInfo(first, &size);
  for (const IP_ADAPTER_INFO* a = *rc == ERROR_SUCCESS ? first : nullptr; a; a = a->Next) {
    PopMgr::AdapterRecord r;
    r.name = a->AdapterName;
    r.description = a->Description;
    r.addressLength = a->AddressLength;
    r.address.assign(a->Address,
                     a->Address + std::min<UINT>(a->AddressLength, MAX_ADAPTER_ADDRESS_LENGTH));
    r.type = a->Type;
    r.gateway = a->GatewayList.IpAddress.String;
    records.push_back(r);
  }
  return records;
}

void ExpectSameRecords(const std::vector<PopMgr::AdapterRecord>& ours,
                       const std::vector<PopMgr::AdapterRecord>& theirs) {
  ASSERT_EQ(ours.size(), theirs.size());
  for (size_t i = 0; i < ours.size(); ++i) {
    SCOPED_TRACE("record " + std::to_string(i) + " " + theirs[i].name);
    EXPECT_EQ(ours[i].name, theirs[i].name);
    EXPECT_EQ(ours[i].description, theirs[i].description);
    EXPECT_EQ(ours[i].addressLength, theirs[i].addressLength);
    EXPECT_EQ(ours[i].address, theirs[i].address);
    EXPECT_EQ(ours[i].type, theirs[i].type);
    EXPECT_EQ(ours[i].gateway, theirs[i].gateway);
  }
}

TEST(AdapterRecords, TheLibrarysWalkIsTheSystems) {
  DWORD rc = 0;
  const std::vector<PopMgr::AdapterRecord> theirs = SystemAdapters(&rc);
  std::vector<PopMgr::AdapterRecord> ours;
  ASSERT_EQ(PopMgr::ReadAdaptersInfo(&ours), rc == ERROR_SUCCESS);
  ExpectSameRecords(ours, theirs);

  // The records in a buffer of exactly the size the system asks for, between
  // canaries: the parser reads them all and the system writes nothing beside.
  uint32_t size = 0;
  ASSERT_EQ(plat::GetAdaptersInfo(nullptr, &size),
            theirs.empty() ? rc : plat::kErrorBufferOverflow);
  if (theirs.empty()) return;
  EXPECT_GE(size, theirs.size() * plat::adapter_info::kRecordSize);
  Guarded buffer(size);
  ASSERT_EQ(plat::GetAdaptersInfo(buffer.data(), &size), 0);
  ExpectSameRecords(PopMgr::ParseAdaptersInfo(buffer.data(), size), theirs);
  EXPECT_EQ(buffer.Damage(), "");
}

}  // namespace
