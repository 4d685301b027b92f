// Number, boolean and duration text in the forms of Go's strconv and time packages, whose
// spellings and error texts reach users through flag values and help defaults.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace text {

using Duration = std::chrono::nanoseconds;

// Each parser throws orbelin::Error with Go's text, e.g.
// `strconv.ParseInt: parsing "abc": invalid syntax` or `time: invalid duration "x"`.
int64_t ParseInt(std::string_view s, int bits);  // base from prefix: 0x, 0o, 0b, 0, decimal
bool ParseBool(std::string_view s);
double ParseFloat(std::string_view s);
Duration ParseDuration(std::string_view s);

// FormatFloat is Go's strconv.FormatFloat(v, 'g', -1, 64): shortest digits that round-trip.
std::string FormatFloat(double v);
// FormatDuration is Go's Duration.String(): "0s", "45s", "10m0s", "1h30m0s", "1.5s", "300ms".
std::string FormatDuration(Duration d);

}  // namespace text
