// Product recognition and the per-product constants. The product is the one
// whose viewer executable lies `levels` folders above the library's folder;
// every accessor looks afresh and returns the empty string when no product
// is recognised.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace PopMgr {

constexpr int32_t kProductVistra = 62;

using ProductTable = std::map<int32_t, std::u16string>;

// The constant tables, built at load time and read-only afterwards.
const ProductTable& ProductNameTable();
const ProductTable& ViewerExeTable();
const ProductTable& ShortCodeTable();
const ProductTable& RegistryKeyTable();
const ProductTable& StatisticUrlTable();

// Entry of `table` for `id`; empty when missing.
std::u16string LookupProduct(const ProductTable& table, int32_t id);

// Whether "VistraViewer.exe" lies in the parent folder of the library's folder.
bool IsViewerPresent();
// Id of the product whose viewer lies `levels` folders above the library's
// folder, or 0 (always 0 for a negative `levels`).
int32_t DetectProduct(int32_t levels);
// APPDATA\<product name>, created when missing.
std::u16string GetProductDataFolder(int32_t levels);
// APPDATA\sh\sh.set; APPDATA\sh is created when missing.
std::u16string GetProductConfigFile(int32_t levels);
// The statistics URL template with its placeholders.
std::u16string GetStatisticUrl(int32_t levels);
std::u16string GetProductShortCode(int32_t levels);
// File version of the viewer executable.
std::u16string GetViewerVersion(int32_t levels);
// "PID" of the product's key under HKLM (32-bit view).
std::u16string GetProductPid(int32_t levels);

}  // namespace PopMgr
