// A FastCGI client for the guest (see guest_init.sh): starts a program
// with a Unix listening socket as its descriptor 0, as spawn-fcgi does,
// and sends it the worked example as FastCGI requests:
//   fastcgi_check [-n] SOCKET PROGRAM OUT FIFO
// (-n: the listener non-blocking, as a socket unit's NonBlocking= hands
// it over.)
// Connection 1 keeps its connection over three requests (the second with
// CONTENT_LENGTH=7 before CONTENT_LENGTH=14, the first counting), then
// stays open and idle; connection 2, after it closed, asks for one
// request without FCGI_KEEP_CONN. Each answer's STDOUT content goes to
// OUT.CONNECTION.REQUEST, and a line "end C.R complete" (or what went
// wrong instead) to standard output. It prints "idle" at two pauses,
// with connection 1 open and after connection 2, and goes on when a byte
// comes from FIFO, so that the guest can look at the program's processes
// in /proc. Last it ends the program with SIGTERM. Its exit status is 0
// when every answer was complete.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fastcgi_record.h"

// The worked example's body.
static const char body[] = "name=Ann+Smith";

struct request {
    int connection;       // 1 or 2
    unsigned id;          // the request id
    int keep;             // FCGI_KEEP_CONN
    const char* lengths;  // CONTENT_LENGTH values, in order, separated by ','
};

static const struct request requests[] = {
    {1, 1, 1, "14"},
    {1, 2, 1, "7,14"},
    {1, 3, 1, "14"},
    {2, 1, 0, "14"},
};

static unsigned char out[4096];  // the request being composed
static size_t out_size;

static void put_header(unsigned type, unsigned id, size_t length)
{
    fcgi_put_header(out + out_size, type, id, length);
    out_size += fcgi_header_size;
}

static void put_bytes(const void* bytes, size_t size)
{
    memcpy(out + out_size, bytes, size);
    out_size += size;
}

// A name-value pair with 1-byte lengths (both under 128 here).
static void put_pair(const char* name, const char* value, size_t value_size)
{
    const unsigned char lengths[2] = {(unsigned char)strlen(name), (unsigned char)value_size};
    put_bytes(lengths, 2);
    put_bytes(name, strlen(name));
    put_bytes(value, value_size);
}

// The whole request in one write: BEGIN_REQUEST, one PARAMS record with
// REQUEST_METHOD and the CONTENT_LENGTH entries, the empty PARAMS, the
// body's STDIN and the empty STDIN.
static int send_request(int fd, const struct request* r)
{
    const unsigned char begin[fcgi_begin_body_size]
        = {0, fcgi_role_responder, (unsigned char)(r->keep ? fcgi_flag_keep_conn : 0)};
    const char* value = r->lengths;
    size_t params_at;
    size_t params_end;

    out_size = 0;
    put_header(fcgi_type_begin_request, r->id, sizeof begin);
    put_bytes(begin, sizeof begin);
    params_at = out_size;
    out_size += fcgi_header_size;  // the PARAMS header, once its length is known
    put_pair("REQUEST_METHOD", "POST", 4);
    for (;;) {
        const char* end = strchr(value, ',');
        const size_t size = end ? (size_t)(end - value) : strlen(value);
        put_pair("CONTENT_LENGTH", value, size);
        if (!end)
            break;
        value = end + 1;
    }
    params_end = out_size;
    out_size = params_at;
    put_header(fcgi_type_params, r->id, params_end - params_at - fcgi_header_size);
    out_size = params_end;
    put_header(fcgi_type_params, r->id, 0);
    put_header(fcgi_type_stdin, r->id, sizeof body - 1);
    put_bytes(body, sizeof body - 1);
    put_header(fcgi_type_stdin, r->id, 0);
    return write(fd, out, out_size) == (ssize_t)out_size ? 0 : -1;
}

// Reads exactly size bytes: 0, or -1 at the end of the connection or a
// failure (a timeout among them).
static int read_full(int fd, unsigned char* bytes, size_t size)
{
    while (size > 0) {
        const ssize_t n = read(fd, bytes, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0)
            errno = 0;
        if (n <= 0)
            return -1;
        bytes += n;
        size -= (size_t)n;
    }
    return 0;
}

