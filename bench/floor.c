/* The floor for one request in C: a static program that makes one read of
 * standard input and one write of the worked example's 192-byte response,
 * and costs its C library's start-up and exit besides (limit.c has none). */
#include <unistd.h>

#include "worked_example.h"

int main(void)
{
    static char body[512];
    if (read(STDIN_FILENO, body, sizeof body) < 0)
        return 1;
    return write(STDOUT_FILENO, response, sizeof response - 1) == sizeof response - 1 ? 0 : 1;
}
