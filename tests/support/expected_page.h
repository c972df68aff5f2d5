// The page greet must answer with, written once for every C++ test: the
// black-box tests, the fault tests and the Windows parent.
#pragma once

#include <string>
#include <string_view>

namespace test {

// The page for a name given as it must appear in the page (already
// escaped, line feeds still bare), with CR LF line ends.
std::string page(std::string_view name);

// The same, as handed to the response stream: line feeds not yet expanded.
std::string page_untranslated(std::string_view name);

// The texts before the name and after it, as handed to the response stream.
std::string_view page_opening();
std::string_view page_closing();

// Every line feed as CR LF, as standard output receives it.
std::string crlf(std::string_view bytes);

}  // namespace test
