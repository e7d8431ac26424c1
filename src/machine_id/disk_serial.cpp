#include "machine_id/disk_serial.h"

#include <cstring>
#include <string>
#include <vector>

#include "platform/device.h"
#include "platform/ioctl_layout.h"
#include "text/text.h"

namespace io = plat::ioctl;

namespace {

using PopMgr::HexDigitValue;
using PopMgr::IsAsciiSpace;

constexpr int kMaxDrives = 16;
constexpr uint32_t kReadWrite = plat::kGenericRead | plat::kGenericWrite;
constexpr uint32_t kShareReadWrite = plat::kFileShareRead | plat::kFileShareWrite;

std::u16string Numbered(const char* prefix, int n, const char* suffix) {
  std::string s = prefix + std::to_string(n) + suffix;
  return std::u16string(s.begin(), s.end());
}

std::u16string PhysicalDrive(int n) { return Numbered("\\\\.\\PhysicalDrive", n, ""); }

// Bounded copy; false, with out untouched, when the text would be cut.
bool CopyResult(const std::string& text, char* out, size_t size) {
  if (!out || text.size() + 1 > size) return false;
  std::memcpy(out, text.c_str(), text.size() + 1);
  return true;
}

// Bytes from 0x80 up are not printable.
bool IsPrint(unsigned char c) { return c >= 0x20 && c <= 0x7E; }

bool SmartVersion(const plat::Device& dev, uint8_t* ide_device_map) {
  uint8_t version[io::kGetVersionInParamsSize] = {};
  uint32_t returned = 0;
  if (!dev.IoControl(io::kSmartGetVersion, nullptr, 0, version, sizeof(version), &returned))
    return false;
  *ide_device_map = version[io::kGviIdeDeviceMap];
  return true;
}

}  // namespace

std::string IdentifySerialText(const uint8_t* identify) {
  char text[21] = {};
  for (int w = 10; w < 20; ++w) {
    const uint8_t* word = identify + 2 * w;  // little-endian: low byte first
    text[2 * (w - 10)] = static_cast<char>(word[1]);
    text[2 * (w - 10) + 1] = static_cast<char>(word[0]);
  }
  for (int i = 19; i >= 1 && text[i] == ' '; --i) text[i] = '\0';
  return std::string(text);
}

std::string DecodeStorageSerial(const uint8_t* data, size_t data_size, int32_t offset,
                                bool swap) {
  if (offset <= 0 || static_cast<size_t>(offset) >= data_size) return std::string();
  const uint8_t* text = data + offset;
  size_t length = 0;
  const size_t room = data_size - static_cast<size_t>(offset);
  while (length < room && text[length] != 0) ++length;

  std::string result;
  bool hex_ok = true;
  bool ended = false;  // a decoded byte 0 ended the result
  int high = -1;
  for (size_t i = 0; i < length && hex_ok; ++i) {
    unsigned char c = text[i];
    if (IsAsciiSpace(c)) c = '0';
    int v = HexDigitValue(c);
    if (v < 0) {
      hex_ok = false;
    } else if (high < 0) {
      high = v;
    } else {
      unsigned char byte = static_cast<unsigned char>(high << 4 | v);
      high = -1;
      if (byte != 0 && !IsPrint(byte)) hex_ok = false;
      if (byte == 0) ended = true;
      if (!ended && result.size() < kStorageSerialMax) result.push_back(static_cast<char>(byte));
    }
  }
  if (!hex_ok) {
    result.clear();
    for (size_t i = 0; i < length; ++i) {
      if (!IsPrint(text[i])) return std::string();
      if (result.size() < kStorageSerialMax) result.push_back(static_cast<char>(text[i]));
    }
  }
  if (swap) {
    // An odd length loses its last character, as the exchange of the last
    // pair moves it behind the terminating null.
    for (size_t i = 0; i + 1 < result.size(); i += 2) std::swap(result[i], result[i + 1]);
    if (result.size() % 2 == 1) result.pop_back();
  }
  return result;
}

bool ReadIdeSerial(char* out, size_t size) {
  for (int n = 0; n < kMaxDrives; ++n) {
    plat::Device dev = plat::Device::Open(PhysicalDrive(n), kReadWrite, kShareReadWrite);
    if (!dev.valid()) continue;
    uint8_t map = 0;
    if (!SmartVersion(dev, &map) || map == 0) continue;

    uint8_t in[io::kSendCmdInParamsSize - 1] = {};
    io::PutU32(in + io::kSciBufferSize, io::kIdentifyDataSize);
    uint8_t* regs = in + io::kSciDriveRegs;
    regs[io::kIdeFeatures] = 0;
    regs[io::kIdeSectorCount] = 1;
    regs[io::kIdeSectorNumber] = 1;
    regs[io::kIdeCylLow] = 0;
    regs[io::kIdeCylHigh] = 0;
    regs[io::kIdeDriveHead] = (n & 1) ? 0xB0 : 0xA0;
    regs[io::kIdeCommand] =
        ((map >> (n + 4)) & 1) ? io::kAtaIdentifyPacketDevice : io::kAtaIdentifyDevice;
    in[io::kSciDriveNumber] = static_cast<uint8_t>(n);

    uint8_t reply[io::kScoBuffer + io::kIdentifyDataSize] = {};
    uint32_t returned = 0;
    if (!dev.IoControl(io::kSmartRcvDriveData, in, sizeof(in), reply, sizeof(reply), &returned))
      continue;
    if (CopyResult(IdentifySerialText(reply + io::kScoBuffer), out, size)) return true;
  }
  return false;
}

