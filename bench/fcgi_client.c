/* A FastCGI client for the benchmarks: starts a responder the way
 * spawn-fcgi does (a Unix socket bound and listening, given to it as
 * standard input), posts the worked example N times on one kept
 * connection, as nginx does with fastcgi_keep_conn (after one request on
 * a connection of its own), and checks every answer's STDOUT bytes against
 * the worked example's page. Then it closes the connection, waits until no
 * process of the responder's serves one, and stops the responder with
 * SIGTERM, waiting for every process of it to end (so that a profiler
 * running them writes its counts).
 *
 *   fcgi_client [-n REQUESTS] [-x] [-m] -s SOCKET -- PROGRAM [ARG...]
 *
 * -x sends each request on a connection of its own, without
 * FCGI_KEEP_CONN. -m prints the id and peak resident size (VmHWM) of
 * the process that holds the connection, while it holds it. Prints "requests N";
 * exits 1 at the first wrong answer or failure, and the whole run is
 * bounded by an alarm. */
#include <dirent.h>
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "fastcgi_record.h"
#include "worked_example.h"

/* Every request the client sends is request 1. */
enum { request_id = 1, page_size = sizeof response - 1 };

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
static unsigned char in[fcgi_header_size + fcgi_most_content + fcgi_most_padding];
static unsigned char page[4096];

static void fail(const char* what)
{
    fprintf(stderr, "fcgi_client: %s%s%s\n", what, errno ? ": " : "", errno ? strerror(errno) : "");
    exit(1);
}

static void put_header(unsigned type, size_t length)
{
    fcgi_put_header(request + request_size, type, request_id, length);
    request_size += fcgi_header_size;
}

static void put(const void* p, size_t n)
{
    memcpy(request + request_size, p, n);
    request_size += n;
}

