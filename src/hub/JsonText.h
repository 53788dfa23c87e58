// JSON string contents, the one escaper of the bridge (the status and the
// usage reports): quotes, backslashes and control characters escaped (the
// short forms \t, \n and \r, \u00XX for the others), every well-formed
// UTF-8 character kept, and U+FFFD for each byte that is none, so that text
// from other programs or the system in any bytes always gives valid JSON.
#pragma once

#include <string>

std::string escapeJson(const std::string& text);
