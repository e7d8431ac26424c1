// The POSIX threading calls that the C++ runtime, libgcc and libprotobuf make
// inside PopMgrSub.dll, over the Win32 primitives, in place of the
// toolchain's thread library. That library keeps a record for every thread
// that waits in it (a duplicate of the thread's handle and an event), a TLS
// index and a lock with two semaphores, and an allocation per mutex that
// std::mutex never gives back; none of it is released when the DLL is
// unloaded, so every LoadLibrary/FreeLibrary of a host left them behind.
//
// Here nothing is kept per thread: a mutex is an SRW lock and a condition
// variable a CONDITION_VARIABLE, each in the object's own word; a key is a
// fiber-local slot. Only recursive and error-checking mutexes need a record
// (owner and depth), found by the mutex's address. Keys and records are
// released when the DLL is unloaded: freeing a slot runs its destructor for
// every thread that still holds a value.
//
// Linked into the DLL only (and into the test DLL of its own tests); the
// project's programs keep the toolchain's library. The DLL links without that
// library, so a call not defined here is an undefined reference; the link
// names it and the input that wants it. ARCHITECTURE.md says how to add one.
#include <windows.h>
#include <process.h>

#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <type_traits>
#include <utility>

#undef nanosleep  // pthread.h makes it a macro

