// The CONTENT_LENGTH look-up and conversion as tables of cases, run both
// against the request stream itself and against the whole program.
#pragma once

#include <string>
#include <vector>

namespace test {

struct length_case {
    std::vector<std::string> env;  // the whole environment
    int length;                    // what request_length must give
    bool high_bytes;               // holds bytes above 0x7F (see below)
};

// Where the variable is found among the entries of the environment.
const std::vector<length_case>& length_lookup_cases();

// How the value converts, as the one entry CONTENT_LENGTH=value.
const std::vector<length_case>& length_value_cases();

// Rows marked high_bytes hold bytes above 0x7F, which must reach the
// look-up unchanged. A raw byte environment (POSIX) carries them; an
// environment kept as UTF-16 and converted for the program may not.

}  // namespace test
