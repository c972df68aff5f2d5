// The name echo: the characters of the body after the field prefix, copied
// into the greeting line as the page shows them. One table says which
// characters are not shown as they came and what stands in their place;
// the character-at-a-time path and the run-at-a-time path both read it.
#pragma once

#include <array>
#include <string_view>

struct echo_rule {
    char byte;              // a character of the name
    std::string_view text;  // what the page shows in its place
};

// A one-byte text takes its character's place (the form's encoding writes
// a space as '+'); a longer one is the character reference of one of the
// five markup characters of HTML.
inline constexpr std::array<echo_rule, 6> echo_table {{
    {'+', " "},
    {'&', "&amp;"},
    {'<', "&lt;"},
    {'>', "&gt;"},
    {'"', "&quot;"},
    {'\'', "&#39;"},
}};

// Whether a row's text is a character reference rather than one byte in
// its character's place.
constexpr bool echo_is_reference(const echo_rule& rule)
{
    return rule.text.size() > 1;
}

// Returns the character reference for a byte, or an empty text for a byte
// that is written as it is (the form's '+' included: it has no reference).
constexpr std::string_view echo_reference(unsigned char c)
{
    for (const echo_rule& rule : echo_table) {
        if (echo_is_reference(rule) && c == static_cast<unsigned char>(rule.byte))
            return rule.text;
    }
    return {};
}

// Writes one character of the name through the response stream as
// echo_table says. Returns c, or -1 when any byte it became was dropped.
int echo_putc(unsigned char c);

// Reads up to name_size characters of the body through the request stream
// and writes each through the response stream as echo_table says, stopping
// early at the body's end. Returns the number of characters read.
int echo_name(int name_size);
