/*
 * Builds the folder and file path of the stub's log by joining components below the
 * application-data folder. Both functions return an empty string when that folder is unknown,
 * before they look at the viewer. They differ in the folder used when the viewer is absent.
 */
#include "stub/stub_log.h"

#include "platform/fs.h"
#include "product/product.h"
#include "text/path.h"

namespace PopMgr {
namespace {

constexpr size_t kMaxPathChars = 259;  // MAX_PATH less the terminator
constexpr char16_t kNoProductFolder[] = u"S-9DAD19F1-152D-4144-AEE5-2B4B4259C8BF";

}  // namespace

std::u16string StubLogMarkerFolder() {
  const std::u16string appdata = plat::AppDataFolder();
  if (appdata.empty()) return appdata;
  return JoinPath(JoinPath(appdata, IsViewerPresent() ? u"Vistra" : kNoProductFolder), u"Log");
}

std::u16string BuildStubLogPath() {
  std::u16string appdata = plat::AppDataFolder();
  if (appdata.empty()) return appdata;
  std::u16string product = IsViewerPresent()
                               ? std::u16string(u"Vistra")
                               : std::u16string(FileNamePart(GetProductDataFolder(1)));
  // C:\Apps\host.exe gives host_PopMgrStub.log.
  std::u16string name =
      ReplaceExtension(FileNamePart(plat::ExecutableFilePath()), u"_PopMgrStub.log");
  std::u16string path = JoinPath(JoinPath(JoinPath(appdata, product), u"Log"), name);
  // A path of 259 units passes; one of 260 gives an empty string.
  if (path.size() > kMaxPathChars) return std::u16string();
  return path;
}

}  // namespace PopMgr
