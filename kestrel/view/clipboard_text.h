// The text that Copy puts on the clipboard as text/plain: every line break one CR LF.
#pragma once

#include <string>
#include <string_view>

// In this order: every LF becomes CR; every pair CR CR (from the left, without overlap) becomes
// one CR, since a CR LF pair has just become one; every CR becomes CR LF.
std::string UniformLineBreaks(std::string_view text);
