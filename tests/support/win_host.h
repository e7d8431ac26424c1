// Helpers of the Windows test programs that host PopMgrSub.dll.
#pragma once

#include <windows.h>

#include <cstdio>
#include <string>

#include "PopMgr/IPopMgr.h"
#include "support/win_process.h"

namespace wintest {

// `text` into a host buffer of `capacity` characters, cut and terminated; its
// length (the stub reads the buffer, not the result).
inline int CopyToHost(const wchar_t* text, wchar_t* buffer, int capacity) {
  if (!buffer || capacity <= 0) return 0;
  lstrcpynW(buffer, text, capacity);
  return lstrlenW(buffer);
}

// GetPopMgr of a loaded PopMgrSub.dll: null when there is no module or no
// export, or the export returned null.
inline PopMgr::IPopMgr* StubOf(HMODULE dll) {
  auto get = dll ? reinterpret_cast<PFN_GetPopMgr>(
                       reinterpret_cast<void*>(GetProcAddress(dll, "GetPopMgr")))
                 : nullptr;
  return get ? get() : nullptr;
}

// The client of the host programs: a fixed id and age stage; it takes its
// events and does nothing with them. A host that does something with them
// overrides OnEvent or OnEventData.
class FixedClient : public PopMgr::ClientBase {
 public:
  FixedClient(std::wstring id, std::wstring ageStage)
      : m_id(std::move(id)), m_ageStage(std::move(ageStage)) {}
  virtual ~FixedClient() = default;
  int POPMGR_THISCALL GetId(PopMgrWChar* buffer, int capacity) override {
    return CopyToHost(m_id.c_str(), buffer, capacity);
  }
  int POPMGR_THISCALL GetAgeStage(PopMgrWChar* buffer, int capacity) override {
    return CopyToHost(m_ageStage.c_str(), buffer, capacity);
  }
  int POPMGR_THISCALL OnEventData(const char*, int) override { return 0; }
  int POPMGR_THISCALL OnEvent(int) override { return 0; }
  const std::wstring& Id() const { return m_id; }

 private:
  const std::wstring m_id;
  const std::wstring m_ageStage;
};

inline Record*& FaultRecord() {
  static Record* record = nullptr;
  return record;
}

// Makes the faulting thread go on in `next` (which must not return) once the
// handler has returned: the process then ends from a plain call rather than
// from inside the exception's dispatch, which Wine does not always survive
// (the Wine process itself died with SIGSEGV now and then).
inline LONG ContinueIn(EXCEPTION_POINTERS* info, void (*next)()) {
  CONTEXT* context = info->ContextRecord;
#ifdef _WIN64
  // As after a call: the return address's slot below a 16-byte boundary.
  context->Rsp = ((context->Rsp - 256) & ~static_cast<DWORD64>(15)) - 8;
  context->Rip = reinterpret_cast<DWORD64>(next);
#else
  context->Esp = ((context->Esp - 256) & ~static_cast<DWORD>(15)) - 4;
  context->Eip = reinterpret_cast<DWORD>(next);
#endif
  return EXCEPTION_CONTINUE_EXECUTION;
}

[[noreturn]] inline void EndAfterFault() {
  TerminateProcess(GetCurrentProcess(), 9);
  ExitProcess(9);
}

inline LONG CALLBACK OnFault(EXCEPTION_POINTERS* info) {
  const DWORD code = info->ExceptionRecord->ExceptionCode;
  if (code != EXCEPTION_ACCESS_VIOLATION && code != EXCEPTION_ILLEGAL_INSTRUCTION &&
      code != EXCEPTION_PRIV_INSTRUCTION && code != STATUS_HEAP_CORRUPTION)
    return EXCEPTION_CONTINUE_SEARCH;
  char line[32];
  std::snprintf(line, sizeof line, "fault=0x%08lx", static_cast<unsigned long>(code));
  if (Record* record = FaultRecord()) record->Line(line);
  return ContinueIn(info, &EndAfterFault);
}

// From now on a fault on any thread of the process (code run from an
// unmapped library, a wild write) appends "fault=CODE" to `record` and ends
// the process with exit code 9.
inline void RecordFaults(Record* record) {
  FaultRecord() = record;
  AddVectoredExceptionHandler(1, OnFault);
}

#ifdef POPMGR_BUILT_DLL
// PopMgrSub.dll loaded from `path`, provided the file the loader mapped holds
// the bytes of the library this build made (POPMGR_BUILT_DLL, the build tree's
// own file, set by popmgr_dll_beside): a copy that missed a rebuild would test
// an older library. Null, with the reason on stderr, otherwise.
inline HMODULE LoadBuiltLibrary(const wchar_t* path) {
  HMODULE dll = LoadLibraryW(path);
  if (!dll) {
    std::fprintf(stderr, "cannot load %ls (error %lu)\n", path, GetLastError());
    return nullptr;
  }
  wchar_t loaded[MAX_PATH] = {};
  GetModuleFileNameW(dll, loaded, MAX_PATH);
  const std::string bytes = ReadAll(loaded);
  if (bytes.empty() || bytes != ReadAll(POPMGR_BUILT_DLL)) {
    std::fprintf(stderr, "%ls is not the library this build made (%ls)\n", loaded,
                 POPMGR_BUILT_DLL);
    FreeLibrary(dll);
    return nullptr;
  }
  return dll;
}
#endif

}  // namespace wintest
