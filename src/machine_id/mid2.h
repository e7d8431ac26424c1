// Version-2 machine id: 40 hexadecimal characters that identify the computer
// (SHA-1 of hardware texts, or a GUID), the flags byte and a CRC-8, 44
// lower-case characters in all. It is cached in HKLM "SOFTWARE\ComCorvid"
// (32-bit view) and served by CMID2, one process-wide COM-style object.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "base/locker.h"
#include "machine_id/hardware_info.h"

// x86 COM calling conventions: interface methods are __stdcall, the one
// destructor slot is __thiscall. The native 64-bit build has one convention.
#if defined(_MSC_VER)
#define MID2_STDCALL __stdcall
#define MID2_THISCALL __thiscall
#elif defined(__i386__)
#define MID2_STDCALL __attribute__((stdcall))
#define MID2_THISCALL __attribute__((thiscall))
#else
#define MID2_STDCALL
#define MID2_THISCALL
#endif

namespace PopMgr {

using HResult = int32_t;
constexpr HResult kSOk = 0;
constexpr HResult kENotImpl = static_cast<HResult>(0x80004001u);
constexpr HResult kENoInterface = static_cast<HResult>(0x80004002u);
constexpr HResult kEPointer = static_cast<HResult>(0x80004003u);
constexpr HResult kEFail = static_cast<HResult>(0x80004005u);
constexpr HResult kEInvalidArg = static_cast<HResult>(0x80070057u);

// Capacity of an id buffer in UTF-16 units; GetMID2 refuses smaller ones.
constexpr int kMid2BufferUnits = 50;

// GUID layout.
struct InterfaceId {
  uint32_t data1;
  uint16_t data2;
  uint16_t data3;
  uint8_t data4[8];
};
bool operator==(const InterfaceId& a, const InterfaceId& b);

extern const InterfaceId kIidIUnknown;  // {00000000-0000-0000-C000-000000000046}
extern const InterfaceId kIidINewMID;   // {88D6FFD4-88B6-4943-AF29-C5CA67BAFCD1}
extern const InterfaceId kIidIExtend;   // {191FF683-45BC-472E-AAFF-2F9E2B434B56}

// Slots 1 to 3 of both interfaces.
class IUnknown {
 public:
  virtual HResult MID2_STDCALL QueryInterface(const InterfaceId& iid, void** object) = 0;
  virtual uint32_t MID2_STDCALL AddRef() = 0;
  virtual uint32_t MID2_STDCALL Release() = 0;

 protected:
  ~IUnknown() = default;
};

// The primary interface; its operations (slots 4 to 11) are not implemented.
class IExtend : public IUnknown {
 public:
  virtual HResult MID2_STDCALL Extend4(uintptr_t a, uintptr_t b) = 0;
  virtual HResult MID2_STDCALL Extend5(uintptr_t a, uintptr_t b) = 0;
  virtual HResult MID2_STDCALL Extend6(uintptr_t a, uintptr_t b, uintptr_t c) = 0;
  virtual HResult MID2_STDCALL Extend7(uintptr_t a, uintptr_t b) = 0;
  virtual HResult MID2_STDCALL Extend8(uintptr_t a, uintptr_t b, uintptr_t c) = 0;
  virtual HResult MID2_STDCALL Extend9(uintptr_t a, uintptr_t b, uintptr_t c) = 0;
  // Slot 10: Invoke(a, b, c) is InvokeEx(a, 0, b, c).
  virtual HResult MID2_STDCALL Invoke(uintptr_t a, uintptr_t b, uintptr_t c) = 0;
  virtual HResult MID2_STDCALL InvokeEx(uintptr_t a, uintptr_t flags, uintptr_t b, uintptr_t c) = 0;

 protected:
  ~IExtend() = default;
};

class INewMID : public IUnknown {
 public:
  // Slot 4: the id into buffer (count units). kSOk, or kEFail when no id
  // could be produced.
  virtual HResult MID2_STDCALL GetNewMID(char16_t* buffer, int count) = 0;

