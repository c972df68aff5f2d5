/* The limit for the FastCGI route: a responder that answers every request
 * with the worked example's 192-byte page and does nothing else. Started
 * with a listening socket as standard input (as spawn-fcgi and lighttpd's
 * bin-path start a responder), it forks one process per connection; that
 * process reads records, ignores the params and the body, and once a
 * request's STDIN stream has ended writes one STDOUT record with the page,
 * the empty STDOUT record and END_REQUEST in a single write. The
 * connection stays open when the request asked for it (FCGI_KEEP_CONN).
 * A role other than the responder is refused with FCGI_UNKNOWN_ROLE. No
 * management records, no multiplexing: a yardstick, not part of greet. */
#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "worked_example.h"

enum {
    header_size = 8,
    type_begin_request = 1,
    type_end_request = 3,
    type_stdin = 5,
    type_stdout = 6,
    role_responder = 1,
    flag_keep_conn = 1,
    status_unknown_role = 3,
    page_size = sizeof response - 1,
    answer_size = header_size + page_size + header_size + header_size + 8,
};

/* The largest record: a header, 65,535 bytes of content and 255 of padding. */
static unsigned char in[header_size + 65535 + 255];
static unsigned char out[64 * answer_size];
static unsigned out_used;

static int write_all(int fd, const unsigned char* p, size_t n)
{
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w <= 0)
            return -1;
        p += w;
        n -= (size_t)w;
    }
    return 0;
}

static int out_flush(int fd)
{
    int r = write_all(fd, out, out_used);
    out_used = 0;
    return r;
}

static void out_header(unsigned char type, unsigned id, unsigned length)
{
    unsigned char* h = out + out_used;
    h[0] = 1;
    h[1] = type;
    h[2] = (unsigned char)(id >> 8);
    h[3] = (unsigned char)id;
    h[4] = (unsigned char)(length >> 8);
    h[5] = (unsigned char)length;
    h[6] = 0;
    h[7] = 0;
    out_used += header_size;
}

static void out_end_request(unsigned id, unsigned char protocol_status)
{
    out_header(type_end_request, id, 8);
    memset(out + out_used, 0, 8);
    out[out_used + 4] = protocol_status;
    out_used += 8;
}

static void connection(int fd)
{
    size_t have = 0;
    int keep = 1;
    for (;;) {
        size_t at = 0;
        while (have - at >= header_size) {
            const unsigned char* h = in + at;
            unsigned id = (unsigned)h[2] << 8 | h[3];
            size_t length = (size_t)h[4] << 8 | h[5];
            size_t whole = header_size + length + h[6];
            if (have - at < whole)
                break;
            if (h[1] == type_begin_request && length >= 8) {
                keep = h[header_size + 2] & flag_keep_conn;
                if (((unsigned)h[header_size] << 8 | h[header_size + 1]) != role_responder) {
                    out_end_request(id, status_unknown_role);
                    if (!keep)
                        goto done;
                }
            } else if (h[1] == type_stdin && length == 0) {
                out_header(type_stdout, id, page_size);
                memcpy(out + out_used, response, page_size);
                out_used += page_size;
                out_header(type_stdout, id, 0);
                out_end_request(id, 0);
                if (!keep)
                    goto done;
            }
            at += whole;
            if (out_used + answer_size > sizeof out && out_flush(fd) < 0)
                return;
        }
        if (out_used > 0 && out_flush(fd) < 0)
            return;
        memmove(in, in + at, have - at);
        have -= at;
        ssize_t r = read(fd, in + have, sizeof in - have);
        if (r <= 0)
            return;
        have += (size_t)r;
    }
done:
    out_flush(fd);
}

int main(void)
{
    /* Children are never waited for: the kernel reaps them. */
    signal(SIGCHLD, SIG_IGN);
    for (;;) {
        int fd = accept(0, 0, 0);
        if (fd < 0) {
            if (errno == EBADF || errno == ENOTSOCK || errno == EINVAL)
                return 1; /* standard input is no listening socket */
            continue;
        }
        pid_t pid = fork();
        if (pid == 0) {
            close(0);
            connection(fd);
            _exit(0);
        }
        close(fd);
    }
}
