/* Plays the library in the Windows tests: copied into an installation
   folder and loaded, so that its module handle has that path. */
#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  (void)instance;
  (void)reason;
  (void)reserved;
  return TRUE;
}
