#!/usr/bin/perl
# The greeting page as a Perl CGI script: the peer a user might write
# instead. Same rules, same bytes.
use strict;
use warnings;

my $n = 0;
for my $key (keys %ENV) {
    if (uc($key) eq 'CONTENT_LENGTH') {
        $n = $1 + 0 if $ENV{$key} =~ /^[ \t\n\x0b\f\r]*([-+]?[0-9]+)/;
        last;
    }
}
my $body = '';
if ($n > 0) {
    binmode STDIN;
    read(STDIN, $body, $n);
}
$body =~ s/\x1a.*//s;
$body =~ tr/\r//d;
my $name = length($body) > 5 ? substr($body, 5) : '';
my %ref = ('&' => '&amp;', '<' => '&lt;', '>' => '&gt;', '"' => '&quot;', "'" => '&#39;');
$name =~ s/([&<>"'])/$ref{$1}/g;
$name =~ tr/+/ /;
my $page = "Content-type: text/html\n\n<HTML>\n<HEAD>\n<TITLE>Merrowgate</TITLE>\n</HEAD>\n"
    . "<BODY>\n<CENTER>\n<H1>Hello, $name !</H1>\n"
    . "<H1>This page is just for you!</H1>\n</CENTER>\n</BODY>\n</HTML>\n";
$page =~ s/\n/\r\n/g;
binmode STDOUT;
print $page;
