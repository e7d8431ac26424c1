// Entry functions of the fuzz targets, one per fuzz_<name>.cpp. Each takes one
// input and aborts on a broken invariant; the regression tests call them too.
#pragma once

#include <cstddef>
#include <cstdint>

namespace popmgr_fuzz {

void FuzzIpcFrame(const uint8_t* data, size_t size);
void FuzzPbMessages(const uint8_t* data, size_t size);
void FuzzReceivePath(const uint8_t* data, size_t size);
void FuzzDiskSerials(const uint8_t* data, size_t size);
void FuzzRegistryValues(const uint8_t* data, size_t size);

}  // namespace popmgr_fuzz
