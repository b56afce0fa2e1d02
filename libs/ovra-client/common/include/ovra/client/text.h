// Text forms of names: white space trimmed, user names lower-cased, display
// names cut at a number of characters. UTF-8 in, UTF-8 out; a byte that is
// not part of a valid sequence is kept as it is.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ovra_client::client {

// Leading and trailing Unicode White_Space removed.
std::string trim_unicode(std::string_view text);
// Whether the text holds a character that is not Unicode White_Space: what
// trim_unicode leaves something of. The one test of whether a message
// carries text, for the core and for the bridge alike.
bool has_text(std::string_view text);
// Lower case: ASCII, Latin-1, Latin Extended-A, Greek, Cyrillic, Armenian
// and the full-width Latin capitals (the scripts user names are written
// in); other characters are kept as they are.
std::string lower_unicode(std::string_view text);
// The stored form of a user name: trimmed, then lower-cased.
std::string normalise_username(std::string_view text);
// The first `n` Unicode scalar values of a UTF-8 text.
std::string first_chars(std::string_view text, std::size_t n);

// A contact user name of at least 8 bytes that begins with "unknown-".
bool is_placeholder_username(std::string_view name) noexcept;

}  // namespace ovra_client::client
