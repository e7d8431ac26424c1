#include "platform/netbios.h"

#include <windows.h>
#include <nb30.h>

#include <cstddef>
#include <cstring>
#include <string>

#include "platform/mutex.h"
#include "platform/win32/win32_resource.h"

namespace PopMgr::plat {

// The NCB of this target's SDK (x86 and x86-64 alike).
static_assert(sizeof(NCB) == plat::kNcbSize, "NCB");
static_assert(offsetof(NCB, ncb_command) == plat::kNcbCommand, "NCB");
static_assert(offsetof(NCB, ncb_retcode) == plat::kNcbRetcode, "NCB");
static_assert(offsetof(NCB, ncb_lsn) == plat::kNcbLsn, "NCB");
static_assert(offsetof(NCB, ncb_num) == plat::kNcbNum, "NCB");
static_assert(offsetof(NCB, ncb_buffer) == plat::kNcbBuffer, "NCB");
static_assert(offsetof(NCB, ncb_length) == plat::kNcbLength, "NCB");
static_assert(offsetof(NCB, ncb_callname) == plat::kNcbCallname, "NCB");
static_assert(offsetof(NCB, ncb_name) == plat::kNcbName, "NCB");
static_assert(offsetof(NCB, ncb_rto) == plat::kNcbRto, "NCB");
static_assert(offsetof(NCB, ncb_sto) == plat::kNcbSto, "NCB");
static_assert(offsetof(NCB, ncb_post) == plat::kNcbPost, "NCB");
static_assert(offsetof(NCB, ncb_lana_num) == plat::kNcbLanaNum, "NCB");
static_assert(offsetof(NCB, ncb_cmd_cplt) == plat::kNcbCmdCplt, "NCB");
static_assert(offsetof(NCB, ncb_reserve) == plat::kNcbReserve, "NCB");
// This array is 10 bytes in 32-bit builds and 18 in 64-bit ones, so the event offset and total
// size depend on the target as much as the pointers do.
static_assert(sizeof(NCB::ncb_reserve) == plat::kNcbReserveSize, "NCB");
static_assert(offsetof(NCB, ncb_event) == plat::kNcbEvent, "NCB");
static_assert(sizeof(void*) == plat::kPointerSize, "pointer");
static_assert(NCBENUM == plat::kNcbEnum && NCBRESET == plat::kNcbReset &&
                  NCBASTAT == plat::kNcbAstat,
              "NCB commands");
static_assert(NRC_GOODRET == plat::kNrcGoodRet && NRC_SYSTEM == plat::kNrcSystem, "NRC");
static_assert(sizeof(LANA_ENUM) == plat::kLanaEnumSize, "LANA_ENUM");
static_assert(offsetof(LANA_ENUM, length) == plat::kLanaEnumLength, "LANA_ENUM");
static_assert(offsetof(LANA_ENUM, lana) == plat::kLanaEnumLana, "LANA_ENUM");
static_assert(sizeof(ADAPTER_STATUS) == plat::kAdapterStatusSize, "ADAPTER_STATUS");
static_assert(offsetof(ADAPTER_STATUS, adapter_address) == plat::kAdapterStatusAddress,
              "ADAPTER_STATUS");
static_assert(sizeof(NAME_BUFFER) == plat::kNameBufferSize, "NAME_BUFFER");

namespace {

using NetbiosFn = UCHAR(APIENTRY*)(PNCB);

// The entry point, once found, and the library holding it stay for the
// process; until then every call looks again.
Mutex g_lookupLock;
NetbiosFn g_netbios POPMGR_GUARDED_BY(g_lookupLock) = nullptr;

NetbiosFn Lookup() {
  MutexLock lock(g_lookupLock);
  if (g_netbios) return g_netbios;
  wchar_t dir[MAX_PATH] = {};
  UINT n = GetSystemDirectoryW(dir, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return nullptr;
  std::wstring path = std::wstring(dir, n) + L"\\Netapi32.dll";
  if (path.size() > MAX_PATH - 1) return nullptr;
  win32::UniqueModule module(LoadLibraryW(path.c_str()));
  if (!module) return nullptr;
  auto fn =
      reinterpret_cast<NetbiosFn>(reinterpret_cast<void*>(GetProcAddress(module.get(), "Netbios")));
  if (!fn) return nullptr;
  (void)module.release();  // stays loaded for the process, with its entry point
  g_netbios = fn;
  return fn;
}

}  // namespace

uint8_t Netbios(uint8_t* ncb, void* buffer, uint16_t length) {
  NetbiosFn fn = Lookup();
  if (!fn) {
    // The code is stored in the block as well as returned, so a caller that inspects either one
    // sees the failure.
    ncb[kNcbRetcode] = NRC_SYSTEM;
    return NRC_SYSTEM;
  }
  // A local NCB gives the API correctly aligned fields, which a byte array does not guarantee.
  NCB block;
  std::memcpy(&block, ncb, sizeof(block));
  block.ncb_buffer = static_cast<PUCHAR>(buffer);
  block.ncb_length = length;
  // No completion routine or event is passed on, whatever the caller's bytes contained.
  block.ncb_post = nullptr;
  block.ncb_event = nullptr;
  UCHAR ret = fn(&block);
  // The buffer pointer and length are wiped before copying back, so the caller's bytes do not keep
  // an address that may outlive its buffer.
  block.ncb_buffer = nullptr;
  block.ncb_length = 0;
  std::memcpy(ncb, &block, sizeof(block));
  return ret;
}

}  // namespace PopMgr::plat
