#include "machine_id/mid2.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <new>

#include "machine_id/crc8.h"
#include "machine_id/os_version.h"
#include "machine_id/sha1.h"
#include "platform/codepage.h"
#include "platform/registry.h"
#include "platform/security.h"
#include "platform/thread.h"
#include "text/bytes.h"
#include "text/text.h"

namespace PopMgr {

const InterfaceId kIidIUnknown = {
    0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const InterfaceId kIidINewMID = {
    0x88D6FFD4, 0x88B6, 0x4943, {0xAF, 0x29, 0xC5, 0xCA, 0x67, 0xBA, 0xFC, 0xD1}};
const InterfaceId kIidIExtend = {
    0x191FF683, 0x45BC, 0x472E, {0xAA, 0xFF, 0x2F, 0x9E, 0x2B, 0x43, 0x4B, 0x56}};

bool operator==(const InterfaceId& a, const InterfaceId& b) {
  return a.data1 == b.data1 && a.data2 == b.data2 && a.data3 == b.data3 &&
         std::memcmp(a.data4, b.data4, sizeof(a.data4)) == 0;
}

namespace {

constexpr char16_t kMid2Key[] = u"SOFTWARE\\ComCorvid";
constexpr char16_t kValueM2[] = u"m2";
constexpr char16_t kValueM2Old[] = u"m2_old";
constexpr uint32_t kHardwareMask = HW_MAC | HW_DISK | HW_CPU;
constexpr uint32_t kMacOrDisk = HW_MAC | HW_DISK;
constexpr uint32_t kCachedReadBytes = 100;
constexpr size_t kCachedBytes = 90;  // 44 characters and the terminating null
constexpr size_t kIdUnits = 44;
// The 40 id digits and two flag digits; the CRC digits follow at indexes 42 and 43.
constexpr size_t kCrcInputUnits = 42;

bool StartsWithGuidMark(const std::u16string& text) {
  return text.size() >= 8 &&
         EqualsIgnoreAsciiCase(std::u16string_view(text).substr(0, 8), u"ffffffff");
}

std::u16string Widen(const std::string& ascii) {
  return std::u16string(ascii.begin(), ascii.end());
}

std::string ThreadAnsi(const std::u16string& text) {
  return plat::WideToMultiByte(plat::kCodePageThreadAnsi, text);
}

// The number at the start of the text as "%x" scanning reads it; 0 when
// there is none.
uint32_t ScanHex(std::u16string_view text) {
  size_t i = 0;
  while (i < text.size() && IsAsciiSpace(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) negative = text[i++] == u'-';
  // The prefix is skipped only when a hexadecimal digit follows it. A bare "0x" therefore reads as
  // the digit 0 and stops at the x.
  if (i + 2 < text.size() && text[i] == u'0' && AsciiLower(text[i + 1]) == u'x' &&
      IsHexDigit(text[i + 2]))
    i += 2;
  uint32_t value = 0;
  for (; i < text.size() && IsHexDigit(text[i]); ++i)
    value = value * 16 + static_cast<uint32_t>(HexDigitValue(text[i]));
  return negative ? 0u - value : value;
}

std::u16string HexByte(uint32_t byte) {
  std::u16string text;
  AppendHex(&text, byte & 0xFF, 2);
  return text;
}

// The process's single CMID2, built in place by the first GetMID2 and
// destroyed with the module's other static objects.
struct Mid2Instance {
  alignas(CMID2) unsigned char storage[sizeof(CMID2)];
  // Set after the constructor has finished, so the destructor never runs on raw storage.
  bool built = false;
  ~Mid2Instance() {
    if (built) reinterpret_cast<CMID2*>(storage)->~CMID2();
  }
};

Mid2Instance g_instance;
std::atomic<int> g_instanceState{0};  // 0 absent, 1 being built, 2 built
// Set once the object is fully constructed; a non-null value lets GetMID2 skip the construction
// step.
std::atomic<CMID2*> g_object{nullptr};

_BaseModule::CMutex g_idTextLock;
// An empty first unit means that no id has been computed yet.
char16_t g_idText[kMid2BufferUnits] POPMGR_GUARDED_BY(g_idTextLock) = {};

}  // namespace

CMID2::CMID2(Mid2Source source) : m_source(source ? source : &Mid2IdText) {}

CMID2::~CMID2() = default;

// The two bases each contain their own IUnknown, so the casts must pick the right subobject and
// adjust the pointer. IUnknown is answered with the INewMID part whichever interface is asked,
// which keeps the object's COM identity the same. No reference is added because none are counted.
HResult CMID2::QueryInterface(const InterfaceId& iid, void** object) {
  if (!object) return kEPointer;
  if (iid == kIidIUnknown || iid == kIidINewMID) {
    *object = static_cast<INewMID*>(this);
  } else if (iid == kIidIExtend) {
    *object = static_cast<IExtend*>(this);
  } else {
    *object = nullptr;
    return kENoInterface;
  }
  return kSOk;
}

HResult CMID2::GetNewMID(char16_t* buffer, int count) {
  if (!buffer || count < 1) return kEInvalidArg;
  // Double-checked locking: the acquire load pairs with the release store below, so a thread that
  // sees 1 also sees the finished m_id. The second test under the lock stops a waiting thread from
  // computing again.
  if (m_computed.load(std::memory_order_acquire) == 0) {
    _BaseModule::CAutoLocker lock(&m_lock);
    if (m_computed.load(std::memory_order_relaxed) == 0) {
      std::memset(m_id, 0, sizeof(m_id));
      // The source runs with m_lock held, and the default source takes g_idTextLock inside it.
      // Code that took the two locks in the opposite order could deadlock.
      std::u16string text = m_source();
      // A text of 50 or more units would leave no room for the null. On failure m_computed stays
      // 0, so the next call tries again, and the caller's buffer is not touched.
      if (text.empty() || text.size() >= static_cast<size_t>(kMid2BufferUnits)) return kEFail;
      std::memcpy(m_id, text.data(), text.size() * sizeof(char16_t));
      m_computed.store(1, std::memory_order_release);
    }
  }
  buffer[0] = 0;
  size_t length = std::char_traits<char16_t>::length(m_id);
  // One unit is reserved for the null: a count of 45 takes a whole 44-character id, a count of 10
  // its first 9 characters.
  size_t n = length < static_cast<size_t>(count) - 1 ? length : static_cast<size_t>(count) - 1;
  std::memcpy(buffer, m_id, n * sizeof(char16_t));
  buffer[n] = 0;
  return kSOk;
}

HResult GetMID2(char16_t* buffer, int count) {
  if (!buffer || count < kMid2BufferUnits) return kEInvalidArg;
  CMID2* object = g_object.load(std::memory_order_acquire);
  if (!object) {
    int expected = 0;
    // Exactly one thread moves the state from 0 to 1 and constructs the object; the others poll
    // until it reaches 2.
    if (g_instanceState.compare_exchange_strong(expected, 1)) {
      object = new (g_instance.storage) CMID2();
      g_instance.built = true;
      // The pointer must be stored before the state becomes 2, because waiting threads load it as
      // soon as they see that state.
      g_object.store(object, std::memory_order_release);
      g_instanceState.store(2);
    } else {
      while (g_instanceState.load() != 2) plat::SleepMs(1);
      object = g_object.load(std::memory_order_acquire);
    }
  }
  INewMID* mid = static_cast<INewMID*>(object);
  return mid->GetNewMID(buffer, count);
}

std::u16string Mid2IdText() {
  // The lock is held for the whole computation, including its possible pause, so concurrent first
  // callers wait and then share one result.
  _BaseModule::CMutexLock lock(g_idTextLock);
  if (g_idText[0] == 0) {
    std::u16string id;
    ComputeMID2(&id);
    size_t n = id.size() < kMid2BufferUnits - 1 ? id.size() : kMid2BufferUnits - 1;
    std::memcpy(g_idText, id.data(), n * sizeof(char16_t));
    g_idText[n] = 0;
  }
  return std::u16string(g_idText);
}

void ResetMid2IdTextForTest() {
  _BaseModule::CMutexLock lock(g_idTextLock);
  // A CMID2 that has already computed its id keeps its own copy in m_id, and the registry value
  // stays too.
  std::memset(g_idText, 0, sizeof(g_idText));
}

void ComputeMID2(std::u16string* out, const Mid2Options& options) {
  out->clear();

  // The process counts as elevated before Windows major version 6 and when the elevation cannot be
  // determined.
  int elevated = 1;
  if (GetOSVersionCheck()->m_info.dwMajorVersion >= 6) {
    plat::TokenElevationResult token = plat::QueryProcessElevation();
    if (token.known) elevated = token.elevated ? 1 : 0;
  }

  std::u16string cached;
  int isGuid = 0;
  const int cachedOk = ReadCachedMID2(&cached, &isGuid);
  if (cachedOk && !elevated) {
    *out = cached;  // a process without elevation never replaces a valid id
    return;
  }

  HardwareInfo hw;
  CollectHardware(hw, kHardwareMask);
  // f0 keeps the sources found by the first read, for comparison after a second one.
  uint32_t f0 = hw.flags;

  if (!(f0 & kMacOrDisk)) {
    if (cachedOk && isGuid) {
      *out = cached;  // a GUID id stays while no card and no disk can be read
      return;
    }
  } else if (cachedOk) {
    // An unelevated process with a valid cached id has already returned, so this rebuild is made
    // with elevated set to 1 and is comparable with an id stored by an elevated run.
    if (!BuildMID2(hw, out, elevated)) {
      *out = cached;
      return;
    }
    // The hardware still gives the stored id, so nothing is written and no pause is needed, even
    // if one source is missing.
    if (EqualsIgnoreAsciiCase(*out, cached)) return;
    f0 = hw.flags;
  }

  // A missing source gets one more chance after a pause.
  bool changed = false;
  if ((f0 & kMacOrDisk) != kMacOrDisk) {
    if (options.sleep)
      options.sleep(options.recollectDelayMs);
    else
      plat::SleepMs(options.recollectDelayMs);
    CollectHardware(hw, kHardwareMask);
    // Only the set of sources is compared. If the flags are equal, an id built from the first read
    // stands even when a text has changed.
    changed = hw.flags != f0;
  }

  // The text is still empty when there was no valid cached id, or when a cached non-GUID id met a
  // first read without card and disk.
  if (changed || out->empty()) {
    int hashed = BuildMID2(hw, out, elevated);
    // Reached with a cached GUID only if the first read found a card or disk and the second lost
    // both.
    if (!hashed && cachedOk && isGuid) {
      *out = cached;
      return;
    }
  }
  WriteCachedMID2(*out, cached);
}

int BuildMID2(const HardwareInfo& hw, std::u16string* out, int elevated) {
  uint32_t flags = hw.flags;
  out->clear();
  int failed = 0;
  // A card or a disk is required; the processor text alone does not identify a machine and leads
  // to the GUID branch.
  if (flags & kMacOrDisk) {
    std::string text;
    // The order MAC, disk, processor is part of the id; changing it would change the hash.
    if (flags & HW_MAC) text += hw.mac;
    if (flags & HW_DISK) text += hw.disk;
    if (flags & HW_CPU) text += hw.cpu;
    *out = Widen(Sha1Hex(text));
    flags |= ID_FROM_HASH;
  } else {
    failed = 1;
    std::array<uint8_t, 16> guid;
    if (plat::CreateGuid(&guid)) {
      *out = u"ffffffff";
      // Eight mark digits and 16 bytes of two digits each make 40, the same length as a SHA-1 in
      // hexadecimal.
      for (uint8_t b : guid) *out += HexByte(b);
      flags = ID_FROM_GUID;
    }
  }
  if (out->empty()) {
    *out = std::u16string(40, u'0');
    failed = 1;
  } else if (!elevated && !StartsWithGuidMark(*out)) {
    // Marks an id made without elevation while keeping its length. A later elevated run builds the
    // unmarked form, finds it different from the cached one and replaces it. The GUID mark is left
    // alone because ReadCachedMID2 recognises GUID ids by it.
    out->replace(0, 8, u"eeeeeeee");
  }
  // The CRC covers the 42 characters before it, the same range that ReadCachedMID2 checks.
  std::string crcInput = ThreadAnsi(*out) + ThreadAnsi(HexByte(flags));
  uint8_t crc = Crc8Maxim(crcInput);
  *out += HexByte(flags) + HexByte(crc);
  return failed ? 0 : 1;
}

int ReadCachedMID2(std::u16string* cached, int* isGuid) {
  *isGuid = 0;
  plat::RegKey key = plat::RegKey::Open(plat::RegRoot::LocalMachine, kMid2Key,
                                        plat::kKeyQueryValue | plat::kKeyWow64_32Key);
  if (!key.valid()) return 0;
  uint32_t type = 0;
  std::vector<uint8_t> data;
  if (key.QueryValue(kValueM2, &type, &data, kCachedReadBytes) != plat::kErrorSuccess) return 0;
  if (type != plat::kRegSz && type != plat::kRegExpandSz) return 0;
  if (data.size() != kCachedBytes) return 0;
  std::u16string units(kIdUnits + 1, u'\0');
  for (size_t i = 0; i < units.size(); ++i)
    units[i] = static_cast<char16_t>(LoadLe16(&data[2 * i]));
  if (units[kIdUnits] != 0) return 0;

  std::u16string_view crcText(units.data() + kCrcInputUnits,
                              std::char_traits<char16_t>::length(units.data() + kCrcInputUnits));
  uint32_t stored = ScanHex(crcText);
  std::u16string head(units.data(), kCrcInputUnits);
  if (Crc8Maxim(ThreadAnsi(head)) != stored) return 0;

  *cached = std::u16string(units.c_str());
  *isGuid = StartsWithGuidMark(*cached) ? 1 : 0;
  return 1;
}

int WriteCachedMID2(const std::u16string& id, const std::u16string& previous) {
  plat::RegKey key = plat::RegKey::Open(plat::RegRoot::LocalMachine, kMid2Key,
                                        plat::kKeySetValue | plat::kKeyWow64_32Key);
  // An existing key is opened with no more than the right to set values; creating it is the
  // fallback.
  if (!key.valid())
    key = plat::RegKey::Create(plat::RegRoot::LocalMachine, kMid2Key,
                               plat::kKeyWrite | plat::kKeyWow64_32Key);
  if (!key.valid()) return 0;
  // The previous id is saved before "m2" is overwritten. A failure here is ignored, since the
  // return value reports the "m2" write alone.
  if (!previous.empty() && !EqualsIgnoreAsciiCase(previous, id)) {
    std::vector<uint8_t> old = plat::RegSzBytes(previous);
    key.SetValue(kValueM2Old, plat::kRegSz, old.data(), static_cast<uint32_t>(old.size()));
  }
  std::vector<uint8_t> bytes = plat::RegSzBytes(id);
  return key.SetValue(kValueM2, plat::kRegSz, bytes.data(), static_cast<uint32_t>(bytes.size())) ==
                 plat::kErrorSuccess
             ? 1
             : 0;
}

}  // namespace PopMgr
