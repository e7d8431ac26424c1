// Clang's thread-safety attributes (-Wthread-safety) on the locks and the
// members they guard; empty for compilers without them.
#pragma once

#if defined(__clang__) && defined(__has_attribute)
#if __has_attribute(capability)
// Reached only if __has_attribute exists and knows `capability`. The tests are nested because a
// preprocessor without __has_attribute could not parse both on one line.
#define POPMGR_TSA(x) __attribute__((x))
#endif
#endif
#ifndef POPMGR_TSA
// The argument vanishes, so a misspelt lock in an annotation goes unnoticed here.
#define POPMGR_TSA(x)
#endif

#define POPMGR_CAPABILITY(name) POPMGR_TSA(capability(name))
#define POPMGR_SCOPED_CAPABILITY POPMGR_TSA(scoped_lockable)
#define POPMGR_GUARDED_BY(lock) POPMGR_TSA(guarded_by(lock))
// Covers the data a pointer points to; POPMGR_GUARDED_BY covers the pointer itself.
#define POPMGR_PT_GUARDED_BY(lock) POPMGR_TSA(pt_guarded_by(lock))
#define POPMGR_ACQUIRED_BEFORE(...) POPMGR_TSA(acquired_before(__VA_ARGS__))
#define POPMGR_ACQUIRED_AFTER(...) POPMGR_TSA(acquired_after(__VA_ARGS__))
#define POPMGR_REQUIRES(...) POPMGR_TSA(requires_capability(__VA_ARGS__))
#define POPMGR_ACQUIRE(...) POPMGR_TSA(acquire_capability(__VA_ARGS__))
#define POPMGR_RELEASE(...) POPMGR_TSA(release_capability(__VA_ARGS__))
#define POPMGR_EXCLUDES(...) POPMGR_TSA(locks_excluded(__VA_ARGS__))
#define POPMGR_RETURN_CAPABILITY(lock) POPMGR_TSA(lock_returned(lock))
#define POPMGR_NO_THREAD_SAFETY_ANALYSIS POPMGR_TSA(no_thread_safety_analysis)
