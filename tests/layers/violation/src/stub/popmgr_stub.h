#pragma once
#include "channel/channel.h"
