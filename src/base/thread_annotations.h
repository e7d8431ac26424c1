// The thread-safety attribute macros live with the platform, whose simulation
// uses them too.
#pragma once

#include "platform/thread_annotations.h"
