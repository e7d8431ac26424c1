/*
 * Produces the version-1 machine id, preferring a stored value over reading hardware. GetMID calls
 * ComputeMID and widens its result to UTF-16. ComputeMID returns early when ReadCachedMID accepts
 * the registry value; otherwise it joins the hardware texts, hashes them with HashMID and stores
 * the result through WriteCachedMID. HashMID also makes the check digest of the stored value, so a
 * change to it alters new ids and invalidates stored ones.
 */
#include "machine_id/mid.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "machine_id/disk_serial.h"
#include "machine_id/mac_address.h"
#include "machine_id/bounded_text.h"
#include "machine_id/md5.h"
#include "machine_id/processor_text.h"
#include "machine_id/reg_text.h"
#include "platform/codepage.h"
#include "platform/cpu.h"
#include "platform/registry.h"
#include "text/text.h"

namespace PopMgr {
namespace {

constexpr size_t kIdLength = 32;
constexpr size_t kIdentitySize = 4096;
constexpr size_t kPartSize = 100;
constexpr char kFailedIdentity[] = "Mid2Failed";

// strncat-style append with a limit on the whole buffer.
void AppendBounded(char* buffer, size_t size, const char* text) {
  // Text that does not fit is cut by snprintf; a buffer with room for nothing but its terminator
  // stays as it is.
  size_t used = std::strlen(buffer);
  if (used + 1 >= size) return;
  std::snprintf(buffer + used, size - used, "%s", text);
}

void TrimTrailingSpaces(char* text) {
  size_t n = std::strlen(text);
  while (n > 0 && text[n - 1] == ' ') text[--n] = '\0';
}

bool EqualNoCase(const char* a, const char* b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (AsciiLower(static_cast<char>(x)) != AsciiLower(static_cast<char>(y))) return false;
    // Both characters are equal here, so a null ends both texts and nothing behind it is read.
    if (x == 0) return true;
  }
  return true;
}

bool ReadMidValue(const char16_t* name, size_t capacity, std::string* text) {
  plat::RegKey key = plat::RegKey::Open(plat::RegRoot::LocalMachine, kMidKeyPath,
                                        plat::kKeyQueryValue | plat::kKeyWow64_32Key);
  return ReadAnsiValue(key, name, capacity, text);
}

}  // namespace
}  // namespace PopMgr

// The operations of the version-1 id are global names; their helpers live in PopMgr.
using namespace PopMgr;

void HashMID(const char* text, char* out, size_t size) {
  if (!out || size == 0) return;
  char input[260] = {};
  CopyBounded(input, sizeof(input), text ? text : "");
  CMd5 md5;
  md5.Update(input, std::strlen(input));
  uint8_t digest[16];
  md5.Final(digest);
  // The second finalisation works on the state the first one left and overwrites its digest.
  // Removing either call would change the ids and make stored values fail the check in
  // ReadCachedMID.
  md5.Final(digest);
  char hex[33] = {};
  for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
  std::memset(out, 0, size);
  CopyBounded(out, size, hex);
  for (char* p = out; *p; ++p) *p = AsciiLower(*p);
}

bool ReadCachedMID(char* out, size_t size) {
  if (!out || size < kIdLength) return false;
  std::string value;
  if (!ReadMidValue(u"mid", 1024, &value) || value.size() != 2 * kIdLength) return false;
  std::string id = value.substr(0, kIdLength);
  char digest[kIdLength + 1] = {};
  HashMID(id.c_str(), digest, sizeof(digest));
  if (!EqualNoCase(digest, value.c_str() + kIdLength, kIdLength)) return false;
  // 32 characters and the null need 33 bytes, so a size of 32 passes the first test but is refused
  // here.
  if (id.size() + 1 > size) return false;
  std::memcpy(out, id.c_str(), id.size() + 1);
  return true;
}

void WriteCachedMID(const char* id) {
  char digest[128] = {};
  HashMID(id, digest, sizeof(digest));
  char value[260] = {};
  CopyBounded(value, sizeof(value), id);
  AppendBounded(value, sizeof(value), digest);

  plat::RegKey key =
      plat::RegKey::Create(plat::RegRoot::LocalMachine, kMidKeyPath,
                           plat::kKeyQueryValue | plat::kKeySetValue | plat::kKeyWow64_32Key);
  if (!key.valid()) return;
  // The old value must be saved before "mid" is overwritten below. A regular 64-character value
  // differs from the bare 32-character id, so it is kept even when it carries the same id.
  std::string old;
  // An old value that is exactly the bare id is dropped, not kept.
  if (ReadAnsiValue(key, u"mid", 256, &old) && old != id) WriteAnsiValue(key, u"mid_old", old);
  WriteAnsiValue(key, u"mid", value);
}

void ComputeMID(char* out, size_t size) {
  if (!out || size < kIdLength) return;
  if (ReadCachedMID(out, size)) return;

  char identity[kIdentitySize] = {};
  GetCpuString(identity, sizeof(identity));

  char part[kPartSize] = {};
  // The first reader that succeeds ends the chain, so the order of the calls decides which serial
  // enters the id.
  if (ReadIdeSerial(part, sizeof(part)) || ReadScsiSerial(part, sizeof(part)) ||
      ReadStorageSerial(part, sizeof(part)) || ReadSmartSerial(part, sizeof(part))) {
    TrimTrailingSpaces(part);
    AppendBounded(identity, sizeof(identity), part);
  }
  std::memset(part, 0, sizeof(part));
  if (ReadNetworkCardMac(part, sizeof(part)) || ReadNetBiosMac(part, sizeof(part)))
    AppendBounded(identity, sizeof(identity), part);

  // Without any hardware text a fixed text is hashed, so the caller still gets an id. That id is
  // not cached, and the next call tries the hardware again.
  const bool failed = identity[0] == '\0';
  if (failed) CopyBounded(identity, sizeof(identity), kFailedIdentity);
  HashMID(identity, out, size);
  if (!failed) WriteCachedMID(out);
}

int GetMID(char16_t* out, uint32_t count) {
  if (!out || count == 0) return 0;
  char id[260] = {};
  ComputeMID(id, sizeof(id));
  std::memset(out, 0, count * sizeof(char16_t));
  std::u16string wide = plat::MultiByteToWide(plat::kCodePageThreadAnsi, id);
  // The bounded format's limit of count - 1 units leaves count - 2 characters.
  size_t n = count >= 2 ? count - 2 : 0;
  // With count 34 all 32 characters arrive, with 33 only 31. Counts 1 and 2 give an empty text and
  // still return 1. The zeroed buffer supplies the terminator.
  if (wide.size() < n) n = wide.size();
  std::memcpy(out, wide.data(), n * sizeof(char16_t));
  return 1;
}