namespace {

// What the code below takes from the toolchain's pthread.h, whose types and
// static initialisers the runtime's objects were compiled with.
static_assert(std::is_same_v<pthread_mutex_t, intptr_t> && std::is_same_v<pthread_cond_t, intptr_t>,
              "pthread.h changed: a mutex or condition variable is no longer one intptr_t word");
static_assert(sizeof(pthread_mutex_t) == sizeof(SRWLOCK) &&
                  sizeof(pthread_cond_t) == sizeof(CONDITION_VARIABLE),
              "pthread.h changed: the word no longer holds an SRW lock or a condition variable");
static_assert(PTHREAD_MUTEX_INITIALIZER == -1 && PTHREAD_COND_INITIALIZER == -1,
              "pthread.h changed: Primitive() expects the static initialisers to be -1");
static_assert(
    PTHREAD_RECURSIVE_MUTEX_INITIALIZER != PTHREAD_ERRORCHECK_MUTEX_INITIALIZER &&
        PTHREAD_RECURSIVE_MUTEX_INITIALIZER < -1 && PTHREAD_ERRORCHECK_MUTEX_INITIALIZER < -1,
    "pthread.h changed: the owned mutexes' initialisers must be distinct values below -1");
static_assert(std::is_same_v<pthread_once_t, long> && PTHREAD_ONCE_INIT == 0,
              "pthread.h changed: pthread_once expects a long that starts at 0");
static_assert(std::is_same_v<pthread_t, uintptr_t> && sizeof(pthread_t) >= sizeof(DWORD),
              "pthread.h changed: a thread is named by its thread id in a uintptr_t");
static_assert(std::is_unsigned_v<pthread_key_t> && std::is_unsigned_v<pthread_mutexattr_t>,
              "pthread.h changed: keys and mutex attributes are unsigned words here");

constexpr pthread_mutex_t kRecursiveInit = PTHREAD_RECURSIVE_MUTEX_INITIALIZER;
constexpr pthread_mutex_t kErrorCheckInit = PTHREAD_ERRORCHECK_MUTEX_INITIALIZER;

intptr_t LoadWord(const intptr_t* word) { return __atomic_load_n(word, __ATOMIC_ACQUIRE); }

// A static initialiser becomes the zero word of an SRW lock or condition
// variable on first use (neither ever holds -1 itself).
template <class T>
T* Primitive(intptr_t* word) {
  intptr_t expected = -1;
  if (LoadWord(word) == -1)
    __atomic_compare_exchange_n(word, &expected, 0, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
  return reinterpret_cast<T*>(word);
}

SRWLOCK g_tableLock = SRWLOCK_INIT;

// A recursive or error-checking mutex. Its word keeps its initialiser
// (a value no SRW lock takes), and the record is found by the word's address.
struct OwnedMutex {
  const pthread_mutex_t* word;
  bool recursive;
  SRWLOCK lock = SRWLOCK_INIT;
  DWORD owner = 0;  // written only by the owner
  unsigned depth = 0;
  OwnedMutex* next = nullptr;
};
OwnedMutex* g_owned = nullptr;  // guarded by g_tableLock

bool IsOwned(pthread_mutex_t value) { return value == kRecursiveInit || value == kErrorCheckInit; }

OwnedMutex* FindOwned(pthread_mutex_t* word) {
  AcquireSRWLockExclusive(&g_tableLock);
  OwnedMutex* found = g_owned;
  while (found && found->word != word) found = found->next;
  if (!found) {
    found = new (std::nothrow) OwnedMutex{word, LoadWord(word) == kRecursiveInit};
    if (found) {
      found->next = g_owned;
      g_owned = found;
    }
  }
  ReleaseSRWLockExclusive(&g_tableLock);
  return found;
}

void ForgetOwned(pthread_mutex_t* word) {
  AcquireSRWLockExclusive(&g_tableLock);
  for (OwnedMutex** at = &g_owned; *at; at = &(*at)->next) {
    if ((*at)->word != word) continue;
    OwnedMutex* gone = *at;
    *at = gone->next;
    delete gone;
    break;
  }
  ReleaseSRWLockExclusive(&g_tableLock);
}

DWORD Owner(const OwnedMutex& m) { return __atomic_load_n(&m.owner, __ATOMIC_RELAXED); }

// Keys: fiber-local slots. A slot's callback gets only the value, so each
// key has its own entry point, which calls that key's destructor. At most
// kMaxKeys at once (fewer when the process has no fiber-local slot left);
// one more makes pthread_key_create return EAGAIN.
constexpr unsigned kMaxKeys = 64;
static_assert(kMaxKeys <= PTHREAD_KEYS_MAX);
struct Key {
  DWORD slot = FLS_OUT_OF_INDEXES;
  void (*destructor)(void*) = nullptr;
};
Key g_keys[kMaxKeys];  // written under g_tableLock
bool g_keysReleased = false;
// The slot of an entry between its reservation and FlsAlloc, or between its
// key's deletion and FlsFree: no new key takes it. The fiber-local calls are
// made outside g_tableLock, as the system may hold its own lock while it runs
// the callbacks, whose destructors may lock a recursive mutex or make a key.
constexpr DWORD kSlotBusy = FLS_OUT_OF_INDEXES - 1;

bool Live(DWORD slot) { return slot != FLS_OUT_OF_INDEXES && slot != kSlotBusy; }

void SetSlot(Key* key, DWORD slot) {
  AcquireSRWLockExclusive(&g_tableLock);
  __atomic_store_n(&key->slot, slot, __ATOMIC_RELEASE);
  ReleaseSRWLockExclusive(&g_tableLock);
}

template <unsigned N>
void NTAPI RunDestructor(void* value) {
  const auto destructor = __atomic_load_n(&g_keys[N].destructor, __ATOMIC_ACQUIRE);
  if (value && destructor) destructor(value);
}

template <unsigned... N>
constexpr PFLS_CALLBACK_FUNCTION CallbacksOf(std::integer_sequence<unsigned, N...>, unsigned key) {
  constexpr PFLS_CALLBACK_FUNCTION callbacks[] = {&RunDestructor<N>...};
  return callbacks[key];
}
PFLS_CALLBACK_FUNCTION KeyCallback(unsigned key) {
  return CallbacksOf(std::make_integer_sequence<unsigned, kMaxKeys>(), key);
}

Key* KeyOf(pthread_key_t key) { return key < kMaxKeys ? &g_keys[key] : nullptr; }

DWORD SlotOf(pthread_key_t key) {
  return key < kMaxKeys ? __atomic_load_n(&g_keys[key].slot, __ATOMIC_ACQUIRE) : FLS_OUT_OF_INDEXES;
}

// pthread_once: one lock and one condition variable for every once flag.
constexpr long kOnceRunning = 2, kOnceDone = 1;
SRWLOCK g_onceLock = SRWLOCK_INIT;
CONDITION_VARIABLE g_onceChanged = CONDITION_VARIABLE_INIT;

void SetOnce(pthread_once_t* once, long state) {
  AcquireSRWLockExclusive(&g_onceLock);
  __atomic_store_n(once, state, __ATOMIC_RELEASE);
  ReleaseSRWLockExclusive(&g_onceLock);
  WakeAllConditionVariable(&g_onceChanged);
}

// Threads of pthread_create. A pthread_t is the thread's id, for every thread
// (pthread_self needs no record). The creator's share goes with join or
// detach, which take the record out of g_threads; the thread's own share
// when its routine has returned. Each thread holds a reference to the
// library until it ends, so a detached one never runs unmapped code.
struct Thread {
  void* (*routine)(void*);
  void* arg;
  void* result = nullptr;
  HMODULE module = nullptr;
  HANDLE handle = nullptr;
  DWORD id = 0;
  long shares = 2;
  Thread* next = nullptr;
};
Thread* g_threads = nullptr;  // not yet joined or detached; guarded by g_tableLock

// Takes the record of `th` out of g_threads; null when it has none.
Thread* TakeThread(pthread_t th) {
  AcquireSRWLockExclusive(&g_tableLock);
  Thread* found = nullptr;
  for (Thread** at = &g_threads; *at; at = &(*at)->next) {
    if ((*at)->id != th) continue;
    found = *at;
    *at = found->next;
    break;
  }
  ReleaseSRWLockExclusive(&g_tableLock);
  return found;
}

void Release(Thread* thread) {
  if (InterlockedDecrement(&thread->shares) == 0) delete thread;
}

unsigned __stdcall ThreadMain(void* param) {
  auto* thread = static_cast<Thread*>(param);
  const HMODULE module = thread->module;
  thread->result = thread->routine(thread->arg);
  Release(thread);
  // Releases the reference and ends the thread without returning into code
  // that the release may have unmapped.
  FreeLibraryAndExitThread(module, 0);
}

// 100 ns ticks between 1601-01-01 and 1970-01-01.
constexpr uint64_t kUnixEpochTicks = 116444736000000000ull;

void ToTimespec(uint64_t ticks100ns, timespec* ts) {
  ts->tv_sec = static_cast<time_t>(ticks100ns / 10000000u);
  ts->tv_nsec = static_cast<long>(ticks100ns % 10000000u) * 100;
}

using PreciseFn = VOID(WINAPI*)(LPFILETIME);
// Looked up when the library loads, not at the first timed wait: the look-up
// takes the loader lock, which a host that shuts the stub down from its
// DllMain holds while the library's threads wait.
const PreciseFn g_precise = reinterpret_cast<PreciseFn>(reinterpret_cast<void*>(
    GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetSystemTimePreciseAsFileTime")));

uint64_t RealTimeTicks() {
  FILETIME ft;
  if (g_precise)
    g_precise(&ft);
  else
    GetSystemTimeAsFileTime(&ft);
  return ((static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime) - kUnixEpochTicks;
}

// Milliseconds from now to the real-time instant `at`, rounded up; 0 when it has passed.
DWORD MillisecondsUntil(const timespec* at) {
  const uint64_t now = RealTimeTicks();
  const uint64_t then =
      static_cast<uint64_t>(at->tv_sec) * 10000000u + static_cast<uint64_t>(at->tv_nsec) / 100u;
  if (at->tv_sec < 0 || then <= now) return 0;
  const uint64_t ms = (then - now + 9999) / 10000;
  return ms >= INFINITE ? INFINITE - 1 : static_cast<DWORD>(ms);
}

// Gives back the keys and the mutex records when the DLL is unloaded. At
// process exit the process takes everything with it and nothing is freed.
void ReleaseAtUnload() {
  using ShutdownFn = BOOLEAN(NTAPI*)();
  const auto shuttingDown = reinterpret_cast<ShutdownFn>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "RtlDllShutdownInProgress")));
  if (shuttingDown && shuttingDown()) return;
  AcquireSRWLockExclusive(&g_tableLock);
  g_keysReleased = true;
  DWORD slots[kMaxKeys];
  unsigned count = 0;
  for (Key& key : g_keys) {
    if (Live(key.slot)) slots[count++] = key.slot;
    // The destructor stays for FlsFree's callbacks.
    __atomic_store_n(&key.slot, FLS_OUT_OF_INDEXES, __ATOMIC_RELEASE);
  }
  OwnedMutex* owned = g_owned;
  g_owned = nullptr;
  ReleaseSRWLockExclusive(&g_tableLock);
  // Outside the lock: freeing a slot runs destructors, which may lock.
  for (unsigned i = 0; i < count; ++i) FlsFree(slots[i]);
  while (owned) {
    OwnedMutex* next = owned->next;
    delete owned;
    owned = next;
  }
}

// Registered before every static object of the DLL, so it runs after all
// their destructors.
__attribute__((constructor(101))) void RegisterRelease() { atexit(ReleaseAtUnload); }

}  // namespace

extern "C" {

// An attribute object holds the mutex type, nothing else.
int pthread_mutexattr_init(pthread_mutexattr_t* attr) {
  *attr = PTHREAD_MUTEX_DEFAULT;
  return 0;
}

int pthread_mutexattr_destroy(pthread_mutexattr_t*) { return 0; }

int pthread_mutexattr_settype(pthread_mutexattr_t* attr, int type) {
  if (type != PTHREAD_MUTEX_NORMAL && type != PTHREAD_MUTEX_RECURSIVE &&
      type != PTHREAD_MUTEX_ERRORCHECK)
    return EINVAL;
  *attr = static_cast<pthread_mutexattr_t>(type);
  return 0;
}

int pthread_mutexattr_gettype(const pthread_mutexattr_t* attr, int* type) {
  *type = static_cast<int>(*attr);
  return 0;
}

int pthread_mutex_init(pthread_mutex_t* m, const pthread_mutexattr_t* attr) {
  const unsigned type = attr ? *attr : PTHREAD_MUTEX_DEFAULT;
  *m = type == PTHREAD_MUTEX_RECURSIVE    ? kRecursiveInit
       : type == PTHREAD_MUTEX_ERRORCHECK ? kErrorCheckInit
                                          : 0;
  return 0;
}

int pthread_mutex_destroy(pthread_mutex_t* m) {
  if (IsOwned(LoadWord(m))) ForgetOwned(m);
  return 0;
}

int pthread_mutex_lock(pthread_mutex_t* m) {
  if (!IsOwned(LoadWord(m))) {
    AcquireSRWLockExclusive(Primitive<SRWLOCK>(m));
    return 0;
  }
  OwnedMutex* owned = FindOwned(m);
  if (!owned) return ENOMEM;
  if (Owner(*owned) == GetCurrentThreadId()) {
    if (!owned->recursive) return EDEADLK;
    ++owned->depth;
    return 0;
  }
  AcquireSRWLockExclusive(&owned->lock);
  __atomic_store_n(&owned->owner, GetCurrentThreadId(), __ATOMIC_RELAXED);
  owned->depth = 1;
  return 0;
}

int pthread_mutex_unlock(pthread_mutex_t* m) {
  if (!IsOwned(LoadWord(m))) {
    ReleaseSRWLockExclusive(Primitive<SRWLOCK>(m));
    return 0;
  }
  OwnedMutex* owned = FindOwned(m);
  if (!owned || Owner(*owned) != GetCurrentThreadId()) return EPERM;
  if (--owned->depth == 0) {
    __atomic_store_n(&owned->owner, 0, __ATOMIC_RELAXED);
    ReleaseSRWLockExclusive(&owned->lock);
  }
  return 0;
}

int pthread_cond_destroy(pthread_cond_t*) { return 0; }

int pthread_cond_signal(pthread_cond_t* c) {
  WakeConditionVariable(Primitive<CONDITION_VARIABLE>(c));
  return 0;
}

int pthread_cond_broadcast(pthread_cond_t* c) {
  WakeAllConditionVariable(Primitive<CONDITION_VARIABLE>(c));
  return 0;
}

int pthread_cond_timedwait(pthread_cond_t* c, pthread_mutex_t* m, const struct timespec* at) {
  // Condition variables wait with plain mutexes only (std::condition_variable).
  if (IsOwned(LoadWord(m))) return EINVAL;
  const DWORD timeout = at ? MillisecondsUntil(at) : INFINITE;
  if (SleepConditionVariableSRW(Primitive<CONDITION_VARIABLE>(c), Primitive<SRWLOCK>(m), timeout,
                                0))
    return 0;
  return GetLastError() == ERROR_TIMEOUT ? ETIMEDOUT : EINVAL;
}

int pthread_cond_wait(pthread_cond_t* c, pthread_mutex_t* m) {
  return pthread_cond_timedwait(c, m, nullptr);
}

int pthread_once(pthread_once_t* once, void (*init)(void)) {
  if (__atomic_load_n(once, __ATOMIC_ACQUIRE) == kOnceDone) return 0;
  AcquireSRWLockExclusive(&g_onceLock);
  while (*once == kOnceRunning) SleepConditionVariableSRW(&g_onceChanged, &g_onceLock, INFINITE, 0);
  const bool mine = *once != kOnceDone;
  if (mine) *once = kOnceRunning;
  ReleaseSRWLockExclusive(&g_onceLock);
  if (!mine) return 0;
  try {
    init();
  } catch (...) {
    SetOnce(once, 0);  // the next caller tries again (std::call_once)
    throw;
  }
  SetOnce(once, kOnceDone);
  return 0;
}

int pthread_key_create(pthread_key_t* key, void (*destructor)(void*)) {
  AcquireSRWLockExclusive(&g_tableLock);
  unsigned i = 0;
  while (i < kMaxKeys && g_keys[i].slot != FLS_OUT_OF_INDEXES) ++i;
  if (i < kMaxKeys) {
    __atomic_store_n(&g_keys[i].slot, kSlotBusy, __ATOMIC_RELEASE);
    __atomic_store_n(&g_keys[i].destructor, destructor, __ATOMIC_RELEASE);
  }
  ReleaseSRWLockExclusive(&g_tableLock);
  if (i == kMaxKeys) return EAGAIN;
  const DWORD slot = FlsAlloc(KeyCallback(i));
  SetSlot(&g_keys[i], slot);  // FLS_OUT_OF_INDEXES gives the entry back
  if (slot == FLS_OUT_OF_INDEXES) return EAGAIN;
  *key = i;
  return 0;
}

int pthread_key_delete(pthread_key_t key) {
  // No destructor runs: FlsFree's callbacks find none, and the entry is busy
  // until they have run, so no new key's destructor gets the old values.
  AcquireSRWLockExclusive(&g_tableLock);
  Key* k = KeyOf(key);
  const DWORD slot = k ? k->slot : FLS_OUT_OF_INDEXES;
  if (Live(slot)) {
    __atomic_store_n(&k->destructor, nullptr, __ATOMIC_RELEASE);
    __atomic_store_n(&k->slot, kSlotBusy, __ATOMIC_RELEASE);
  }
  ReleaseSRWLockExclusive(&g_tableLock);
  if (!Live(slot)) return EINVAL;
  FlsFree(slot);
  SetSlot(k, FLS_OUT_OF_INDEXES);
  return 0;
}

void* pthread_getspecific(pthread_key_t key) {
  const DWORD slot = SlotOf(key);
  return Live(slot) ? FlsGetValue(slot) : nullptr;
}

int pthread_setspecific(pthread_key_t key, const void* value) {
  // After the unload's release a value has nowhere to go; it is dropped.
  if (g_keysReleased) return 0;
  const DWORD slot = SlotOf(key);
  if (!Live(slot)) return EINVAL;
  return FlsSetValue(slot, const_cast<void*>(value)) ? 0 : ENOMEM;
}

int pthread_create(pthread_t* th, const pthread_attr_t* attr, void* (*routine)(void*), void* arg) {
  if (attr) return EINVAL;  // std::thread passes none
  auto* thread = new (std::nothrow) Thread{routine, arg};
  if (!thread) return EAGAIN;
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                          reinterpret_cast<LPCWSTR>(&ThreadMain), &thread->module)) {
    delete thread;
    return EAGAIN;
  }
  // Suspended until its record is in g_threads, where join finds it.
  unsigned id = 0;
  const uintptr_t handle = _beginthreadex(nullptr, 0, ThreadMain, thread, CREATE_SUSPENDED, &id);
  if (!handle) {
    FreeLibrary(thread->module);
    delete thread;
    return EAGAIN;
  }
  thread->handle = reinterpret_cast<HANDLE>(handle);
  thread->id = id;
  AcquireSRWLockExclusive(&g_tableLock);
  thread->next = g_threads;
  g_threads = thread;
  ReleaseSRWLockExclusive(&g_tableLock);
  *th = id;
  ResumeThread(thread->handle);
  return 0;
}

