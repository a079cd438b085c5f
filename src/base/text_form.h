// The service's text forms of values, in one place: quoted texts, float
// texts, percent escapes, and the UTF-8 decoding all of them rest on. These
// texts reach files on disk, JSON answers, error messages and log lines, so
// each one is written here once and every package calls it. Pure functions;
// thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tidemill::textform {

// The rune that starts at s[i], stored in `rune`; returns its length in
// bytes, or 0 when s[i] does not start a valid sequence (a stray or cut-short
// byte, an overlong form, a surrogate, or a value past U+10FFFF).
size_t DecodeRune(std::string_view s, size_t i, char32_t& rune);
// Appends the UTF-8 form of `rune` (at most U+10FFFF).
void AppendRune(std::string& out, char32_t rune);

// A double-quoted, escaped form of `s`: quotes, backslashes and characters
// that do not print are escaped (\n, \t, \x7f, \u0085 and the like), each byte that
// does not start valid UTF-8 as \xHH, so a quoted value can never break a
// line in two. Characters past U+00FF are taken as printable.
std::string Quote(std::string_view s);

// The text of a float in format 'e' (exponent), 'f' (fixed) or 'g' (the
// shorter of the two, see below), with the shortest digits that read back as
// `f`. NaN and the infinities are "NaN",
// "+Inf" and "-Inf". 'g' takes the exponent form when the
// decimal exponent is below -4 or at least 6 ("1e-05", "1e+06"); the
// exponent has a sign and at least two digits.
std::string FormatFloat(double f, char format);
// A finite float as JSON texts of the service write it: fixed notation, the
// exponent form below 1e-6 and from 1e21 on ("1e-7", "1e+21"), the shortest
// digits that read back.
std::string FormatJSONFloat(double f);

// Percent-escapes every byte but the unreserved ones (letters, digits, "-",
// "_", ".", "~") and those in `keep`; with `space_plus` a blank becomes "+".
std::string PercentEscape(std::string_view s, std::string_view keep, bool space_plus = false);
// One path segment: every byte escaped but the unreserved ones and
// "$&+:=@" ("/" escaped).
std::string PathEscape(std::string_view s);
// One query name or value: every byte escaped but the unreserved ones, a
// blank as "+".
std::string QueryEscape(std::string_view s);

}  // namespace tidemill::textform
