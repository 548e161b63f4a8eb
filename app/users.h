// The caller's record in PCBoard 14.x's USERS file: fixed 400-byte records,
// record 1 first, no header. ReadUserRecord fills the session record's user
// fields from record USERRECNO of A.USERFILE; WriteUserRecord reads that
// record again as the file holds it now and puts back only the door's own
// fields (SECURITY, DATAPHONE, COMMENT2), under one lock, synced: a change
// another node or the BBS made meanwhile is kept, and every other byte
// stays as it is.
//
// Both return one of three refusals, or kNone when they went ahead (the
// numbers are the refusals' old result codes):
//   kNoUserFile  USERFILE is empty (a message in light red)
//   kNotPcb14    DROPTYPE is not a PCBoard 14.x one (no message)
//   kNotFound    USERFILE names no existing file (a message in light red)
// Everything else is a dos::DosError for the door's error handler:
//   63  a record number below 1, or a write to a record the file does not hold
//   62  a read of a record the file does not hold (wholly or in part)
//   70  the record is locked by another node beyond the lock wait
//    5  a SECURITY outside 0 to 255 (its byte in the record)
//   and the file errors of the platform layer.
#pragma once

#include <array>
#include <cstdint>

enum class UserRefusal { kNone = 0, kNotFound = 1, kNotPcb14 = 2, kNoUserFile = 3 };

[[nodiscard]] UserRefusal ReadUserRecord();
[[nodiscard]] UserRefusal WriteUserRecord();

// Microsoft Binary Format double, as BASIC's MKDMBF$/CVDMBF handle it:
// byte 7 the exponent (bias 129 for a mantissa 1.m; 0 means zero), the sign
// at the top of byte 6, the 55 fraction bits in bytes 0 to 6, low first.
using MbfDouble = std::array<uint8_t, 8>;

// Rounded to IEEE's 52 fraction bits, to nearest, ties to even. Every MBF
// value lies in the range of a double, so nothing else is lost.
double MbfToDouble(const MbfDouble& mbf);
// Exact for every double MBF can hold (2^-128 up to below 2^127 in
// magnitude). The rest: NaN, zeros and magnitudes below 2^-128 (the IEEE
// denormals among them) give MBF zero; infinities and magnitudes of 2^127
// and beyond give the largest MBF value of the same sign.
MbfDouble DoubleToMbf(double value);
