/* A FastCGI client for the benchmarks: starts a responder the way
 * spawn-fcgi does (a Unix socket bound and listening, given to it as
 * standard input), posts the worked example N times on one kept
 * connection, as nginx does with fastcgi_keep_conn (after one request on
 * a connection of its own), and checks every answer's STDOUT bytes against
 * the worked example's page. Then it closes the connection, waits for the
 * responder's connection process to end
 * (so that a profiler running it writes its counts) and stops the
 * responder with SIGTERM.
 *
 *   fcgi_client [-n REQUESTS] [-x] [-m] -s SOCKET -- PROGRAM [ARG...]
 *
 * -x sends each request on a connection of its own, without
 * FCGI_KEEP_CONN. -m prints the connection process's id and peak resident
 * size (VmHWM) while it still holds the connection. Prints "requests N";
 * exits 1 at the first wrong answer or failure, and the whole run is
 * bounded by an alarm. */
#include <dirent.h>
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "worked_example.h"

enum { header_size = 8, page_size = sizeof response - 1 };

static const char body[] = "name=Ann+Smith";

/* What nginx sends for the worked example with Debian's fastcgi_params,
 * the request's headers after them. */
static const char* const params[][2] = {
    {"QUERY_STRING", ""},
    {"REQUEST_METHOD", "POST"},
    {"CONTENT_TYPE", "application/x-www-form-urlencoded"},
    {"CONTENT_LENGTH", "14"},
    {"SCRIPT_NAME", "/cgi-bin/greet"},
    {"REQUEST_URI", "/cgi-bin/greet"},
    {"DOCUMENT_URI", "/cgi-bin/greet"},
    {"DOCUMENT_ROOT", "/var/www/html"},
    {"SERVER_PROTOCOL", "HTTP/1.1"},
    {"REQUEST_SCHEME", "http"},
    {"GATEWAY_INTERFACE", "CGI/1.1"},
    {"SERVER_SOFTWARE", "nginx/1.22.1"},
    {"REMOTE_ADDR", "127.0.0.1"},
    {"REMOTE_PORT", "45678"},
    {"SERVER_ADDR", "127.0.0.1"},
    {"SERVER_PORT", "8080"},
    {"SERVER_NAME", "localhost"},
    {"REDIRECT_STATUS", "200"},
    {"SCRIPT_FILENAME", "/usr/lib/cgi-bin/greet"},
    {"HTTP_HOST", "127.0.0.1:8080"},
    {"HTTP_CONTENT_TYPE", "application/x-www-form-urlencoded"},
    {"HTTP_CONTENT_LENGTH", "14"},
};

static unsigned char request[4096];
static size_t request_size;
static unsigned char in[header_size + 65535 + 255];
static unsigned char page[4096];

static void fail(const char* what)
{
    fprintf(stderr, "fcgi_client: %s%s%s\n", what, errno ? ": " : "", errno ? strerror(errno) : "");
    exit(1);
}

static void put_header(unsigned char type, size_t length)
{
    unsigned char* h = request + request_size;
    h[0] = 1;
    h[1] = type;
    h[2] = 0;
    h[3] = 1;
    h[4] = (unsigned char)(length >> 8);
    h[5] = (unsigned char)length;
    h[6] = 0;
    h[7] = 0;
    request_size += header_size;
}

static void put(const void* p, size_t n)
{
    memcpy(request + request_size, p, n);
    request_size += n;
}

static void build_request(int keep)
{
    request_size = 0;
    put_header(1, 8);
    const unsigned char begin[8] = {0, 1, (unsigned char)(keep ? 1 : 0)};
    put(begin, sizeof begin);
    size_t length_at = request_size;
    put_header(4, 0);
    for (size_t i = 0; i < sizeof params / sizeof params[0]; i++) {
        unsigned char lengths[2]
            = {(unsigned char)strlen(params[i][0]), (unsigned char)strlen(params[i][1])};
        put(lengths, 2);
        put(params[i][0], lengths[0]);
        put(params[i][1], lengths[1]);
    }
    size_t length = request_size - length_at - header_size;
    request[length_at + 4] = (unsigned char)(length >> 8);
    request[length_at + 5] = (unsigned char)length;
    put_header(4, 0);
    put_header(5, sizeof body - 1);
    put(body, sizeof body - 1);
    put_header(5, 0);
}

static int connect_to(const char* path)
{
    struct sockaddr_un a = {.sun_family = AF_UNIX};
    strncpy(a.sun_path, path, sizeof a.sun_path - 1);
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0 || connect(fd, (struct sockaddr*)&a, sizeof a) < 0)
        fail("connect");
    return fd;
}

static void send_all(int fd, const unsigned char* p, size_t n)
{
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w <= 0)
            fail("write");
        p += w;
        n -= (size_t)w;
    }
}

/* Reads records up to END_REQUEST; fails unless the STDOUT content was
 * the page and the request completed. */
static void read_answer(int fd)
{
    static size_t have;
    size_t page_used = 0;
    for (;;) {
        while (have >= header_size) {
            size_t length = (size_t)in[4] << 8 | in[5];
            size_t whole = header_size + length + in[6];
            if (have < whole)
                break;
            if (in[0] != 1 || in[2] != 0 || in[3] != 1)
                fail("a record of another version or request id");
            int end = 0;
            if (in[1] == 6) {
                if (page_used + length > sizeof page)
                    fail("more STDOUT than the page");
                memcpy(page + page_used, in + header_size, length);
                page_used += length;
            } else if (in[1] == 3) {
                if (length != 8 || in[header_size + 4] != 0)
                    fail("END_REQUEST without FCGI_REQUEST_COMPLETE");
                end = 1;
            } else {
                fail("a record of an unexpected type");
            }
            memmove(in, in + whole, have - whole);
            have -= whole;
            if (end) {
                errno = 0;
                if (page_used != page_size || memcmp(page, response, page_size) != 0)
                    fail("the STDOUT bytes are not the worked example's page");
                return;
            }
        }
        ssize_t r = read(fd, in + have, sizeof in - have);
        if (r < 0)
            fail("read");
        if (r == 0) {
            errno = 0;
            fail("the connection closed before END_REQUEST");
        }
        have += (size_t)r;
    }
}

