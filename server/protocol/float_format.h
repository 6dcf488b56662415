// Float texts of the protocol: JSON numbers, log (debug) forms and the value named in decoder
// errors.
//
// All three start from the shortest decimal digits that read back to the same value at the
// value's own precision, and differ only in how those digits are laid out.
#pragma once

#include <string>

namespace zorvi::server {

// JSON number: plain notation for 1e-5 <= |x| < 1e16 (f32: 1e-6 < ... < 1e13), exponent form
// otherwise; whole numbers keep ".0"; NaN and the infinities are the bare word null.
std::string json_float(double value);
std::string json_float(float value);

// Log form: ".0" on whole numbers, exponent form below 1e-4 or from 1e16 up; NaN, inf, -inf.
std::string debug_float(double value);

// The value shown in decoder errors ("floating point `1.5`"): always plain notation, ".0" on
// whole numbers; NaN, inf, -inf.
std::string display_float(double value);

}  // namespace zorvi::server
