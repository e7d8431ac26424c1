#pragma once
#include "channel/../stub/popmgr_stub.h"
