// Disk serial decoding over arbitrary bytes: DecodeStorageSerial with any
// descriptor and offset, IdentifySerialText and FixAtaString against small
// models, DecodeDescriptorSerial, and the drive readers of both machine ids
// over a simulated drive and SCSI port that answer with arbitrary bytes.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_targets.h"
#include "fuzz_util.h"
#include "machine_id/disk_serial.h"
#include "platform/ioctl_layout.h"
#include "platform/sim/sim_device.h"

using namespace PopMgr;

namespace popmgr_fuzz {
namespace {

namespace io = plat::ioctl;
using Bytes = std::vector<uint8_t>;

bool HasNull(const std::string& s) { return s.find('\0') != std::string::npos; }

// The range from tab to carriage return also covers line feed, vertical tab and form feed, so the
// test matches isspace in the C locale and stays defined for negative char values.
bool IsCSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

void CheckStorageSerial(const Bytes& desc, int32_t offset) {
  // Exact-size copies, so a read past the data is caught.
  const std::string plain = DecodeStorageSerial(desc.data(), desc.size(), offset, false);
  const std::string swapped = DecodeStorageSerial(desc.data(), desc.size(), offset, true);
  FUZZ_CHECK(plain.size() <= kStorageSerialMax && !HasNull(plain));
  // Zero, negative and past-the-end offsets must all give an empty serial.
  if (offset <= 0 || static_cast<size_t>(offset) >= desc.size()) FUZZ_CHECK(plain.empty());
  // Swapping exchanges the pairs of the plain result; an odd one loses its last character.
  std::string expect = plain;
  // For example "ABCDE" becomes "BADCE", and dropping the odd last character leaves "BADC".
  for (size_t i = 0; i + 1 < expect.size(); i += 2) std::swap(expect[i], expect[i + 1]);
  if (expect.size() % 2 == 1) expect.pop_back();
  FUZZ_CHECK(swapped == expect);
}

// Needs at least 40 bytes: words 10 to 19 are bytes 20 to 39, each word holding its first
// character in the high byte.
void CheckIdentifySerial(const Bytes& identify) {
  char model[21] = {};
  for (int w = 10; w < 20; ++w) {
    model[2 * (w - 10)] = static_cast<char>(identify[2 * w + 1]);
    model[2 * (w - 10) + 1] = static_cast<char>(identify[2 * w]);
  }
  // Stops at index 1, so a serial of 20 spaces is expected to come back as one space, not as empty
  // text.
  for (int i = 19; i >= 1 && model[i] == ' '; --i) model[i] = '\0';
  const std::string text = IdentifySerialText(identify.data());
  // Building the string from a char pointer ends it at the first zero byte, so a zero inside the
  // serial cuts the expected text there.
  FUZZ_CHECK(text == std::string(model));
}

// Takes its own copy because FixAtaString edits in place. Buffers of odd length or under two bytes
// must come back unchanged.
void CheckFixAtaString(Bytes buffer) {
  Bytes expect = buffer;
  const size_t length = expect.size();
  if (length >= 2 && length % 2 == 0) {
    size_t k = 0;
    while (k < length && expect[k] == ' ') ++k;
    size_t n = length;
    bool swap = true;
    if (k != 0) {
      // Leading spaces move to the end before the swap: "  ABCD" becomes "ABCD  " and then "BADC
      // ". If the rest is odd or shorter than two, as in " ABC", nothing moves or swaps.
      if (length - k < 2 || (length - k) % 2 != 0) {
        swap = false;
      } else {
        expect.erase(expect.begin(), expect.begin() + static_cast<long>(k));
        expect.insert(expect.end(), k, ' ');
        n = length - k;
      }
    }
    if (swap)
      for (size_t i = 0; i + 1 < n; i += 2) std::swap(expect[i], expect[i + 1]);
  }
  PopMgr::FixAtaString(reinterpret_cast<char*>(buffer.data()), buffer.size());
  FUZZ_CHECK(buffer == expect);
}

void CheckDescriptorSerial(const Bytes& bytes, int swap) {
  const std::string text(bytes.begin(), bytes.end());
  // The input may hold zero bytes, so the length that counts runs only to the first one.
  const size_t serial = std::strlen(text.c_str());
  std::string disk = "untouched";
  PopMgr::DecodeDescriptorSerial(text, disk, swap);
  // Only lengths 4 to 40 are decoded; for others the output string must keep its old value.
  if (serial >= 41 || serial < 4) {
    FUZZ_CHECK(disk == "untouched");
    return;
  }
  FUZZ_CHECK(disk.size() <= 40 && !HasNull(disk));
  if (!disk.empty()) FUZZ_CHECK(!IsCSpace(disk.front()) && !IsCSpace(disk.back()));
}

// One drive and one SCSI port whose every answer comes from the input.
struct DriveAnswers {
  int drive = 0;
  bool open_with_access = true;
  bool descriptor_ok = true, version_ok = true, identify_ok = true, scsi_ok = true;
  Bytes descriptor, version, identify, scsi;
};

// The handler captures the answers by value, so the installed devices don't depend on the caller's
// struct. The reset first removes devices left by an earlier input.
void InstallDrive(const DriveAnswers& a) {
  plat::sim::ResetDevices();
  auto answer = [a](const plat::sim::IoRequest& r, Bytes* out) {
    switch (r.code) {
      case io::kStorageQueryProperty:
        *out = a.descriptor;
        return a.descriptor_ok;
      case io::kSmartGetVersion:
        *out = a.version;
        return a.version_ok;
      case io::kSmartRcvDriveData:
        *out = a.identify;
        return a.identify_ok;
      case io::kScsiMiniport:
        *out = a.scsi;
        return a.scsi_ok;
      default:
        return false;
    }
  };
  const std::string drive = "\\\\.\\PhysicalDrive" + std::to_string(a.drive);
  const std::string port = "\\\\.\\Scsi" + std::to_string(a.drive) + ":";
  plat::sim::AddDevice(std::u16string(drive.begin(), drive.end()),
                       plat::sim::SimDevice{answer, !a.open_with_access});
  plat::sim::AddDevice(std::u16string(port.begin(), port.end()),
                       plat::sim::SimDevice{answer, !a.open_with_access});
}

// A reader writes a text that fits, or leaves the buffer as it was.
template <typename Reader>
void CheckSerialReader(Reader read) {
  char out[100];
  // The fill exposes a partial write on failure, and a missing terminator on success.
  std::memset(out, 'x', sizeof out);
  if (read(out, sizeof out)) {
    FUZZ_CHECK(std::memchr(out, 0, sizeof out) != nullptr);
  } else {
    for (char c : out) FUZZ_CHECK(c == 'x');
  }
}

void CheckDriveReaders(const DriveAnswers& answers) {
  InstallDrive(answers);
  CheckSerialReader(ReadIdeSerial);
  CheckSerialReader(ReadScsiSerial);
  CheckSerialReader(ReadStorageSerial);
  CheckSerialReader(ReadSmartSerial);
  // Starts non-empty so that a reader returning 0 without clearing the string fails the check
  // below.
  std::string disk = "left over";
  const int found = PopMgr::ReadDiskId(disk);
  FUZZ_CHECK(found == (disk.empty() ? 0 : 1));
  FUZZ_CHECK(!HasNull(disk));
  // Checked after all five readers, so a handle left open by any of them is caught.
  FUZZ_CHECK(plat::sim::OpenDeviceCount() == 0);
  plat::sim::ResetDevices();
}

}  // namespace

// The order of the reads from the splitter defines the input layout; changing it gives saved
// inputs another meaning. In mode, bit 0 selects the offset range, bit 1 runs the drive readers
// and bits 4 to 7 give the drive number.
void FuzzDiskSerials(const uint8_t* data, size_t size) {
  InputSplitter in(data, size);
  const uint8_t mode = in.Byte();
  const uint32_t raw_offset = in.U32();
  // Its size also bounds the usual offset: 100 bytes allow 0 to 107, which includes some rejected
  // offsets. The added 8 keeps the divisor above zero when the descriptor is empty.
  const Bytes descriptor = in.PieceU16(12000);
  // Mostly an offset inside the descriptor, sometimes any 32-bit value.
  const int32_t offset = (mode & 1) ? static_cast<int32_t>(raw_offset)
                                    : static_cast<int32_t>(raw_offset % (descriptor.size() + 8));
  CheckStorageSerial(descriptor, offset);

  Bytes identify = in.Take(io::kIdentifyDataSize);
  // Pads a short take with zeros, since the check indexes fixed positions without testing the
  // size.
  identify.resize(io::kIdentifyDataSize, 0);
  CheckIdentifySerial(identify);

  const Bytes ata = in.Piece();
  CheckFixAtaString(ata);
  // The limit of 64 lets texts exceed the 40 characters that are still decoded.
  const Bytes serial = in.Piece(64);
  CheckDescriptorSerial(serial, 0);
  CheckDescriptorSerial(serial, 1);

  if (mode & 2) {
    DriveAnswers answers;
    const uint8_t flags = in.Byte();
    answers.drive = (mode >> 4) & 15;
    // A set bit means failure, so a zero flags byte lets every request succeed.
    answers.open_with_access = !(flags & 1);
    answers.descriptor_ok = !(flags & 2);
    answers.version_ok = !(flags & 4);
    answers.identify_ok = !(flags & 8);
    answers.scsi_ok = !(flags & 16);
    answers.descriptor = descriptor;
    answers.version = in.Piece(32);
    answers.identify = in.PieceU16(700);
    answers.scsi = in.PieceU16(700);
    CheckDriveReaders(answers);
  }
}

}  // namespace popmgr_fuzz

POPMGR_FUZZ_ENTRY(popmgr_fuzz::FuzzDiskSerials)
