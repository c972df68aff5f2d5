#include "expected_page.h"

namespace test {

std::string_view page_opening()
{
    return "Content-type: text/html\n\n<HTML>\n<HEAD>\n<TITLE>Merrowgate</TITLE>\n"
           "</HEAD>\n<BODY>\n<CENTER>\n<H1>Hello, ";
}

std::string_view page_closing()
{
    return " !</H1>\n<H1>This page is just for you!</H1>\n</CENTER>\n</BODY>\n</HTML>\n";
}

std::string crlf(std::string_view bytes)
{
    std::string out;
    for (const char c : bytes) {
        if (c == '\n')
            out += '\r';
        out += c;
    }
    return out;
}

std::string page_untranslated(std::string_view name)
{
    std::string p(page_opening());
    p += name;
    p += page_closing();
    return p;
}

std::string page(std::string_view name)
{
    return crlf(page_untranslated(name));
}

}  // namespace test
