#!/usr/bin/python3
# The greeting page as a Python 3 CGI script: the peer a user might write
# instead. Same rules, same bytes.
import os
import sys


def length():
    for key, value in os.environ.items():
        if key.upper() == "CONTENT_LENGTH":
            digits = value.lstrip(" \t\n\v\f\r")
            sign = -1 if digits[:1] == "-" else 1
            digits = digits[1:] if digits[:1] in ("-", "+") else digits
            n = 0
            for c in digits:
                if not "0" <= c <= "9":
                    break
                n = n * 10 + ord(c) - 48
            return sign * n
    return 0


n = length()
body = sys.stdin.buffer.read(n) if n > 0 else b""
body = body.split(b"\x1a", 1)[0].replace(b"\r", b"")
name = (
    body[5:]
    .replace(b"&", b"&amp;")
    .replace(b"<", b"&lt;")
    .replace(b">", b"&gt;")
    .replace(b'"', b"&quot;")
    .replace(b"'", b"&#39;")
    .replace(b"+", b" ")
)
page = (
    b"Content-type: text/html\n\n<HTML>\n<HEAD>\n<TITLE>Merrowgate</TITLE>\n</HEAD>\n"
    b"<BODY>\n<CENTER>\n<H1>Hello, " + name + b" !</H1>\n"
    b"<H1>This page is just for you!</H1>\n</CENTER>\n</BODY>\n</HTML>\n"
)
sys.stdout.buffer.write(page.replace(b"\n", b"\r\n"))
