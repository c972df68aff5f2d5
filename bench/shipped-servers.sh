# shellcheck shell=bash
# shellcheck disable=SC2154 # root and state: set by the script that sources this
# The three web servers with greet's FastCGI configurations as the package
# ships them, for scripts/attack and scripts/slow-clients: sourced, with
# root (the checkout) and state (a directory the servers' user may enter)
# set, in a mount namespace whose /run is private, so that the shipped
# pieces reach /run/greet.socket unchanged, and a network namespace of its
# own, whose loopback alone they listen on.
#
# Around each piece, the settings of Debian's own top-level configuration
# that bear on a slow or idle peer: nginx's nginx.conf (15 workers here,
# worker_processes auto; no client or upstream time-out set, so nginx's
# defaults: client_body_timeout 60 s between two reads, upstream
# keepalive_timeout 60 s, fastcgi_read_timeout 60 s), Apache's
# apache2.conf, mpm_event.conf and reqtimeout.conf (Timeout 300,
# RequestReadTimeout header=20-40,minrate=500 body=10,minrate=500), and
# lighttpd's lighttpd.conf as scripts/lighttpd-conf writes it (its
# defaults: server.max-read-idle 60 s). Each runs its workers as
# www-data, as Debian's do.
#
#   servers_configure          writes the three configurations
#   server_argv NAME           sets argv to the command that runs NAME in the foreground
#   server_port NAME           its port on 127.0.0.1
nginx_port=8081
apache_port=8082
lighttpd_port=8083

servers_configure() {
    mkdir -p "$state/nginx/tmp" "$state/apache/run" "$state/lighttpd/www" "$state/lighttpd/cgi" \
        "$state/lighttpd/state"
    chown -R www-data:www-data "$state/nginx/tmp" "$state/lighttpd/state"
    cat >"$state/nginx/nginx.conf" <<CONF
user www-data;
worker_processes auto;
pid $state/nginx/nginx.pid;
error_log $state/nginx/error.log;
events {
    worker_connections 768;
}
http {
    sendfile on;
    tcp_nopush on;
    types_hash_max_size 2048;
    include /etc/nginx/mime.types;
    default_type application/octet-stream;
    access_log $state/nginx/access.log;
    gzip on;
    client_body_temp_path $state/nginx/tmp/body;
    fastcgi_temp_path $state/nginx/tmp/fastcgi;
    proxy_temp_path $state/nginx/tmp/proxy;
    uwsgi_temp_path $state/nginx/tmp/uwsgi;
    scgi_temp_path $state/nginx/tmp/scgi;
    include $root/www/servers/nginx/greet-fastcgi-upstream.conf;
    server {
        listen 127.0.0.1:$nginx_port default_server;
        root /var/www/html;
        server_name _;
        include $root/www/servers/nginx/greet-fastcgi.conf;
    }
}
CONF
    local modules=/usr/lib/apache2/modules
    cat >"$state/apache/apache2.conf" <<CONF
ServerRoot $state/apache
ServerName localhost
Listen 127.0.0.1:$apache_port
PidFile $state/apache/run/apache2.pid
DefaultRuntimeDir $state/apache/run
Mutex file:$state/apache/run default
ErrorLog $state/apache/error.log
LogLevel warn
User www-data
Group www-data
Timeout 300
KeepAlive On
MaxKeepAliveRequests 100
KeepAliveTimeout 5
LoadModule mpm_event_module $modules/mod_mpm_event.so
LoadModule authz_core_module $modules/mod_authz_core.so
LoadModule alias_module $modules/mod_alias.so
LoadModule reqtimeout_module $modules/mod_reqtimeout.so
LoadModule proxy_module $modules/mod_proxy.so
LoadModule proxy_fcgi_module $modules/mod_proxy_fcgi.so
Include /etc/apache2/mods-available/mpm_event.conf
Include /etc/apache2/mods-available/reqtimeout.conf
Include $root/www/servers/apache2/greet-fastcgi.conf
CONF
    "$root/scripts/lighttpd-conf" "$lighttpd_port" "$state/lighttpd/www" "$state/lighttpd/cgi" \
        "$state/lighttpd/state" 50-greet-fastcgi.conf >"$state/lighttpd/lighttpd.conf"
    cat >>"$state/lighttpd/lighttpd.conf" <<CONF

server.username = "www-data"
server.groupname = "www-data"
server.pid-file = "$state/lighttpd/lighttpd.pid"
CONF
}

server_argv() { # NAME: sets argv to the command that runs NAME in the foreground
    case $1 in
    nginx) argv=(nginx -p "$state/nginx" -c "$state/nginx/nginx.conf" -e "$state/nginx/error.log" -g "daemon off;") ;;
    apache) argv=(apache2 -d "$state/apache" -f "$state/apache/apache2.conf" -DFOREGROUND) ;;
    lighttpd) argv=(lighttpd -D -f "$state/lighttpd/lighttpd.conf") ;;
    esac
    : "${argv[@]}"
}

server_port() { # NAME
    case $1 in
    nginx) echo $nginx_port ;;
    apache) echo $apache_port ;;
    lighttpd) echo $lighttpd_port ;;
    esac
}
