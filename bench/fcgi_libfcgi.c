/* The greeting page as a FastCGI responder on libfcgi (its FCGX API): the
 * peer a user might write instead of greet's FastCGI mode. Same rules and
 * bytes as bench/page.py, a request at a time on the listening socket that
 * spawn-fcgi gives as standard input.
 *
 *   fcgi_libfcgi [THREADS]
 *
 * With THREADS above 1 the process accepts on that many threads, each
 * with a request of its own; several processes come from spawn-fcgi -F. */
#include <fcgiapp.h>
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

struct page {
    FCGX_Stream* out;
    char buffer[4096];
    size_t used;
};

static void page_flush(struct page* p)
{
    FCGX_PutStr(p->buffer, (int)p->used, p->out);
    p->used = 0;
}

static void page_puts(struct page* p, const char* s)
{
    for (; *s; s++) {
        if (p->used + 2 > sizeof p->buffer)
            page_flush(p);
        if (*s == '\n')
            p->buffer[p->used++] = '\r';
        p->buffer[p->used++] = *s;
    }
}

/* CONTENT_LENGTH by the page's rules: the name in any case of its ASCII
 * letters, the first match counts, leading white space and a sign, then
 * digits, wrapping at 32 bits. */
static int32_t content_length(FCGX_ParamArray envp)
{
    static const char key[] = "CONTENT_LENGTH=";
    for (; *envp; envp++) {
        const char* e = *envp;
        size_t i = 0;
        while (i < sizeof key - 1
            && (e[i] == key[i] || (e[i] >= 'a' && e[i] <= 'z' && e[i] - 32 == key[i])))
            i++;
        if (i < sizeof key - 1)
            continue;
        const char* v = e + i;
        while (*v == ' ' || (*v >= '\t' && *v <= '\r'))
            v++;
        uint32_t sign = 1, n = 0;
        if (*v == '-' || *v == '+')
            sign = *v++ == '-' ? (uint32_t)-1 : 1;
        for (; *v >= '0' && *v <= '9'; v++)
            n = n * 10 + (uint32_t)(*v - '0');
        return (int32_t)(n * sign);
    }
    return 0;
}

static void answer(FCGX_Request* r)
{
    static const char* const escapes[256] = {['&'] = "&amp;",
        ['<'] = "&lt;",
        ['>'] = "&gt;",
        ['"'] = "&quot;",
        ['\''] = "&#39;",
        ['+'] = " "};
    struct page p = {.out = r->out, .used = 0};
    page_puts(&p,
        "Content-type: text/html\n\n<HTML>\n<HEAD>\n<TITLE>Merrowgate</TITLE>\n</HEAD>\n"
        "<BODY>\n<CENTER>\n<H1>Hello, ");
    int32_t left = content_length(r->envp);
    int skip = 5, ended = 0;
    char in[4096];
    while (left > 0 && !ended) {
        int want = left < (int32_t)sizeof in ? (int)left : (int)sizeof in;
        int got = FCGX_GetStr(in, want, r->in);
        if (got <= 0)
            break;
        left -= got;
        for (int i = 0; i < got; i++) {
            unsigned char c = (unsigned char)in[i];
            if (c == 0x1a) {
                ended = 1;
                break;
            }
            if (c == '\r')
                continue;
            if (skip > 0) {
                skip--;
                continue;
            }
            if (escapes[c]) {
                page_puts(&p, escapes[c]);
            } else {
                if (p.used + 2 > sizeof p.buffer)
                    page_flush(&p);
                if (c == '\n')
                    p.buffer[p.used++] = '\r';
                p.buffer[p.used++] = (char)c;
            }
        }
    }
    page_puts(&p, " !</H1>\n<H1>This page is just for you!</H1>\n</CENTER>\n</BODY>\n</HTML>\n");
    page_flush(&p);
}

static void* serve(void* unused)
{
    (void)unused;
    FCGX_Request r;
    FCGX_InitRequest(&r, 0, 0);
    while (FCGX_Accept_r(&r) >= 0) {
        answer(&r);
        FCGX_Finish_r(&r);
    }
    return 0;
}

int main(int argc, char** argv)
{
    int threads = argc > 1 ? atoi(argv[1]) : 1;
    if (FCGX_Init() != 0)
        return 1;
    pthread_t t[64];
    int started = 0;
    for (; started < threads - 1 && started < 64; started++)
        pthread_create(&t[started], 0, serve, 0);
    serve(0);
    for (int i = 0; i < started; i++)
        pthread_join(t[i], 0);
    return 0;
}
