// Where the stub's log lies. Both paths hang off the roaming application-data
// folder (APPDATA); both are empty when that folder is unknown.
#pragma once

#include <string>

namespace PopMgr {

// The folder that CSmartLogger::Init looks in for its marker:
// APPDATA\Vistra\Log when the viewer is present, else APPDATA\<the no-product
// folder>\Log.
std::u16string StubLogMarkerFolder();

// The log file path of the stub's initialisation:
// APPDATA\G\Log\<host>_PopMgrStub.log, where G is "Vistra" when the viewer
// is present, else the last component of GetProductDataFolder(1) (nothing
// when that is empty). Empty when the path would not fit MAX_PATH.
std::u16string BuildStubLogPath();

}  // namespace PopMgr
