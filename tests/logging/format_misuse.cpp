// Each case must fail to compile: a SmartLog call whose arguments do not fit
// its format. Compiled only by the tests that expect the compile to fail.
#include "logging/smart_log.h"

void Misuse() {
#if POPMGR_MISUSE == 1
  SmartLogW(u"client %d", u"not a number");
#elif POPMGR_MISUSE == 2
  SmartLogW(u"client %s", 42);
#elif POPMGR_MISUSE == 3
  SmartLogW(u"client %s %d", u"a");
#elif POPMGR_MISUSE == 4
  SmartLogA("client %s", u"wide text in an 8-bit format");
#elif POPMGR_MISUSE == 5
  SmartLogW(u"client %n", 1);
#else
  SmartLogW(u"client %s = %d", u"a", 1);  // the control: this one builds
#endif
}

int main() {
  Misuse();
  return 0;
}
