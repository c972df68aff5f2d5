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

enum {
    type_begin_request = 1,
    type_end_request = 3,
    type_params = 4,
    type_stdin = 5,
    type_stdout = 6,
    flag_keep_conn = 1,
};

// The worked example's body.
static const char body[] = "name=Ann+Smith";

struct request {
    int connection;       // 1 or 2
    int id;               // the request id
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

static void put_header(int type, int id, size_t length)
{
    unsigned char* h = out + out_size;
    h[0] = 1;
    h[1] = (unsigned char)type;
    h[2] = (unsigned char)(id >> 8);
    h[3] = (unsigned char)id;
    h[4] = (unsigned char)(length >> 8);
    h[5] = (unsigned char)length;
    h[6] = 0;
    h[7] = 0;
    out_size += 8;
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
    const unsigned char begin[8] = {0, 1, (unsigned char)(r->keep ? flag_keep_conn : 0)};
    const char* value = r->lengths;
    size_t params_at;
    size_t params_end;

    out_size = 0;
    put_header(type_begin_request, r->id, sizeof begin);
    put_bytes(begin, sizeof begin);
    params_at = out_size;
    out_size += 8;  // the PARAMS header, once its length is known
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
    put_header(type_params, r->id, params_end - params_at - 8);
    out_size = params_end;
    put_header(type_params, r->id, 0);
    put_header(type_stdin, r->id, sizeof body - 1);
    put_bytes(body, sizeof body - 1);
    put_header(type_stdin, r->id, 0);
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
    unsigned char header[8];
    unsigned char content[65535 + 255];
    int stdout_ended = 0;
    FILE* page = fopen(path, "wb");

    if (!page)
        return "cannot write the page";
    for (;;) {
        size_t length;
        int type;
        int id;
        if (read_full(fd, header, sizeof header) != 0) {
            fclose(page);
            return errno == EAGAIN ? "no answer within 20 s" : "the connection ended first";
        }
        type = header[1];
        id = header[2] << 8 | header[3];
        length = (size_t)(header[4] << 8 | header[5]);
        if (header[0] != 1 || read_full(fd, content, length + header[6]) != 0) {
            fclose(page);
            return "a malformed record";
        }
        if (id != r->id) {
            fclose(page);
            return "a record of another request";
        }
        if (type == type_stdout && !stdout_ended) {
            fwrite(content, 1, length, page);
            stdout_ended = length == 0;
        } else if (type == type_end_request && length == 8) {
            fclose(page);
            if (!stdout_ended)
                return "END_REQUEST before the empty STDOUT";
            if (content[4] != 0)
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
        snprintf(path, sizeof path, "%s.%d.%d", argv[3], r->connection, r->id);
        if (fd < 0)
            result = "cannot connect";
        else if (send_request(fd, r) != 0)
            result = "cannot send the request";
        else
            result = read_answer(fd, r, path);
        printf("end %d.%d %s\n", r->connection, r->id, result);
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