static void build_request(int keep)
{
    request_size = 0;
    put_header(fcgi_type_begin_request, fcgi_begin_body_size);
    const unsigned char begin[fcgi_begin_body_size]
        = {0, fcgi_role_responder, (unsigned char)(keep ? fcgi_flag_keep_conn : 0)};
    put(begin, sizeof begin);
    size_t length_at = request_size;
    put_header(fcgi_type_params, 0);
    for (size_t i = 0; i < sizeof params / sizeof params[0]; i++) {
        unsigned char lengths[2]
            = {(unsigned char)strlen(params[i][0]), (unsigned char)strlen(params[i][1])};
        put(lengths, 2);
        put(params[i][0], lengths[0]);
        put(params[i][1], lengths[1]);
    }
    fcgi_put_header(request + length_at, fcgi_type_params, request_id,
        request_size - length_at - fcgi_header_size);
    put_header(fcgi_type_params, 0);
    put_header(fcgi_type_stdin, sizeof body - 1);
    put(body, sizeof body - 1);
    put_header(fcgi_type_stdin, 0);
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
        while (have >= fcgi_header_size) {
            struct fcgi_header h = fcgi_get_header(in);
            size_t length = h.content_length;
            size_t whole = fcgi_record_size(h);
            if (have < whole)
                break;
            if (h.version != fcgi_version_1 || h.id != request_id)
                fail("a record of another version or request id");
            int end = 0;
            if (h.type == fcgi_type_stdout) {
                if (page_used + length > sizeof page)
                    fail("more STDOUT than the page");
                memcpy(page + page_used, in + fcgi_header_size, length);
                page_used += length;
            } else if (h.type == fcgi_type_end_request) {
                if (length != fcgi_end_body_size
                    || in[fcgi_header_size + fcgi_end_status_at] != fcgi_status_request_complete)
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

/* The server's descendants, breadth first, into found (at most room). */
enum { most_processes = 1 << 16 };
static pid_t pid_of[most_processes], parent_of[most_processes];

static int descendants(pid_t server, pid_t* found, int room)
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
    static pid_t queue[most_processes];
    int head = 0, tail = 0, n = 0;
    queue[tail++] = server;
    while (head < tail) {
        pid_t parent = queue[head++];
        for (int i = 0; i < count && tail < most_processes; i++) {
            if (parent_of[i] != parent)
                continue;
            queue[tail++] = pid_of[i];
            if (n < room)
                found[n++] = pid_of[i];
        }
    }
    return n;
}

/* True while a process has not ended (a zombie has). */
static int running(pid_t pid)
{
    char path[64], stat[512];
    snprintf(path, sizeof path, "/proc/%d/stat", (int)pid);
    FILE* f = fopen(path, "r");
    if (!f)
        return 0;
    size_t got = fread(stat, 1, sizeof stat - 1, f);
    fclose(f);
    stat[got] = 0;
    const char* p = strrchr(stat, ')');
    char state = 'Z';
    return p && sscanf(p + 1, " %c", &state) == 1 && state != 'Z';
}

/* The sockets a process holds, by inode, into inodes (at most room). */
static int sockets_of(pid_t pid, unsigned long* inodes, int room)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/fd", (int)pid);
    DIR* d = opendir(path);
    if (!d)
        return 0;
    int n = 0;
    struct dirent* e;
    while ((e = readdir(d)) != 0 && n < room) {
        char link[96], target[64];
        snprintf(link, sizeof link, "%s/%.20s", path, e->d_name);
        ssize_t got = readlink(link, target, sizeof target - 1);
        if (got <= 0)
            continue;
        target[got] = 0;
        if (sscanf(target, "socket:[%lu]", &inodes[n]) == 1)
            n++;
    }
    closedir(d);
    return n;
}

/* The server's processes that serve a connection: those holding a socket
 * that is neither the listener nor held by another of its processes (a
 * pool's hand-over pair is held by several, a connection by one). */
static int connection_processes(pid_t server, unsigned long listener, pid_t* found, int room)
{
    enum { most = 256, most_sockets = 16 };
    static pid_t all[most];
    static unsigned long held[most][most_sockets];
    static int held_count[most];
    all[0] = server;
    int count = 1 + descendants(server, all + 1, most - 1);
    for (int i = 0; i < count; i++)
        held_count[i] = sockets_of(all[i], held[i], most_sockets);
    int n = 0;
    for (int i = 0; i < count; i++) {
        int serving = 0;
        for (int k = 0; k < held_count[i] && !serving; k++) {
            int shared = held[i][k] == listener;
            for (int j = 0; j < count && !shared; j++)
                for (int m = 0; j != i && m < held_count[j] && !shared; m++)
                    shared = held[j][m] == held[i][k];
            serving = !shared;
        }
        if (serving && n < room)
            found[n++] = all[i];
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
    struct stat listening;
    if (fstat(listener, &listening) != 0)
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

    /* One request on a connection of its own first, as a server's first
     * visitor would. */
    int fd = connect_to(path);
    send_all(fd, request, request_size);
    read_answer(fd);
    close(fd);
    enum { room = 256 };
    pid_t found[room];

    fd = keep ? connect_to(path) : -1;
    for (long i = 0; i < requests; i++) {
        if (!keep)
            fd = connect_to(path);
        send_all(fd, request, request_size);
        read_answer(fd);
        if (!keep)
            close(fd);
    }
    const struct timespec tick = {0, 10 * 1000 * 1000};
    if (peak) {
        /* Looked for until it is seen, for at most five seconds: once the
         * whole machine was busy, a single look found none (the smoke
         * test's one failure, with every CPU loaded). */
        int n = 0;
        for (int i = 0; i < 500; i++) {
            n = connection_processes(server, listening.st_ino, found, room);
            if (n > 0)
                break;
            nanosleep(&tick, 0);
        }
        print_peak(found, n);
    }
    if (keep)
        close(fd);

    /* Until no process serves a connection, for at most two seconds (a
     * responder's own socket pair can look like one). */
    for (int i = 0; i < 200 && connection_processes(server, listening.st_ino, found, room) > 0; i++)
        nanosleep(&tick, 0);
    /* SIGTERM, and the processes it ends (a pool's, with the server) get
     * two seconds each to go, so that a profiler running them writes its
     * counts; a responder that catches SIGTERM gets two seconds too. */
    int left = descendants(server, found, room);
    kill(server, SIGTERM);
    int reaped = 0;
    for (int i = 0; i < 200 && !reaped; i++)
        if (!(reaped = waitpid(server, 0, WNOHANG) == server))
            nanosleep(&tick, 0);
    if (!reaped) {
        kill(server, SIGKILL);
        waitpid(server, 0, 0);
    }
    for (int i = 0; i < left; i++)
        for (int tries = 0; tries < 200 && running(found[i]); tries++)
            nanosleep(&tick, 0);
    unlink(path);
    printf("requests %ld\n", requests);
    return 0;
}