// Reads the answer to r up to its END_REQUEST, its STDOUT content into
// the file named path. Returns what to print after "end C.R ".
static const char* read_answer(int fd, const struct request* r, const char* path)
{
    unsigned char header[fcgi_header_size];
    unsigned char content[fcgi_most_content + fcgi_most_padding];
    int stdout_ended = 0;
    FILE* page = fopen(path, "wb");

    if (!page)
        return "cannot write the page";
    for (;;) {
        struct fcgi_header h;
        if (read_full(fd, header, sizeof header) != 0) {
            fclose(page);
            return errno == EAGAIN ? "no answer within 20 s" : "the connection ended first";
        }
        h = fcgi_get_header(header);
        if (h.version != fcgi_version_1
            || read_full(fd, content, h.content_length + h.padding_length) != 0) {
            fclose(page);
            return "a malformed record";
        }
        if (h.id != r->id) {
            fclose(page);
            return "a record of another request";
        }
        if (h.type == fcgi_type_stdout && !stdout_ended) {
            fwrite(content, 1, h.content_length, page);
            stdout_ended = h.content_length == 0;
        } else if (h.type == fcgi_type_end_request && h.content_length == fcgi_end_body_size) {
            fclose(page);
            if (!stdout_ended)
                return "END_REQUEST before the empty STDOUT";
            if (content[fcgi_end_status_at] != fcgi_status_request_complete)
                return "END_REQUEST of another status than FCGI_REQUEST_COMPLETE";
            if (r->keep)
                return "complete";
            // Without FCGI_KEEP_CONN the program closes the connection.
            return read(fd, content, 1) == 0 ? "complete" : "the connection stayed open";
        } else {
            fclose(page);
            return "a record of another type than STDOUT and END_REQUEST";
        }
    }
}

static int connect_to(const struct sockaddr_un* address)
{
    const struct timeval wait = {20, 0};
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0 || connect(fd, (const struct sockaddr*)address, sizeof *address) != 0)
        return -1;
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    return fd;
}

// Prints "idle" and waits for a byte from the fifo.
static void pause_at(const char* fifo)
{
    char byte;
    int fd;
    printf("idle\n");
    fflush(stdout);
    fd = open(fifo, O_RDONLY);
    if (fd >= 0) {
        while (read(fd, &byte, 1) < 0 && errno == EINTR) { }
        close(fd);
    }
}

int main(int argc, char** argv)
{
    struct sockaddr_un address;
    struct stat listener_stat;
    char* no_args[] = {NULL, NULL};
    char* const no_env[] = {NULL};
    int listener;
    int fd = -1;
    int connection = 0;
    int failed = 0;
    int nonblocking = 0;
    size_t i;
    pid_t program;
    int status;

    if (argc == 6 && strcmp(argv[1], "-n") == 0) {
        nonblocking = 1;
        --argc;
        ++argv;
    }
    if (argc != 5 || strlen(argv[1]) >= sizeof address.sun_path)
        return 2;
    no_args[0] = argv[2];
    memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    strcpy(address.sun_path, argv[1]);
    unlink(argv[1]);
    listener = socket(AF_UNIX, SOCK_STREAM, 0);
    if (listener < 0 || bind(listener, (struct sockaddr*)&address, sizeof address) != 0
        || listen(listener, 8) != 0 || fstat(listener, &listener_stat) != 0) {
        perror("fastcgi_check: listener");
        return 1;
    }
    if (nonblocking)
        fcntl(listener, F_SETFL, fcntl(listener, F_GETFL) | O_NONBLOCK);
    program = fork();
    if (program == 0) {
        // Descriptor 0 the listener, 1 and 2 /dev/null, nothing else.
        const int null = open("/dev/null", O_RDWR);
        int other;
        dup2(listener, 0);
        dup2(null, 1);
        dup2(null, 2);
        for (other = 3; other < 1024; ++other)
            close(other);
        execve(argv[2], no_args, no_env);
        _exit(127);
    }
    close(listener);
    // The socket's inode, as /proc/PID/fd shows it: "socket:[INODE]".
    printf(
        "starter %d\nlistener socket:[%lu]\n", (int)program, (unsigned long)listener_stat.st_ino);
    fflush(stdout);

    for (i = 0; i < sizeof requests / sizeof requests[0] && !failed; ++i) {
        const struct request* r = &requests[i];
        char path[256];
        const char* result;
        if (r->connection != connection) {
            if (fd >= 0) {
                pause_at(argv[4]);
                close(fd);
            }
            connection = r->connection;
            fd = connect_to(&address);
        }
        snprintf(path, sizeof path, "%s.%d.%u", argv[3], r->connection, r->id);
        if (fd < 0)
            result = "cannot connect";
        else if (send_request(fd, r) != 0)
            result = "cannot send the request";
        else
            result = read_answer(fd, r, path);
        printf("end %d.%u %s\n", r->connection, r->id, result);
        fflush(stdout);
        failed = strcmp(result, "complete") != 0;
    }
    if (fd >= 0)
        close(fd);
    if (!failed)
        pause_at(argv[4]);
    kill(program, SIGTERM);
    waitpid(program, &status, 0);
    if (WIFSIGNALED(status))
        printf("program ended by signal %d\n", WTERMSIG(status));
    else
        printf("program exited with %d\n", WEXITSTATUS(status));
    return failed;
}
