// The page routine as the tests and fuzzers link it: page.cpp compiled
// with main renamed (the test's own main runs the cases), and with every
// call to the streams going to a spy that logs it and passes it on.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

int page_main();

// The spies: page.cpp is compiled with each stream operation renamed to
// these, so the page's calls and what they returned can be checked.
int spy_request_length();
int spy_request_getc();
int spy_response_puts(std::string_view text);
int spy_response_putc(int c);
int spy_response_put_escaped(int c);
// The name echo's runs: each character the page takes from
// request_waiting() in one piece is logged as the getc and the output call
// that one turn of its loop would make for it, with the results those
// calls give when they neither read nor write, so the log reads as if
// every character had gone alone.
void spy_request_consume(std::size_t n);

enum class page_op { length, getc, puts, putc, put_escaped };

struct page_call {
    page_op op;
    std::string text;  // for puts
    int argument;      // for putc and put_escaped
    int result;

    bool operator==(const page_call&) const = default;
};

const std::vector<page_call>& page_calls();
void page_calls_clear();
