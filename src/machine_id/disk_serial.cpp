#include "machine_id/disk_serial.h"

#include <cstring>
#include <string>
#include <vector>

#include "machine_id/bounded_text.h"
#include "machine_id/os_version.h"
#include "platform/device.h"
#include "platform/ioctl_layout.h"
#include "text/bytes.h"
#include "text/text.h"

namespace PopMgr {
namespace io = plat::ioctl;

namespace {

constexpr int kMaxDrives = 16;
constexpr uint32_t kReadWrite = plat::kGenericRead | plat::kGenericWrite;
constexpr uint32_t kShareReadWrite = plat::kFileShareRead | plat::kFileShareWrite;

std::u16string Numbered(const char* prefix, int n, const char* suffix) {
  std::string s = prefix + std::to_string(n) + suffix;
  return std::u16string(s.begin(), s.end());
}

std::u16string PhysicalDrive(int n) { return Numbered("\\\\.\\PhysicalDrive", n, ""); }

// Bytes from 0x80 up are not printable.
bool IsPrint(unsigned char c) { return c >= 0x20 && c <= 0x7E; }

bool SmartVersion(const plat::Device& dev, uint8_t* ideDeviceMap) {
  uint8_t version[io::kGetVersionInParamsSize] = {};
  uint32_t returned = 0;
  if (!dev.IoControl(io::kSmartGetVersion, nullptr, 0, version, sizeof(version), &returned))
    return false;
  *ideDeviceMap = version[io::kGviIdeDeviceMap];
  return true;
}

}  // namespace
}  // namespace PopMgr

// The operations of the version-1 id are global names; their helpers live in PopMgr.
using namespace PopMgr;

std::string IdentifySerialText(const uint8_t* identify) {
  char text[21] = {};
  for (int w = 10; w < 20; ++w) {
    const uint8_t* word = identify + 2 * w;  // little-endian: low byte first
    text[2 * (w - 10)] = static_cast<char>(word[1]);
    text[2 * (w - 10) + 1] = static_cast<char>(word[0]);
  }
  // Stopping at index 1 keeps the first character whatever it is, so a field of twenty spaces
  // gives one space, not an empty text.
  for (int i = 19; i >= 1 && text[i] == ' '; --i) text[i] = '\0';
  return std::string(text);
}

