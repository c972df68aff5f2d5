/* The floor for a long name: copies standard input to standard output in
 * reads and writes of at most 512 bytes, the batch size of our streams,
 * with no per-byte work at all. */
#include <unistd.h>

int main(void)
{
    static char block[512];
    for (;;) {
        const ssize_t n = read(STDIN_FILENO, block, sizeof block);
        if (n <= 0)
            return n < 0;
        if (write(STDOUT_FILENO, block, (size_t)n) != n)
            return 1;
    }
}
