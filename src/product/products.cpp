/*
 * Recognises the installed product by looking for its viewer executable a given number of folders
 * above the library, then derives paths, URL, version and registry data from the product id. The
 * constants sit in tables keyed by that id. The accessors that take `levels` run the detection
 * again on each call, so nothing found on disk is cached, and an unrecognised product turns into
 * an empty string through the table lookup.
 */
#include <cstring>
#include <vector>

#include "platform/fs.h"
#include "platform/registry.h"
#include "product/file_version.h"
#include "text/path.h"
#include "text/text.h"
#include "product/product.h"

#ifndef POPMGR_STATISTICS_HOST
// A build may define its own value; it must be a string literal, since it is joined to its
// neighbours at compile time.
#define POPMGR_STATISTICS_HOST "http://stat.popmgr.invalid"
#endif

namespace PopMgr {
namespace {

constexpr char16_t kViewerExe[] = u"VistraViewer.exe";
constexpr uint32_t kPidBufferBytes = 520;  // 260 UTF-16 units

// The folder `levels` folders above the library's folder; empty when the
// library's path is unknown.
std::u16string ProductSearchFolder(int32_t levels) {
  std::u16string folder = plat::ModuleFilePath();
  if (folder.empty()) return folder;
  // The first pass strips the file name, hence `<=`: for C:\a\b\x.dll, levels 0 gives C:\a\b and
  // levels 1 gives C:\a. The loop stops early when nothing more can be removed. A negative value
  // would leave the file path itself, which is why DetectProduct rejects it first.
  for (int32_t i = 0; i <= levels; ++i) {
    if (!RemoveLastComponent(&folder)) break;
  }
  return folder;
}

}  // namespace

const ProductTable& ProductNameTable() {
  // Being local to the function, the table is built on first use, so a call made during static
  // initialisation elsewhere still finds it complete.
  static const ProductTable table{{kProductVistra, u"Vistra"}};
  return table;
}

const ProductTable& ViewerExeTable() {
  static const ProductTable table{{kProductVistra, kViewerExe}};
  return table;
}

const ProductTable& ShortCodeTable() {
  static const ProductTable table{{kProductVistra, u"zelt"}};
  return table;
}

const ProductTable& RegistryKeyTable() {
  static const ProductTable table{{kProductVistra, u"SOFTWARE\\Vistra"}};
  return table;
}

const ProductTable& StatisticUrlTable() {
  // The u prefixes make the whole joined literal UTF-16, including a host given without a prefix.
  static const ProductTable table{
      {kProductVistra,
       u"" POPMGR_STATISTICS_HOST u"/dot?ptype=zelt&pid={pid}&type={type}&action={action}&appver={"
       u"appver}"
       u"&modver={modver}&mid={mid}&mid2={mid2}&app={app}"}};
  return table;
}

namespace {
// Builds every table when the library is loaded.
struct TablesAtLoad {
  TablesAtLoad() {
    ProductNameTable();
    ViewerExeTable();
    ShortCodeTable();
    RegistryKeyTable();
    StatisticUrlTable();
  }
} g_tablesAtLoad;
}  // namespace

// DetectProduct's 0 has no entry in these tables, so "no product" becomes the empty string here
// and callers need only test for that.
std::u16string LookupProduct(const ProductTable& table, int32_t id) {
  auto it = table.find(id);
  return it == table.end() ? std::u16string() : it->second;
}

bool IsViewerPresent() {
  std::u16string folder = plat::ModuleFilePath();
  if (folder.empty()) return false;
  // Removes the file name, then the library's folder: C:\V\bin\x.dll leaves C:\V.
  RemoveLastComponent(&folder);
  RemoveLastComponent(&folder);
  return plat::PathExists(JoinPath(folder, kViewerExe));
}

int32_t DetectProduct(int32_t levels) {
  if (levels < 0) return 0;
  std::u16string folder = ProductSearchFolder(levels);
  if (folder.empty()) return 0;
  // The map is ordered by id, so the lowest id wins if several viewers lie in the folder.
  for (const auto& [id, exe] : ViewerExeTable()) {
    if (plat::PathExists(JoinPath(folder, exe))) return id;
  }
  return 0;
}

std::u16string GetProductDataFolder(int32_t levels) {
  std::u16string name = LookupProduct(ProductNameTable(), DetectProduct(levels));
  if (name.empty()) return name;
  std::u16string appdata = plat::AppDataFolder();
  if (appdata.empty()) return appdata;
  std::u16string folder = JoinPath(appdata, name);
  if (!plat::FolderExists(folder)) plat::CreateFolderTree(folder);
  return folder;
}

std::u16string GetProductConfigFile(int32_t levels) {
  // The product only decides whether there is a path at all; its name is not part of it.
  if (LookupProduct(ProductNameTable(), DetectProduct(levels)).empty()) return std::u16string();
  std::u16string appdata = plat::AppDataFolder();
  if (appdata.empty()) return appdata;
  std::u16string folder = JoinPath(appdata, u"sh");
  if (!plat::FolderExists(folder)) plat::CreateFolderTree(folder);
  return JoinPath(folder, u"sh.set");
}

std::u16string GetStatisticUrl(int32_t levels) {
  return LookupProduct(StatisticUrlTable(), DetectProduct(levels));
}

std::u16string GetProductShortCode(int32_t levels) {
  return LookupProduct(ShortCodeTable(), DetectProduct(levels));
}

std::u16string GetViewerVersion(int32_t levels) {
  std::u16string exe = LookupProduct(ViewerExeTable(), DetectProduct(levels));
  if (exe.empty()) return exe;
  // A non-empty `exe` means detection succeeded, so `levels` is not negative here.
  std::u16string path = JoinPath(ProductSearchFolder(levels), exe);
  std::u16string version;
  if (plat::PathExists(path)) GetFileVersionString(path, &version);
  return version;
}

std::u16string GetProductPid(int32_t levels) {
  std::u16string keyPath = LookupProduct(RegistryKeyTable(), DetectProduct(levels));
  // Without a product there is no key to read (the root of HKLM holds no
  // product values).
  if (keyPath.empty()) return keyPath;
  plat::RegKey key = plat::RegKey::Open(plat::RegRoot::LocalMachine, keyPath,
                                        plat::kKeyRead | plat::kKeyWow64_32Key);
  if (!key.valid()) return std::u16string();
  uint32_t type = 0;
  std::vector<uint8_t> data;
  if (key.QueryValue(u"PID", &type, &data, kPidBufferBytes) != plat::kErrorSuccess)
    return std::u16string();
  if (type != plat::kRegSz && type != plat::kRegExpandSz) return std::u16string();
  if (!data.empty()) {
    // The registry does not guarantee that a string value is terminated. The data must be whole
    // UTF-16 units ending in a zero unit: 41 00 31 00 00 00 passes, while 41 00 31 00 is refused.
    // Empty data skips this test and goes straight to decoding.
    if (data.size() % 2 != 0 || data[data.size() - 1] != 0 || data[data.size() - 2] != 0)
      return std::u16string();
  }
  return DecodeUtf16Le(data);
}

}  // namespace PopMgr
