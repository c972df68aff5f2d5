/* The floor for one request: a static program that makes one read of
 * standard input and one write of the worked example's 192-byte response.
 * Nothing a CGI program does per request can cost less. */
#include <unistd.h>

static const char response[] = "Content-type: text/html\r\n"
                               "\r\n"
                               "<HTML>\r\n"
                               "<HEAD>\r\n"
                               "<TITLE>Merrowgate</TITLE>\r\n"
                               "</HEAD>\r\n"
                               "<BODY>\r\n"
                               "<CENTER>\r\n"
                               "<H1>Hello, Ann Smith !</H1>\r\n"
                               "<H1>This page is just for you!</H1>\r\n"
                               "</CENTER>\r\n"
                               "</BODY>\r\n"
                               "</HTML>\r\n";

_Static_assert(sizeof response - 1 == 192, "the worked example's response is 192 bytes");

int main(void)
{
    static char body[512];
    if (read(STDIN_FILENO, body, sizeof body) < 0)
        return 1;
    return write(STDOUT_FILENO, response, sizeof response - 1) == sizeof response - 1 ? 0 : 1;
}
