#pragma once
// Points in time as whole Unix seconds, random identifiers, and the deterministic
// per-host spreading of periodic work over a window.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>

#include "core/clock.h"

namespace ks {

// Unsigned 32-bit count of seconds since the Unix epoch.
using Ts = uint32_t;

namespace ts {

Ts Now();
Ts FromTime(WallTime t);
WallTime Time(Ts t);

// t rounded down to a multiple of window, then RandomlyWithinNext: the same instant
// for every t of one window, chosen by the salt (for example a host id).
Ts RandomlyWithin(Ts t, Ts window, std::initializer_list<uint64_t> salts = {});
// t plus (first four bytes of the MD5 of t + salt, as four big-endian bytes) modulo
// window. A window of 0 leaves t as it is.
Ts RandomlyWithinNext(Ts t, Ts window, std::initializer_list<uint64_t> salts = {});

}  // namespace ts

// `length` bytes from the system's secure random source as lower-case hex.
std::string Rand(size_t length = 16);

}  // namespace ks