int pthread_join(pthread_t th, void** result) {
  if (th == GetCurrentThreadId()) return EDEADLK;
  Thread* thread = TakeThread(th);
  if (!thread) return ESRCH;
  WaitForSingleObject(thread->handle, INFINITE);
  if (result) *result = thread->result;
  CloseHandle(thread->handle);
  Release(thread);
  return 0;
}

int pthread_detach(pthread_t th) {
  Thread* thread = TakeThread(th);
  if (!thread) return ESRCH;
  CloseHandle(thread->handle);
  Release(thread);
  return 0;
}

pthread_t pthread_self(void) { return GetCurrentThreadId(); }

int pthread_equal(pthread_t a, pthread_t b) { return a == b; }

int pthread_num_processors_np(void) {
  DWORD_PTR process = 0, system = 0;
  if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system) || !process) return 1;
  return __builtin_popcount(static_cast<unsigned>(process));
}

int sched_yield(void) {
  SwitchToThread();
  return 0;
}

int nanosleep(const struct timespec* request, struct timespec* remain) {
  if (!request || request->tv_sec < 0 || request->tv_nsec < 0 || request->tv_nsec >= 1000000000) {
    errno = EINVAL;
    return -1;
  }
  uint64_t ms = static_cast<uint64_t>(request->tv_sec) * 1000u +
                (static_cast<uint64_t>(request->tv_nsec) + 999999u) / 1000000u;
  while (ms > 0) {
    const DWORD step = ms >= INFINITE ? INFINITE - 1 : static_cast<DWORD>(ms);
    Sleep(step);
    ms -= step;
  }
  if (remain) remain->tv_sec = 0, remain->tv_nsec = 0;
  return 0;
}

