// The page routine: the same page for every request, with the name that
// the form posted copied into the first heading.
#include "page.h"

#include <array>
#include <string_view>

#include "name_echo.h"
#include "request_input.h"
#include "response_output.h"

namespace {

constexpr std::array<std::string_view, 9> page_opening = {
    "Content-type: text/html\n",
    "\n",
    "<HTML>\n",
    "<HEAD>\n",
    "<TITLE>Merrowgate</TITLE>\n",
    "</HEAD>\n",
    "<BODY>\n",
    "<CENTER>\n",
    "<H1>Hello, ",
};

constexpr std::array<std::string_view, 5> page_closing = {
    " !</H1>\n",
    "<H1>This page is just for you!</H1>\n",
    "</CENTER>\n",
    "</BODY>\n",
    "</HTML>\n",
};

// The body is "name=...": four letters of key and an equals sign, dropped
// unread whatever they are.
constexpr int field_prefix = 5;

}  // namespace

// The process entry's arguments play no part: the command line, and every
// variable but CONTENT_LENGTH, are not looked at.
int page::main(int /*argc*/, char** /*argv*/, char** /*envp*/)
{
    // Both loops unrolled, so that each text's copy has a constant length
    // (bench/RESULTS.md, the fast paths).
#pragma GCC unroll 16
    for (const std::string_view text : page_opening)
        response_puts(text);

    for (int i = 0; i < field_prefix; ++i)
        request_getc();

    // Written as a bound so that no length, however negative, overflows.
    const int length = request_length();
    echo_name(length > field_prefix ? length - field_prefix : 0);

#pragma GCC unroll 16
    for (const std::string_view text : page_closing)
        response_puts(text);
    return 0;
}
