// A simulated machine for product and logging tests: the library installed
// in C:\Program Files\Vistra\bin, a host executable, a roaming
// application-data folder, an empty registry and a 32-bit Windows 10.
#pragma once

#include <string>

#include "platform/sim/facility.h"
#include "platform/sim/sim_clock.h"
#include "platform/sim/sim_codepage.h"
#include "platform/sim/sim_fs.h"
#include "platform/sim/sim_registry.h"
#include "platform/sim/sim_version.h"
#include "product/file_version.h"

namespace simworld {

namespace plat = PopMgr::plat;

inline const std::u16string kAppData = u"C:\\Users\\tester\\AppData\\Roaming";
inline const std::u16string kInstall = u"C:\\Program Files\\Vistra";
inline const std::u16string kLibrary = kInstall + u"\\bin\\PopMgrSub.dll";
inline const std::u16string kViewer = kInstall + u"\\VistraViewer.exe";
inline const std::u16string kHost = u"C:\\Apps\\host.exe";

// Resets every simulated facility; `with_viewer` installs the viewer
// executable in the parent of the library's folder.
inline void Reset(bool with_viewer) {
  plat::sim::ResetAll();
  PopMgr::ResetSystemVersionCacheForTest();
  plat::sim::SetAppDataFolder(kAppData);
  plat::sim::SetExecutablePath(kHost);
  plat::sim::AddFile(kLibrary, "MZ");
  plat::sim::SetModulePath(kLibrary);
  if (with_viewer) plat::sim::AddFile(kViewer, "MZ");
}

inline plat::LocalTime MakeTime(int y, int mo, int d, int h, int mi, int s) {
  plat::LocalTime t;
  t.year = y;
  t.month = mo;
  t.day = d;
  t.hour = h;
  t.minute = mi;
  t.second = s;
  return t;
}

}  // namespace simworld
