/* The worked example's response, 192 bytes with CR LF line ends, as the
 * benchmark's reference programs write it: written out here rather than
 * taken from greet, so that they stand apart from the program they
 * measure. */
#ifndef WORKED_EXAMPLE_H
#define WORKED_EXAMPLE_H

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

#endif
