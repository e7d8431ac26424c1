// Clock facilities: local wall-clock time and the 32-bit millisecond tick.
#pragma once

#include <cstdint>

namespace PopMgr::plat {

// GetLocalTime's fields.
struct LocalTime {
  int year = 1601;
  int month = 1;  // 1..12
  int day_of_week = 0;  // 0 Sunday
  int day = 1;    // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int milliseconds = 0;
};

LocalTime GetLocalTime();
// GetTickCount: milliseconds since start-up, wrapping at 2^32.
uint32_t TickCount();

}  // namespace PopMgr::plat
