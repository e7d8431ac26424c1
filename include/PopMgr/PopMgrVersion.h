/*
 * Version of PopMgrSub.dll and of its headers. The build reads the four
 * numbers from this file for the DLL's version resource, so a header and the
 * DLL it came with carry the same version.
 */
#ifndef POPMGR_VERSION_H
#define POPMGR_VERSION_H

#define POPMGR_VERSION_MAJOR 1
#define POPMGR_VERSION_MINOR 0
#define POPMGR_VERSION_PATCH 0
#define POPMGR_VERSION_BUILD 1

#define POPMGR_VERSION_TEXT_(x) #x
#define POPMGR_VERSION_TEXT(x) POPMGR_VERSION_TEXT_(x)
/* "1.0.0.1" */
#define POPMGR_VERSION_STRING                                            \
  POPMGR_VERSION_TEXT(POPMGR_VERSION_MAJOR)                              \
  "." POPMGR_VERSION_TEXT(POPMGR_VERSION_MINOR) "." POPMGR_VERSION_TEXT( \
      POPMGR_VERSION_PATCH) "." POPMGR_VERSION_TEXT(POPMGR_VERSION_BUILD)
/* One number for #if comparisons: 0x01000001 for 1.0.0.1. */
#define POPMGR_VERSION                                                                         \
  ((POPMGR_VERSION_MAJOR << 24) | (POPMGR_VERSION_MINOR << 16) | (POPMGR_VERSION_PATCH << 8) | \
   POPMGR_VERSION_BUILD)

#endif /* POPMGR_VERSION_H */
