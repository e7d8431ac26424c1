/*
 * Version of PopMgrSub.dll and of its headers: the one place it is set. The
 * build reads the four numbers from this file for the version resources of
 * the DLL, the peer and the demo host and for the CMake package; CHANGELOG.md
 * heads its first entry with it. What each number may change: CHANGELOG.md,
 * "Versions and compatibility". Each number is 0 to 255 (POPMGR_VERSION).
 */
#ifndef POPMGR_VERSION_H
#define POPMGR_VERSION_H

#define POPMGR_VERSION_MAJOR 1
#define POPMGR_VERSION_MINOR 1
#define POPMGR_VERSION_PATCH 0
#define POPMGR_VERSION_BUILD 2

#define POPMGR_VERSION_TEXT_(x) #x
#define POPMGR_VERSION_TEXT(x) POPMGR_VERSION_TEXT_(x)
/* "1.1.0.2" */
#define POPMGR_VERSION_STRING                                            \
  POPMGR_VERSION_TEXT(POPMGR_VERSION_MAJOR)                              \
  "." POPMGR_VERSION_TEXT(POPMGR_VERSION_MINOR) "." POPMGR_VERSION_TEXT( \
      POPMGR_VERSION_PATCH) "." POPMGR_VERSION_TEXT(POPMGR_VERSION_BUILD)
/* One number for #if comparisons: 0x01010002 for 1.1.0.2. */
#define POPMGR_VERSION                                                                         \
  ((POPMGR_VERSION_MAJOR << 24) | (POPMGR_VERSION_MINOR << 16) | (POPMGR_VERSION_PATCH << 8) | \
   POPMGR_VERSION_BUILD)

#endif /* POPMGR_VERSION_H */
