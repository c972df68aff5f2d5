// The spies between the page routine and the streams: see page_routine.h.
#include "page_routine.h"

#include <utility>

#include "request_input.h"
#include "response_output.h"

namespace {

std::vector<page_call> calls;

int logged(page_op op, std::string text, int argument, int result)
{
    calls.push_back({op, std::move(text), argument, result});
    return result;
}

}  // namespace

const std::vector<page_call>& page_calls()
{
    return calls;
}

void page_calls_clear()
{
    calls.clear();
}

int spy_request_length()
{
    return logged(page_op::length, {}, 0, request_length());
}

int spy_request_getc()
{
    return logged(page_op::getc, {}, 0, request_getc());
}

int spy_response_puts(std::string_view text)
{
    return logged(page_op::puts, std::string(text), 0, response_puts(text));
}

int spy_response_putc(int c)
{
    return logged(page_op::putc, {}, c, response_putc(c));
}

int spy_response_put_escaped(int c)
{
    return logged(page_op::put_escaped, {}, c, response_put_escaped(c));
}

void spy_request_consume(std::size_t n)
{
    for (const unsigned char c : request_waiting().first(n)) {
        logged(page_op::getc, {}, 0, c);
        if (c == '+')
            logged(page_op::putc, {}, ' ', ' ');
        else
            logged(page_op::put_escaped, {}, c, c);
    }
    request_consume(n);
}
