/* The ceiling for the FastCGI route: one process that serves every
 * connection itself, from one epoll loop, answering every request with the
 * worked example's page as the limit responder (fcgi_limit.c) does: once
 * a request's STDIN stream has ended, one STDOUT record with the page, the
 * empty STDOUT record and END_REQUEST in a single write. Started with a
 * listening socket as standard input. No fork, no confinement, no
 * isolation between connections: what the servers can reach at most with
 * a responder that does no work. A yardstick, not part of greet. */
#define _GNU_SOURCE /* accept4 */
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "fastcgi_record.h"
#include "worked_example.h"

enum {
    page_size = sizeof response - 1,
    answer_size
    = fcgi_header_size + page_size + fcgi_header_size + fcgi_header_size + fcgi_end_body_size,
    most_connections = 65536,
};

/* Where a connection is in its stream of records. */
struct connection {
    unsigned char header[fcgi_header_size];
    unsigned header_have;                         /* bytes of the record's header read */
    unsigned char begin[fcgi_begin_flags_at + 1]; /* a BEGIN_REQUEST's role and flags */
    unsigned content_at; /* bytes of the record's content and padding read */
    int keep;            /* the request asked for FCGI_KEEP_CONN */
};

static struct connection connections[most_connections];
static unsigned char in[65536];
static unsigned char answer[answer_size];

/* The answer for request id, in place: its records' ids alone change. */
static void answer_for(unsigned id)
{
    size_t at = 0;
    while (at < answer_size) {
        fcgi_put_id(answer + at, id);
        at += fcgi_record_size(fcgi_get_header(answer + at));
    }
}

/* Takes n bytes of connection fd; -1 when it is to close. */
static int take(int fd, struct connection* c, const unsigned char* p, size_t n)
{
    for (;;) {
        if (c->header_have < fcgi_header_size) {
            if (n == 0)
                return 0;
            c->header[c->header_have++] = *p++;
            n--;
            c->content_at = 0;
            continue;
        }
        struct fcgi_header h = fcgi_get_header(c->header);
        unsigned whole = (unsigned)(h.content_length + h.padding_length);
        if (c->content_at < whole) {
            size_t part = whole - c->content_at < n ? whole - c->content_at : n;
            if (h.type == fcgi_type_begin_request)
                for (size_t i = 0; i < part; i++)
                    if (c->content_at + i < sizeof c->begin)
                        c->begin[c->content_at + i] = p[i];
            c->content_at += (unsigned)part;
            p += part;
            n -= part;
        }
        if (c->content_at < whole)
            return 0;
        /* A whole record. */
        c->header_have = 0;
        if (h.type == fcgi_type_begin_request) {
            c->keep = c->begin[fcgi_begin_flags_at] & fcgi_flag_keep_conn;
        } else if (h.type == fcgi_type_stdin && h.content_length == 0) {
            answer_for(h.id);
            if (write(fd, answer, answer_size) != answer_size || !c->keep)
                return -1;
        }
    }
    return 0;
}

int main(void)
{
    signal(SIGPIPE, SIG_IGN);
    unsigned char* a = answer;
    fcgi_put_header(a, fcgi_type_stdout, 1, page_size);
    memcpy(a + fcgi_header_size, response, page_size);
    a += fcgi_header_size + page_size;
    fcgi_put_header(a, fcgi_type_stdout, 1, 0);
    a += fcgi_header_size;
    fcgi_put_header(a, fcgi_type_end_request, 1, fcgi_end_body_size);
    memset(a + fcgi_header_size, 0, fcgi_end_body_size);

    int poller = epoll_create1(0);
    fcntl(0, F_SETFL, fcntl(0, F_GETFL) | O_NONBLOCK);
    struct epoll_event listening = {.events = EPOLLIN, .data.fd = 0};
    if (poller < 0 || epoll_ctl(poller, EPOLL_CTL_ADD, 0, &listening) != 0)
        return 1;
    for (;;) {
        struct epoll_event ready[256];
        int n = epoll_wait(poller, ready, 256, -1);
        for (int i = 0; i < n; i++) {
            int fd = ready[i].data.fd;
            if (fd == 0) {
                for (;;) {
                    int c = accept4(0, 0, 0, SOCK_NONBLOCK);
                    if (c < 0)
                        break;
                    if (c >= most_connections) {
                        close(c);
                        continue;
                    }
                    memset(&connections[c], 0, sizeof connections[c]);
                    struct epoll_event e = {.events = EPOLLIN, .data.fd = c};
                    epoll_ctl(poller, EPOLL_CTL_ADD, c, &e);
                }
                continue;
            }
            ssize_t r = read(fd, in, sizeof in);
            if (r < 0 && errno == EAGAIN)
                continue;
            if (r <= 0 || take(fd, &connections[fd], in, (size_t)r) < 0)
                close(fd);
        }
    }
}
