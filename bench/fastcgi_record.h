/* The FastCGI record's layout, for the C programs that speak it beside
 * greet: the benchmark's client and responders here, and the guest's
 * client in tests/cross (fastcgi_check.c). A record is an 8-byte header
 * (version, type, request id and content length big-endian, padding
 * length, a reserved byte), its content and its padding. greet's own
 * transport and the tests' own client write these facts out for
 * themselves, so that neither is checked against a copy of the other's. */
#ifndef FASTCGI_RECORD_H
#define FASTCGI_RECORD_H

#include <stddef.h>

enum {
    fcgi_version_1 = 1,
    fcgi_header_size = 8,
    fcgi_most_content = 65535,
    fcgi_most_padding = 255,

    /* Record types. */
    fcgi_type_begin_request = 1,
    fcgi_type_abort_request = 2,
    fcgi_type_end_request = 3,
    fcgi_type_params = 4,
    fcgi_type_stdin = 5,
    fcgi_type_stdout = 6,
    fcgi_type_stderr = 7,
    fcgi_type_data = 8,
    fcgi_type_get_values = 9,
    fcgi_type_get_values_result = 10,
    fcgi_type_unknown_type = 11,

    /* BEGIN_REQUEST's content: the role (2 bytes, big-endian), the flags,
     * five reserved bytes. */
    fcgi_begin_body_size = 8,
    fcgi_begin_flags_at = 2,
    fcgi_role_responder = 1,
    fcgi_role_authorizer = 2,
    fcgi_role_filter = 3,
    fcgi_flag_keep_conn = 1,

    /* END_REQUEST's content: the application's status (4 bytes), the
     * protocol status, three reserved bytes. */
    fcgi_end_body_size = 8,
    fcgi_end_status_at = 4,
    fcgi_status_request_complete = 0,
    fcgi_status_cant_mpx_conn = 1,
    fcgi_status_overloaded = 2,
    fcgi_status_unknown_role = 3,
};

/* A record's header as read. */
struct fcgi_header {
    unsigned version;
    unsigned type;
    unsigned id;
    size_t content_length;
    size_t padding_length;
};

/* Writes the request id (modulo 65,536) into the header at header. */
static inline void fcgi_put_id(unsigned char* header, unsigned id)
{
    header[2] = (unsigned char)(id >> 8);
    header[3] = (unsigned char)id;
}

/* Writes a header of a record without padding at header (8 bytes); the
 * id and the length are taken modulo 65,536. */
static inline void fcgi_put_header(
    unsigned char* header, unsigned type, unsigned id, size_t content_length)
{
    header[0] = fcgi_version_1;
    header[1] = (unsigned char)type;
    fcgi_put_id(header, id);
    header[4] = (unsigned char)(content_length >> 8);
    header[5] = (unsigned char)content_length;
    header[6] = 0;
    header[7] = 0;
}

/* The header at header (8 bytes). */
static inline struct fcgi_header fcgi_get_header(const unsigned char* header)
{
    struct fcgi_header h;
    h.version = header[0];
    h.type = header[1];
    h.id = (unsigned)header[2] << 8 | header[3];
    h.content_length = (size_t)header[4] << 8 | header[5];
    h.padding_length = header[6];
    return h;
}

/* The whole record's size, header, content and padding. */
static inline size_t fcgi_record_size(struct fcgi_header h)
{
    return fcgi_header_size + h.content_length + h.padding_length;
}

/* The role named by a BEGIN_REQUEST's content. */
static inline unsigned fcgi_begin_role(const unsigned char* content)
{
    return (unsigned)content[0] << 8 | content[1];
}

#endif
