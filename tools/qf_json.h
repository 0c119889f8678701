// qf_json: the JSON texts of the qf tool. Bodies typed in any layout are checked and laid
// out as the server's reader reads them; replies and notifications are wrapped into
// the one-object-per-line output of --json.
#pragma once

#include <string>
#include <string_view>

namespace qf::cli {

// A body the server's reader reads as it was meant: one object, members laid out
// recursively as {"key": value, "key": value}, nested objects at any depth, arrays of
// scalars as [1, 2], keys and strings without '\', '"', control bytes or any of {}[].
// true with *out the laid-out text; false with *problem (what is wrong) and *offset
// (the byte of text where it is), for anything the reader would refuse or misread.
bool lay_out_body(std::string_view text, std::string* out, std::string* problem, size_t* offset);

// text as a JSON string, quotes and escapes included.
std::string json_string(std::string_view text);
// text itself when it is one whole JSON value (any JSON, escapes and null included),
// else text as a JSON string: either way a valid JSON value.
std::string json_value_or_string(std::string_view text);

}  // namespace qf::cli