bool ReadScsiSerial(char* out, size_t size) {
  constexpr size_t kInSize = io::kSrbIoControlSize + io::kSendCmdInParamsSize - 1;      // 60
  constexpr size_t kDataLength = io::kSendCmdOutParamsSize + io::kIdentifyDataSize;     // 529
  constexpr size_t kBufferSize = io::kSrbIoControlSize + kDataLength;                   // 557
  constexpr size_t kIdentify = io::kSrbIoControlSize + io::kScoBuffer;                  // 44
  constexpr size_t kModelNumber = 54;
  std::string serial;
  bool found = false;
  for (int port = 0; port < kMaxDrives; ++port) {
    plat::Device dev =
        plat::Device::Open(Numbered("\\\\.\\Scsi", port, ":"), kReadWrite, kShareReadWrite);
    if (!dev.valid()) continue;
    // Once a serial is known, each port is asked for target 0 only.
    for (int target = 0; target < 2; ++target) {
      uint8_t buffer[kBufferSize] = {};
      io::PutU32(buffer + io::kSrbHeaderLength, io::kSrbIoControlSize);
      std::memcpy(buffer + io::kSrbSignature, "SCSIDISK", 8);
      io::PutU32(buffer + io::kSrbTimeout, 10000);
      io::PutU32(buffer + io::kSrbControlCode, io::kScsiMiniportIdentify);
      io::PutU32(buffer + io::kSrbReturnCode, 0);
      io::PutU32(buffer + io::kSrbLength, kDataLength);
      uint8_t* params = buffer + io::kSrbIoControlSize;
      params[io::kSciDriveRegs + io::kIdeCommand] = io::kAtaIdentifyDevice;
      params[io::kSciDriveNumber] = static_cast<uint8_t>(target);
      uint32_t returned = 0;
      if (dev.IoControl(io::kScsiMiniport, buffer, kInSize, buffer, kBufferSize, &returned) &&
          buffer[kIdentify + kModelNumber] != 0) {
        serial = IdentifySerialText(buffer + kIdentify);
        found = true;
      }
      if (found) break;
    }
  }
  return found && CopyResult(serial, out, size);
}

bool ReadStorageSerial(char* out, size_t size) {
  constexpr size_t kOutSize = 10000;
  std::vector<uint8_t> descriptor(kOutSize);
  for (int n = 0; n < kMaxDrives; ++n) {
    plat::Device dev = plat::Device::Open(PhysicalDrive(n), 0, kShareReadWrite);
    if (!dev.valid()) continue;
    uint8_t query[io::kStoragePropertyQuerySize] = {};
    io::PutU32(query + io::kSpqPropertyId, io::kStorageDeviceProperty);
    io::PutU32(query + io::kSpqQueryType, io::kPropertyStandardQuery);
    std::fill(descriptor.begin(), descriptor.end(), 0);
    uint32_t returned = 0;
    if (!dev.IoControl(io::kStorageQueryProperty, query, sizeof(query), descriptor.data(),
                       kOutSize, &returned))
      continue;
    if (returned > kOutSize) returned = kOutSize;
    // Fields the device did not return read as 0, as in the zeroed buffer.
    const auto offset =
        static_cast<int32_t>(io::GetU32(descriptor.data() + io::kSddSerialNumberOffset));
    std::string serial = DecodeStorageSerial(descriptor.data(), returned, offset, true);
    if (CopyResult(serial, out, size)) return true;
  }
  return false;
}

bool ReadSmartSerial(char* out, size_t size) {
  constexpr size_t kBlockSize = io::kSendCmdInParamsSize + io::kIdentifyDataSize;  // 545
  for (int n = 0; n < kMaxDrives; ++n) {
    plat::Device dev = plat::Device::Open(
        PhysicalDrive(n), kReadWrite, kShareReadWrite | plat::kFileShareDelete);
    if (!dev.valid()) continue;
    uint8_t map = 0;
    if (!SmartVersion(dev, &map)) continue;
    uint8_t block[kBlockSize] = {};
    block[io::kSciDriveRegs + io::kIdeCommand] = io::kAtaIdentifyDevice;
    uint32_t returned = 0;
    if (!dev.IoControl(io::kSmartRcvDriveData, block, io::kSendCmdInParamsSize, block,
                       kBlockSize, &returned))
      continue;
    if (CopyResult(IdentifySerialText(block + io::kScoBuffer), out, size)) return true;
  }
  return false;
}
