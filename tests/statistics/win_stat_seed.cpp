// Stores both machine ids in the registry, as an earlier run of the product
// would have left them. Usage: win_stat_seed.exe MID
#include <cstdio>
#include <cstring>
#include <string>

#include "machine_id/hardware_info.h"
#include "machine_id/mid.h"
#include "machine_id/mid2.h"

int main(int argc, char** argv) {
  if (argc != 2 || std::strlen(argv[1]) != 32) {
    std::fprintf(stderr, "usage: win_stat_seed MID (32 hexadecimal digits)\n");
    return 2;
  }
  WriteCachedMID(argv[1]);
  PopMgr::HardwareInfo hw;
  hw.mac = "00155D012345";
  hw.flags = PopMgr::HW_MAC;
  std::u16string mid2;
  PopMgr::BuildMID2(hw, &mid2, 1);
  if (!PopMgr::WriteCachedMID2(mid2, u"")) {
    std::fprintf(stderr, "win_stat_seed: m2 not written\n");
    return 1;
  }
  std::printf("seeded\n");
  return 0;
}