 protected:
  ~INewMID() = default;
};

// IExtend with every operation answering kENotImpl, followed by the one
// destructor slot (slot 12) of the MSVC layout. It is declared here, not in
// CMID2, so that it stays slot 12 in GCC's table as well (GCC appends
// CMID2's overrides of INewMID behind it).
class CEmptyExtendImpl : public IExtend {
 public:
  HResult MID2_STDCALL Extend4(uintptr_t, uintptr_t) override { return kENotImpl; }
  HResult MID2_STDCALL Extend5(uintptr_t, uintptr_t) override { return kENotImpl; }
  HResult MID2_STDCALL Extend6(uintptr_t, uintptr_t, uintptr_t) override { return kENotImpl; }
  HResult MID2_STDCALL Extend7(uintptr_t, uintptr_t) override { return kENotImpl; }
  HResult MID2_STDCALL Extend8(uintptr_t, uintptr_t, uintptr_t) override { return kENotImpl; }
  HResult MID2_STDCALL Extend9(uintptr_t, uintptr_t, uintptr_t) override { return kENotImpl; }
  HResult MID2_STDCALL Invoke(uintptr_t a, uintptr_t b, uintptr_t c) override {
    return InvokeEx(a, 0, b, c);
  }
  HResult MID2_STDCALL InvokeEx(uintptr_t, uintptr_t, uintptr_t, uintptr_t) override {
    return kENotImpl;
  }
  // Slot 12, with the signature of MSVC's scalar deleting destructor.
  virtual void* MID2_THISCALL DestructorSlot(unsigned int flags) = 0;

 protected:
  ~CEmptyExtendImpl() = default;
};

// Computes the id text once per process; empty when none could be made.
using Mid2Source = std::u16string (*)();

// The object behind GetMID2. Reference counting is not kept: the process has
// one static instance that lives until the process ends.
class CMID2 final : public CEmptyExtendImpl, public INewMID {
 public:
  explicit CMID2(Mid2Source source = nullptr);  // null: the process-wide id text
  ~CMID2();
  CMID2(const CMID2&) = delete;
  CMID2& operator=(const CMID2&) = delete;

  HResult MID2_STDCALL QueryInterface(const InterfaceId& iid, void** object) override;
  uint32_t MID2_STDCALL AddRef() override { return 2; }
  uint32_t MID2_STDCALL Release() override { return 1; }
  HResult MID2_STDCALL GetNewMID(char16_t* buffer, int count) override;
  // The instance belongs to the process: calling the slot destroys nothing.
  void* MID2_THISCALL DestructorSlot(unsigned int flags) override { return this; }

 private:
  _BaseModule::CCriticalSection m_lock;
  std::atomic<uint32_t> m_computed{0};
  char16_t m_id[kMid2BufferUnits] = {};
  Mid2Source m_source;
};

// The id into buffer (count units, at least 50). kEInvalidArg for a null
// buffer or a smaller count; otherwise what GetNewMID of the process-wide
// object answers.
HResult GetMID2(char16_t* buffer, int count);

// Delay before the hardware is read a second time.
constexpr uint32_t kMid2RecollectDelayMs = 500;

struct Mid2Options {
  uint32_t recollectDelayMs = kMid2RecollectDelayMs;
  std::function<void(uint32_t ms)> sleep;  // null: plat::SleepMs
};

// Computes the id: from the registry cache, the hardware or a GUID, and
// stores it when it should replace the cached one.
void ComputeMID2(std::u16string* out, const Mid2Options& options = Mid2Options());

// The 44-character id of the hardware texts in hw (or a GUID, or zeros).
// 1 when it was hashed from hardware, 0 for the GUID and zero forms.
int BuildMID2(const HardwareInfo& hw, std::u16string* out, int elevated);

// 1 when "m2" holds an intact id, which is then in *cached; *isGuid tells
// whether it begins with "ffffffff". *cached is left alone otherwise.
int ReadCachedMID2(std::u16string* cached, int* isGuid);

// Writes id to "m2", and previous to "m2_old" when it is not empty and
// differs from id. 1 when "m2" was written.
int WriteCachedMID2(const std::u16string& id, const std::u16string& previous);

// The process-wide id text (at most 49 characters): computed by the first
// call that gets a non-empty one, then returned unchanged.
std::u16string Mid2IdText();

// Tests only: empties the process-wide id text.
void ResetMid2IdTextForTest();

}  // namespace PopMgr