int clock_gettime(clockid_t clock, struct timespec* ts) {
  if (!ts) {
    errno = EINVAL;
    return -1;
  }
  if (clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE) {
    ToTimespec(RealTimeTicks(), ts);
    return 0;
  }
  if (clock == CLOCK_MONOTONIC) {
    LARGE_INTEGER counter, frequency;
    QueryPerformanceCounter(&counter);
    QueryPerformanceFrequency(&frequency);
    const uint64_t c = static_cast<uint64_t>(counter.QuadPart);
    const uint64_t f = static_cast<uint64_t>(frequency.QuadPart);
    ts->tv_sec = static_cast<time_t>(c / f);
    ts->tv_nsec = static_cast<long>((c % f) * 1000000000u / f);
    return 0;
  }
  if (clock == CLOCK_PROCESS_CPUTIME_ID || clock == CLOCK_THREAD_CPUTIME_ID) {
    FILETIME created, exited, kernel, user;
    const BOOL ok = clock == CLOCK_PROCESS_CPUTIME_ID
                        ? GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)
                        : GetThreadTimes(GetCurrentThread(), &created, &exited, &kernel, &user);
    if (ok) {
      const auto ticks = [](const FILETIME& t) {
        return (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
      };
      ToTimespec(ticks(kernel) + ticks(user), ts);
      return 0;
    }
  }
  errno = EINVAL;
  return -1;
}

}  // extern "C"