std::string DecodeStorageSerial(const uint8_t* data, size_t dataSize, int32_t offset, bool swap) {
  if (offset <= 0 || static_cast<size_t>(offset) >= dataSize) return std::string();
  const uint8_t* text = data + offset;
  size_t length = 0;
  const size_t room = dataSize - static_cast<size_t>(offset);
  while (length < room && text[length] != 0) ++length;

  std::string result;
  bool hexOk = true;
  bool ended = false;  // a decoded byte 0 ended the result
  int high = -1;
  for (size_t i = 0; i < length && hexOk; ++i) {
    unsigned char c = text[i];
    if (IsAsciiSpace(c)) c = '0';
    int v = HexDigitValue(c);
    if (v < 0) {
      hexOk = false;
    } else if (high < 0) {
      high = v;
    } else {
      unsigned char byte = static_cast<unsigned char>(high << 4 | v);
      high = -1;
      if (byte != 0 && !IsPrint(byte)) hexOk = false;
      if (byte == 0) ended = true;
      if (!ended && result.size() < kStorageSerialMax) result.push_back(static_cast<char>(byte));
    }
  }
  if (!hexOk) {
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
    StoreLe32(in + io::kSciBufferSize, io::kIdentifyDataSize);
    uint8_t* regs = in + io::kSciDriveRegs;
    regs[io::kIdeFeatures] = 0;
    regs[io::kIdeSectorCount] = 1;
    regs[io::kIdeSectorNumber] = 1;
    regs[io::kIdeCylLow] = 0;
    regs[io::kIdeCylHigh] = 0;
    regs[io::kIdeDriveHead] = (n & 1) ? 0xB0 : 0xA0;
    // Bit n + 4 of the map chooses the packet form of IDENTIFY: drive 1 tests bit 5. From drive 4
    // on the shift passes the top of the 8-bit map, giving the ordinary form.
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
  constexpr size_t kInSize = io::kSrbIoControlSize + io::kSendCmdInParamsSize - 1;   // 60
  constexpr size_t kDataLength = io::kSendCmdOutParamsSize + io::kIdentifyDataSize;  // 529
  constexpr size_t kBufferSize = io::kSrbIoControlSize + kDataLength;                // 557
  constexpr size_t kIdentify = io::kSrbIoControlSize + io::kScoBuffer;               // 44
  constexpr size_t kModelNumber = 54;
  // Serial and flag outlive the port loop: a later port that answers for target 0 replaces the
  // serial, so the last such port decides and the copy waits until the end.
  std::string serial;
  bool found = false;
  for (int port = 0; port < kMaxDrives; ++port) {
    plat::Device dev =
        plat::Device::Open(Numbered("\\\\.\\Scsi", port, ":"), kReadWrite, kShareReadWrite);
    if (!dev.valid()) continue;
    // Once a serial is known, each port is asked for target 0 only.
    for (int target = 0; target < 2; ++target) {
      // Request and reply share this buffer, and the reply overwrites the request, so it is
      // rebuilt from zeros for each target.
      uint8_t buffer[kBufferSize] = {};
      StoreLe32(buffer + io::kSrbHeaderLength, io::kSrbIoControlSize);
      std::memcpy(buffer + io::kSrbSignature, "SCSIDISK", 8);
      StoreLe32(buffer + io::kSrbTimeout, 10000);
      StoreLe32(buffer + io::kSrbControlCode, io::kScsiMiniportIdentify);
      StoreLe32(buffer + io::kSrbReturnCode, 0);
      StoreLe32(buffer + io::kSrbLength, kDataLength);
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
    // A property query needs no read or write access, so the drive is opened with none.
    plat::Device dev = plat::Device::Open(PhysicalDrive(n), 0, kShareReadWrite);
    if (!dev.valid()) continue;
    uint8_t query[io::kStoragePropertyQuerySize] = {};
    StoreLe32(query + io::kSpqPropertyId, io::kStorageDeviceProperty);
    StoreLe32(query + io::kSpqQueryType, io::kPropertyStandardQuery);
    // The buffer is shared by all drives; without clearing, a short reply would expose the
    // previous drive's fields.
    std::fill(descriptor.begin(), descriptor.end(), 0);
    uint32_t returned = 0;
    if (!dev.IoControl(io::kStorageQueryProperty, query, sizeof(query), descriptor.data(), kOutSize,
                       &returned))
      continue;
    if (returned > kOutSize) returned = kOutSize;
    // Fields the device did not return read as 0, as in the zeroed buffer.
    const auto offset =
        static_cast<int32_t>(LoadLe32(descriptor.data() + io::kSddSerialNumberOffset));
    // Pairs are swapped here on every Windows version, unlike in ReadDiskId. An empty serial still
    // counts as success and ends the search.
    std::string serial = DecodeStorageSerial(descriptor.data(), returned, offset, true);
    if (CopyResult(serial, out, size)) return true;
  }
  return false;
}

// Unlike ReadIdeSerial, this goes on with a map of 0, fills in only the command register, sends
// plain IDENTIFY to every drive and also shares deletion.
bool ReadSmartSerial(char* out, size_t size) {
  // One block serves as request and reply; the reply's IDENTIFY data ends at byte 16 + 512 = 528,
  // inside the 545 bytes.
  constexpr size_t kBlockSize = io::kSendCmdInParamsSize + io::kIdentifyDataSize;  // 545
  for (int n = 0; n < kMaxDrives; ++n) {
    plat::Device dev =
        plat::Device::Open(PhysicalDrive(n), kReadWrite, kShareReadWrite | plat::kFileShareDelete);
    if (!dev.valid()) continue;
    uint8_t map = 0;
    if (!SmartVersion(dev, &map)) continue;
    uint8_t block[kBlockSize] = {};
    block[io::kSciDriveRegs + io::kIdeCommand] = io::kAtaIdentifyDevice;
    uint32_t returned = 0;
    if (!dev.IoControl(io::kSmartRcvDriveData, block, io::kSendCmdInParamsSize, block, kBlockSize,
                       &returned))
      continue;
    if (CopyResult(IdentifySerialText(block + io::kScoBuffer), out, size)) return true;
  }
  return false;
}

namespace PopMgr {
namespace {

constexpr size_t kDescriptorBytes = 1000;  // STORAGE_DEVICE_DESCRIPTOR buffer
constexpr size_t kSendCmdInBytes = 32;     // SENDCMDINPARAMS without its data
constexpr size_t kSendCmdOutBytes = 529;   // SENDCMDOUTPARAMS with 512 data bytes
constexpr size_t kIdentifySerial = 20;     // words 10 to 19
constexpr size_t kIdentifySerialBytes = 20;
constexpr size_t kIdentifyModel = 54;  // words 27 to 46
constexpr size_t kIdentifyModelBytes = 40;
constexpr size_t kDescriptorTextMax = 259;

std::string UpToNull(const char* p, size_t max) {
  const void* end = std::memchr(p, 0, max);
  return std::string(p, end ? static_cast<size_t>(static_cast<const char*>(end) - p) : max);
}

// An ATA text of the IDENTIFY data: pairs put right, cut at the first null,
// white space trimmed.
std::string AtaText(const uint8_t* data, size_t length) {
  // Holds the longest field passed in, the 40-byte model. The copy has no check of its own, so a
  // longer field needs a larger buffer.
  char buffer[64] = {};
  std::memcpy(buffer, data, length);
  // Swapping comes before the cut, since a null may sit in the wrong half of its pair and
  // FixAtaString needs the full even length.
  FixAtaString(buffer, length);
  return std::string(TrimAsciiSpace(UpToNull(buffer, length)));
}

// The descriptor's text at `offset`, at most `max` characters; nothing
// outside the buffer is read.
std::string DescriptorText(const std::vector<uint8_t>& desc, uint32_t offset, size_t max) {
  if (offset >= desc.size()) return std::string();
  // The limit is the whole buffer, not the count the device returned; bytes it did not fill are 0
  // and end the text.
  size_t avail = desc.size() - offset;
  return UpToNull(reinterpret_cast<const char*>(desc.data()) + offset, avail < max ? avail : max);
}

bool SkippedBus(uint32_t bus) {
  switch (bus) {
    case 1:   // BusTypeScsi
    case 4:   // BusType1394
    case 7:   // BusTypeUsb
    case 10:  // BusTypeiScsi
    case 14:  // BusTypeVirtual
    case 15:  // BusTypeFileBackedVirtual
      return true;
    default:
      return false;
  }
}

// Descriptor serials need their pairs swapped before Windows 8 (6.2).
int DescriptorSwap() {
  const plat::OsVersionInfoEx& v = GetOSVersionCheck()->m_info;
  bool win8 = v.dwMajorVersion > 6 || (v.dwMajorVersion == 6 && v.dwMinorVersion >= 2);
  return win8 ? 0 : 1;
}

}  // namespace

int ReadDiskId(std::string& disk) {
  disk.clear();
  for (int n = 0; n < kMaxDrives; ++n) {
    const std::u16string name = PhysicalDrive(n);
    std::vector<uint8_t> desc(kDescriptorBytes, 0);
    {
      plat::Device device =
          plat::Device::Open(name, 0, plat::kFileShareRead | plat::kFileShareWrite);
      if (!device.valid()) continue;
      uint8_t query[io::kStoragePropertyQuerySize] = {};  // StorageDeviceProperty, standard query
      uint32_t returned = 0;
      if (!device.IoControl(io::kStorageQueryProperty, query, sizeof(query), desc.data(),
                            static_cast<uint32_t>(desc.size()), &returned))
        continue;
    }
    if (desc[io::kSddRemovableMedia] != 0 || SkippedBus(LoadLe32(&desc[io::kSddBusType]))) continue;

    // ATA identity.
    {
      plat::Device device = plat::Device::Open(name, plat::kGenericRead | plat::kGenericWrite,
                                               plat::kFileShareRead | plat::kFileShareWrite,
                                               plat::kFileAttributeNormal);
      if (device.valid()) {
        uint8_t version[io::kGetVersionInParamsSize] = {};
        uint32_t returned = 0;
        bool versionOk =
            device.IoControl(io::kSmartGetVersion, nullptr, 0, version, sizeof(version), &returned);
        uint8_t in[kSendCmdInBytes] = {};
        in[io::kSciDriveRegs + io::kIdeCommand] = io::kAtaIdentifyDevice;
        std::vector<uint8_t> out(kSendCmdOutBytes, 0);
        bool dataOk = device.IoControl(io::kSmartRcvDriveData, in, sizeof(in), out.data(),
                                       static_cast<uint32_t>(out.size()), &returned);
        device.Close();
        if (versionOk && dataOk) {
          const uint8_t* identify = out.data() + io::kScoBuffer;
          std::string serial = AtaText(identify + kIdentifySerial, kIdentifySerialBytes);
          std::string model = AtaText(identify + kIdentifyModel, kIdentifyModelBytes);
          if (!serial.empty()) {
            disk = serial + model;
            return 1;
          }
        }
      }
    }

    // Descriptor identity.
    const uint32_t size = LoadLe32(&desc[io::kSddSize]);
    const uint32_t vendorOffset = LoadLe32(&desc[io::kSddVendorIdOffset]);
    const uint32_t productOffset = LoadLe32(&desc[io::kSddProductIdOffset]);
    const uint32_t serialOffset = LoadLe32(&desc[io::kSddSerialNumberOffset]);
    if (!(vendorOffset < size && productOffset < size && serialOffset < size)) continue;
    if (serialOffset != 0)
      DecodeDescriptorSerial(DescriptorText(desc, serialOffset, kDescriptorTextMax), disk,
                             DescriptorSwap());
    if (disk.empty()) continue;
    std::string second;
    if (vendorOffset != 0) second = DescriptorText(desc, vendorOffset, kDescriptorTextMax);
    if (!second.empty()) second = std::string(TrimSpaces(second));
    if (productOffset != 0)
      second += DescriptorText(desc, productOffset, kDescriptorTextMax - second.size());
    if (!second.empty()) disk += TrimSpaces(second);
    return 1;
  }
  return 0;
}

void FixAtaString(char* buffer, size_t length) {
  if (!buffer || length < 2 || length % 2 != 0) return;
  size_t k = 0;
  while (k < length && buffer[k] == ' ') ++k;
  // "  BA" moves to "BA  " and then becomes "AB  ". With an odd remainder, as in " BA1", or only
  // spaces, the text is left unmoved and unswapped.
  if (k != 0) {
    size_t rest = length - k;
    if (rest < 2 || rest % 2 != 0) return;
    std::memmove(buffer, buffer + k, rest);
    // Spaces fill the freed end, so the caller's length stays valid and a later trim removes them.
    std::memset(buffer + rest, ' ', k);
    length = rest;
  }
  for (size_t i = 0; i + 1 < length; i += 2) {
    char c = buffer[i];
    buffer[i] = buffer[i + 1];
    buffer[i + 1] = c;
  }
}

void DecodeDescriptorSerial(const std::string& text, std::string& disk, int swap) {
  const std::string serial = UpToNull(text.c_str(), text.size());
  if (serial.size() >= 41 || serial.size() < 4) return;
  std::string work;
  // Only a text of exactly 40 digits is decoded; 20 digits are kept as plain text, unlike in
  // DecodeStorageSerial, which tries any length.
  bool hex = serial.size() == 40;
  for (size_t i = 0; hex && i < serial.size(); ++i) hex = IsHexDigit(serial[i]);
  if (hex) {
    for (size_t i = 0; i < 40; i += 2)
      work += static_cast<char>((HexDigitValue(serial[i]) << 4) | HexDigitValue(serial[i + 1]));
  } else {
    work = serial;
  }
  // Decoded pairs may include 00, so the text is cut again before the swap; an odd length left by
  // that cut stays unswapped.
  work = UpToNull(work.c_str(), work.size());
  if (swap == 1) FixAtaString(&work[0], work.size());
  disk = std::string(TrimAsciiSpace(work));
}

}  // namespace PopMgr
