#!/bin/sh
# The greeting page as a POSIX shell CGI script: the peer a user might
# write instead. Same bytes for an ordinary one-line body; the shell has
# no way to count bytes or keep a NUL, so it reads the line it is given.
cr=$(printf '\r')
IFS= read -r body || :
rest=${body#?????}
[ "$rest" = "$body" ] && rest=
name=
while [ -n "$rest" ]; do
    tail=${rest#?}
    c=${rest%"$tail"}
    rest=$tail
    case $c in
    '&') name="$name&amp;" ;;
    '<') name="$name&lt;" ;;
    '>') name="$name&gt;" ;;
    '"') name="$name&quot;" ;;
    "'") name="$name&#39;" ;;
    '+') name="$name " ;;
    "$cr") ;;
    *) name="$name$c" ;;
    esac
done
printf '%s\r\n' "Content-type: text/html" "" "<HTML>" "<HEAD>" "<TITLE>Merrowgate</TITLE>" \
    "</HEAD>" "<BODY>" "<CENTER>" "<H1>Hello, $name !</H1>" \
    "<H1>This page is just for you!</H1>" "</CENTER>" "</BODY>" "</HTML>"
