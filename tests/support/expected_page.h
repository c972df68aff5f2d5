// The page greet must answer with, written once for every C++ test: the
// black-box tests, the fault tests, the fuzzers' model and the Windows
// parent.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace test {

// The texts before the name and after it, one by one as the page routine
// hands them to the response stream: where a batch ends depends on them.
inline constexpr std::array<std::string_view, 9> page_opening_texts = {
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
inline constexpr std::array<std::string_view, 5> page_closing_texts = {
    " !</H1>\n",
    "<H1>This page is just for you!</H1>\n",
    "</CENTER>\n",
    "</BODY>\n",
    "</HTML>\n",
};

// The page for a name given as it must appear in the page (already
// escaped, line feeds still bare), with CR LF line ends.
std::string page(std::string_view name);

// The same, as handed to the response stream: line feeds not yet expanded.
std::string page_untranslated(std::string_view name);

// The texts before the name and after it, joined.
std::string page_opening();
std::string page_closing();

// Every line feed as CR LF, as standard output receives it.
std::string crlf(std::string_view bytes);

}  // namespace test
