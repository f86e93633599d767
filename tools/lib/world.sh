# The world the project's scripts stand up around the installer, written once: a test certificate
# authority, a server certificate it signs, the nginx configuration of a release server
# (tools/lib/release-server.conf.in, which the end-to-end suite fills in too) and the window
# manager's settings. Sourced by tools/demo.sh, tools/ui-screenshots.sh and the benchmarks; defines
# functions only.

kelpa_world_lib=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

# kelpa_make_ca DIR NAME DAYS: a certificate authority, DIR/ca.pem and DIR/ca.key, called NAME.
kelpa_make_ca() {
  local dir=$1 name=$2 days=$3
  openssl req -x509 -newkey rsa:2048 -nodes -days "$days" -subj "/CN=$name" \
    -keyout "$dir/ca.key" -out "$dir/ca.pem" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
}

# kelpa_make_server_certificate DIR DAYS COMMON_NAME ALT_NAMES: DIR/server.pem and DIR/server.key for
# a TLS server, signed by the authority in DIR; ALT_NAMES as openssl takes them ("DNS:a,IP:127.0.0.1").
kelpa_make_server_certificate() {
  local dir=$1 days=$2 name=$3 alt_names=$4
  openssl req -newkey rsa:2048 -nodes -subj "/CN=$name" -keyout "$dir/server.key" -out "$dir/server.csr" 2>/dev/null
  printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' "$alt_names" > "$dir/server.ext"
  openssl x509 -req -in "$dir/server.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" -CAcreateserial -days "$days" \
    -extfile "$dir/server.ext" -out "$dir/server.pem" 2>/dev/null
}

# kelpa_write_nginx_conf FILE NAME=VALUE...: the release server's configuration. Names: PREFIX (its
# pid file and temporary folders), LISTEN, SERVER_NAME, CERTIFICATE, KEY, ROOT, and optionally
# ERROR_LOG (default PREFIX/error.log), ACCESS_LOG (default off), MAIN, HTTP, SERVER (directives of
# the caller's own).
kelpa_write_nginx_conf() {
  local file=$1 pair name value
  shift
  local -A values=([ERROR_LOG]="" [ACCESS_LOG]=off [MAIN]="" [HTTP]="" [SERVER]="" [SERVER_NAME]=_)
  for pair in "$@"; do values[${pair%%=*}]=${pair#*=}; done
  [ -n "${values[ERROR_LOG]}" ] || values[ERROR_LOG]="${values[PREFIX]}/error.log"
  local config
  config=$(sed '/^#/d' "$kelpa_world_lib/release-server.conf.in")  # without the template's own comment
  for name in "${!values[@]}"; do
    value=${values[$name]}
    config=${config//"@$name@"/"$value"}
  done
  printf '%s\n' "$config" > "$file"
}

# kelpa_write_openbox_rc FILE: openbox settings under which the title bar shows the title alone (the
# installer asks for no close, minimise or zoom button, but openbox draws its buttons whatever a
# window asks) and windows open centred, as the installer's are placed.
kelpa_write_openbox_rc() {
  cat > "$1" <<'XML'
<?xml version="1.0" encoding="UTF-8"?>
<openbox_config xmlns="http://openbox.org/3.4/rc">
  <theme><titleLayout>L</titleLayout><keepBorder>yes</keepBorder></theme>
  <placement><policy>Smart</policy><center>yes</center></placement>
</openbox_config>
XML
}