/* The server's descendants that are not in `known`: the processes of the
 * connections opened since `known` was taken (an accepting process that
 * the server keeps beside it is in `known`). */
enum { most_processes = 1 << 16 };
static pid_t pid_of[most_processes], parent_of[most_processes];

static int descendants(pid_t server, const pid_t* known, int known_count, pid_t* found, int room)
{
    DIR* d = opendir("/proc");
    if (!d)
        fail("/proc");
    int count = 0;
    struct dirent* e;
    while ((e = readdir(d)) != 0 && count < most_processes) {
        char path[64], stat[512];
        snprintf(path, sizeof path, "/proc/%.20s/stat", e->d_name);
        FILE* f = fopen(path, "r");
        if (!f)
            continue;
        size_t got = fread(stat, 1, sizeof stat - 1, f);
        fclose(f);
        stat[got] = 0;
        const char* p = strrchr(stat, ')');
        int ppid;
        char state;
        if (p && sscanf(p + 1, " %c %d", &state, &ppid) == 2 && state != 'Z') {
            pid_of[count] = (pid_t)atoi(e->d_name);
            parent_of[count++] = (pid_t)ppid;
        }
    }
    closedir(d);
    /* Breadth first from the server. */
    static pid_t queue[most_processes];
    int head = 0, tail = 0, n = 0;
    queue[tail++] = server;
    while (head < tail) {
        pid_t parent = queue[head++];
        for (int i = 0; i < count && tail < most_processes; i++) {
            if (parent_of[i] != parent)
                continue;
            queue[tail++] = pid_of[i];
            int old = 0;
            for (int k = 0; k < known_count; k++)
                old |= known[k] == pid_of[i];
            if (!old && n < room)
                found[n++] = pid_of[i];
        }
    }
    return n;
}

static void print_peak(const pid_t* connections, int n)
{
    for (int i = 0; i < n; i++) {
        char path[64], line[128];
        snprintf(path, sizeof path, "/proc/%d/status", (int)connections[i]);
        FILE* f = fopen(path, "r");
        if (!f)
            continue;
        while (fgets(line, sizeof line, f))
            if (strncmp(line, "VmHWM:", 6) == 0)
                printf(
                    "connection %d VmHWM_kB %ld\n", (int)connections[i], strtol(line + 6, 0, 10));
        fclose(f);
    }
}

int main(int argc, char** argv)
{
    long requests = 1;
    int keep = 1, peak = 0, opt;
    const char* path = 0;
    while ((opt = getopt(argc, argv, "n:xms:")) != -1) {
        if (opt == 'n')
            requests = strtol(optarg, 0, 10);
        else if (opt == 'x')
            keep = 0;
        else if (opt == 'm')
            peak = 1;
        else if (opt == 's')
            path = optarg;
        else
            return 2;
    }
    if (!path || optind >= argc || requests < 1) {
        fprintf(
            stderr, "usage: fcgi_client [-n REQUESTS] [-x] [-m] -s SOCKET -- PROGRAM [ARG...]\n");
        return 2;
    }
    alarm(600);
    build_request(keep);

    struct sockaddr_un a = {.sun_family = AF_UNIX};
    strncpy(a.sun_path, path, sizeof a.sun_path - 1);
    unlink(path);
    int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    if (listener < 0 || bind(listener, (struct sockaddr*)&a, sizeof a) < 0
        || listen(listener, 64) < 0)
        fail("listening socket");
    pid_t server = fork();
    if (server < 0)
        fail("fork");
    if (server == 0) {
        dup2(listener, 0);
        close(listener);
        execvp(argv[optind], argv + optind);
        _exit(127);
    }
    close(listener);

    /* One request on a connection of its own first: once it is answered,
     * the processes the server keeps beside it are there to be told from
     * the connections' processes. */
    int fd = connect_to(path);
    send_all(fd, request, request_size);
    read_answer(fd);
    enum { room = 16 };
    pid_t known[room], found[room];
    int known_count = descendants(server, 0, 0, known, room);
    close(fd);

    fd = keep ? connect_to(path) : -1;
    for (long i = 0; i < requests; i++) {
        if (!keep)
            fd = connect_to(path);
        send_all(fd, request, request_size);
        read_answer(fd);
        if (!keep)
            close(fd);
    }
    if (peak)
        print_peak(found, descendants(server, known, known_count, found, room));
    if (keep)
        close(fd);

    /* A connection's process ends once it sees the connection closed. */
    const struct timespec tick = {0, 10 * 1000 * 1000};
    while (descendants(server, known, known_count, found, room) > 0)
        nanosleep(&tick, 0);
    /* A responder that catches SIGTERM gets two seconds to end. */
    kill(server, SIGTERM);
    int reaped = 0;
    for (int i = 0; i < 200 && !reaped; i++)
        if (!(reaped = waitpid(server, 0, WNOHANG) == server))
            nanosleep(&tick, 0);
    if (!reaped) {
        kill(server, SIGKILL);
        waitpid(server, 0, 0);
    }
    unlink(path);
    printf("requests %ld\n", requests);
    return 0;
}
