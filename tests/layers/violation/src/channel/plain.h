#pragma once
#include "stub/popmgr_stub.h"
