// SPDX-License-Identifier: MIT
// The text that Copy puts on the clipboard as text/plain: every line break one CR LF.
#pragma once

#include <string>
#include <string_view>

// Each line break becomes one CR LF; everything else is kept. A line feed is always a break of
// its own, so blank lines stay blank. A carriage return is a break too, taken together with a
// line feed right after or before it (CR LF and LF CR are one break each), or else with a
// second carriage return right after it (CR CR is one break: three give two).
std::string UniformLineBreaks(std::string_view text);
