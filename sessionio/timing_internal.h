// Pieces of the time accounting shared inside session I/O.
#pragma once

#include "driver/platform/clock.h"

// The Julian day number of a date (a count of days that goes on across
// months and years).
long JulianDay(const dos::Date& d);
