#include "length_cases.h"

#include <climits>

namespace test {

const std::vector<length_case>& length_lookup_cases()
{
    static const std::vector<length_case> cases = {
        {{"CONTENT_LENGTH=14"}, 14, false},
        {{}, 0, false},
        {{"PATH=/bin", "CONTENT_LENGTH=9", "HOME=/"}, 9, false},
        // The name is matched with lower-case letters as capitals, nothing else.
        {{"content_length=12"}, 12, false},
        {{"Content_Length=7"}, 7, false},
        {{"CONTENT-LENGTH=7"}, 0, false},
        {{"CONTENT_LENGTH_X=5"}, 0, false},
        {{"CONTENT_LENGTHS=5"}, 0, false},
        {{"CONTENT_LENGT=5"}, 0, false},
        {{"CONTENT_LENGTH"}, 0, false},
        {{"XCONTENT_LENGTH=5"}, 0, false},
        {{"\xC3ONTENT_LENGTH=5"}, 0, true},
        // The first matching entry wins.
        {{"CONTENT_LENGTH=3", "CONTENT_LENGTH=9"}, 3, false},
        {{"content_length=4", "CONTENT_LENGTH=9"}, 4, false},
        {{"CONTENT_LENGTH_X=5", "CONTENT_LENGTH=6"}, 6, false},
        {{"CONTENT_LENGTH=", "CONTENT_LENGTH=6"}, 0, false},
    };
    return cases;
}

const std::vector<length_case>& length_value_cases()
{
    struct value_case {
        std::string value;
        int length;
        bool high_bytes;
    };
    static const value_case values[] = {
        {"14", 14, false},
        {"", 0, false},
        {" \t12", 12, false},
        {"\v\f12", 12, false},
        {"\n\r12", 12, false},
        {"\xA0"
         "12",
            0, true},
        {"\x85"
         "12",
            0, true},
        {"+12", 12, false},
        {"-3", -3, false},
        {"12abc", 12, false},
        {"12 34", 12, false},
        {"007", 7, false},
        {"abc", 0, false},
        {"+-5", 0, false},
        {"--5", 0, false},
        {"- 3", 0, false},
        {"+", 0, false},
        {"-0", 0, false},
        {"2147483647", INT_MAX, false},
        {"2147483648", INT_MIN, false},
        {"4294967295", -1, false},
        {"4294967296", 0, false},
        {"4294967310", 14, false},
        {"-2147483648", INT_MIN, false},
        {"-2147483649", INT_MAX, false},
        {"99999999999999999999", 1661992959, false},
        {"000000000000000000000000000000000000014", 14, false},
    };
    static const std::vector<length_case> cases = [] {
        std::vector<length_case> all;
        for (const value_case& v : values)
            all.push_back({{"CONTENT_LENGTH=" + v.value}, v.length, v.high_bytes});
        return all;
    }();
    return cases;
}

}  // namespace test
