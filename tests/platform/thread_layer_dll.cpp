// thread_layer.dll: the DLL's thread layer on its own, for its Windows test.
// It exports the layer's calls (thread_layer.def) and one probe that has to
// run inside the DLL: an exception thrown by a pthread_once initialiser,
// which on x86 cannot unwind through the frames of another module.
#include <pthread.h>

namespace {

pthread_once_t g_once = PTHREAD_ONCE_INIT;
int g_runs = 0;

void ThrowingInit() {
  ++g_runs;
  throw 1;
}

void CountingInit() { ++g_runs; }

}  // namespace

// 1: the first caller's initialiser threw through pthread_once; 2: the next
// caller then ran its own; 4: a third caller ran none.
extern "C" int thread_layer_once_after_throw() {
  int result = 0;
  try {
    pthread_once(&g_once, ThrowingInit);
  } catch (int) {
    result |= 1;
  }
  if (pthread_once(&g_once, CountingInit) == 0 && g_runs == 2) result |= 2;
  if (pthread_once(&g_once, ThrowingInit) == 0 && g_runs == 2) result |= 4;
  return result;
}
