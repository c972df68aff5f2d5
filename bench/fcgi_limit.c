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

#include "fastcgi_record.h"
#include "worked_example.h"

enum {
    page_size = sizeof response - 1,
    answer_size
    = fcgi_header_size + page_size + fcgi_header_size + fcgi_header_size + fcgi_end_body_size,
};

/* The largest record: a header, 65,535 bytes of content and 255 of padding. */
static unsigned char in[fcgi_header_size + fcgi_most_content + fcgi_most_padding];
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

static void out_header(unsigned type, unsigned id, unsigned length)
{
    fcgi_put_header(out + out_used, type, id, length);
    out_used += fcgi_header_size;
}

static void out_end_request(unsigned id, unsigned char protocol_status)
{
    out_header(fcgi_type_end_request, id, fcgi_end_body_size);
    memset(out + out_used, 0, fcgi_end_body_size);
    out[out_used + fcgi_end_status_at] = protocol_status;
    out_used += fcgi_end_body_size;
}

static void connection(int fd)
{
    size_t have = 0;
    int keep = 1;
    for (;;) {
        size_t at = 0;
        while (have - at >= fcgi_header_size) {
            struct fcgi_header h = fcgi_get_header(in + at);
            const unsigned char* content = in + at + fcgi_header_size;
            size_t whole = fcgi_record_size(h);
            if (have - at < whole)
                break;
            if (h.type == fcgi_type_begin_request && h.content_length >= fcgi_begin_body_size) {
                keep = content[fcgi_begin_flags_at] & fcgi_flag_keep_conn;
                if (fcgi_begin_role(content) != fcgi_role_responder) {
                    out_end_request(h.id, fcgi_status_unknown_role);
                    if (!keep)
                        goto done;
                }
            } else if (h.type == fcgi_type_stdin && h.content_length == 0) {
                out_header(fcgi_type_stdout, h.id, page_size);
                memcpy(out + out_used, response, page_size);
                out_used += page_size;
                out_header(fcgi_type_stdout, h.id, 0);
                out_end_request(h.id, fcgi_status_request_complete);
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
