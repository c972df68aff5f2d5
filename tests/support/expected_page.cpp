/*
 * Builds the expected page by joining the fixed texts around a name, and expands line feeds in a
 * last step over the whole, name included.
 */
#include "expected_page.h"

namespace test {

std::string page_opening()
{
    std::string joined;
    for (const std::string_view text : page_opening_texts)
        joined += text;
    return joined;
}

std::string page_closing()
{
    std::string joined;
    for (const std::string_view text : page_closing_texts)
        joined += text;
    return joined;
}

std::string crlf(std::string_view bytes)
{
    std::string out;
    for (const char c : bytes) {
        // A carriage return already present is kept, so "\r\n" becomes "\r\r\n".
        if (c == '\n')
            out += '\r';
        out += c;
    }
    return out;
}

std::string page_untranslated(std::string_view name)
{
    std::string p = page_opening();
    p += name;
    p += page_closing();
    return p;
}

std::string page(std::string_view name)
{
    return crlf(page_untranslated(name));
}

}  // namespace test
