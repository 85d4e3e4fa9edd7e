# shellcheck shell=bash
# One road of the demo: the service, the engines and the softphones, each step checked and
# printed. Sourced by scripts/demo after lib.sh.

REALM=demo.test
CALLER=alice
CALLEE=bob
PASSWORD_A=secret-alice
PASSWORD_B=secret-bob
TALK_SECONDS=3
# Each way, this share of what was sent must arrive for the step to count.
RTP_MIN_PERCENT=90

road_failures=0

step_ok() { echo "  ok    $*"; }
step_failed() {
  echo "  FAIL  $*"
  road_failures=$((road_failures + 1))
}

road_title() {
  case "$1" in
    udp) echo "UDP allowed: STUN answers, signalling goes straight to the service's SIP server" ;;
    tunnel) echo "UDP blocked: signalling and media go through tunnels to the service" ;;
    squid) echo "UDP blocked, tunnels through the HTTP proxy squid with NTLM" ;;
  esac
}

# The test tunnel service on 127.0.0.2: logins for both engines, its SIP side a registrar and
# router, its media engine pairing the legs of a call. Sets service_tcp and service_media.
start_service() {
  local dir=$1
  mkfifo "$dir/service.in" && exec 7<>"$dir/service.in" || return 1
  start_process_with_commands "$dir/service.log" "$dir/service.in" "$python" "$peers_dir/tunnel_server.py" \
    --realm "$REALM" --method ZLGN --url zrv2 --control --host "$SERVICE_HOST" --lifetime 300 \
    --user "$CALLER:$PASSWORD_A" --user "$CALLEE:$PASSWORD_B"
  wait_for_line "$dir/service.log" '^READY ' || return 1
  service_tcp=$(ready_value "$dir/service.log" READY tcp)
  service_media=$(ready_value "$dir/service.log" READY media)
  local command
  for command in "sip service" "config 1 $SERVICE_HOST:5060" "sip router $SERVICE_HOST:5060" "media-mode pair"; do
    echo "$command" >&7
    wait_for_line "$dir/service.log" "^COMMAND $command\$" 5 || return 1
  done
}

# A classic STUN server on 127.0.0.2 (its second address 127.0.0.3). Sets stun_address.
start_stun() {
  local dir=$1
  start_process "$dir/stun.log" "$python" "$peers_dir/stun_responder.py" --primary "$SERVICE_HOST" \
    --alternate 127.0.0.3 --lifetime 300
  wait_for_line "$dir/stun.log" '^ready ' 10 || return 1
  stun_address=$(awk '/^ready /{print $2; exit}' "$dir/stun.log")
}

# kamailio as the service's SIP server on 127.0.0.2 (UDP road). Sets sip_server.
start_sip_server() {
  local dir=$1 port
  port=$(free_ports 1)
  sip_server="$SERVICE_HOST:$port"
  sed "s/@LISTEN@/$sip_server/" "$demo_dir/kamailio.cfg" >"$dir/kamailio.cfg"
  local kamailio
  kamailio=$(command -v kamailio || echo /usr/sbin/kamailio)
  start_process "$dir/kamailio.log" "$kamailio" -f "$dir/kamailio.cfg" -DD -E -m 64 -M 8 -Y "$dir" -w "$dir"
  wait_for_sip_server "$port"
}

# Ready once its worker answers: a request with no hops left is answered 483 at once.
wait_for_sip_server() {
  "$python" - "$1" <<'EOF'
import socket, sys, time
port = int(sys.argv[1])
ping = ("OPTIONS sip:ping@127.0.0.2 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:9;branch=z9hG4bK-ping\r\n"
        "Max-Forwards: 0\r\nFrom: <sip:p@127.0.0.1>;tag=p\r\nTo: <sip:p@127.0.0.2>\r\nCall-ID: ping\r\n"
        "CSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n")
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 0))
ping = ping.replace("127.0.0.1:9", "127.0.0.1:%d" % s.getsockname()[1])
s.settimeout(0.2)
for _ in range(50):
    s.sendto(ping.encode(), ("127.0.0.2", port))
    try:
        s.recv(4096)
        sys.exit(0)
    except socket.timeout:
        pass
sys.exit(1)
EOF
}

# squid on 127.0.0.1: CONNECT to the service's ports only, for users NTLM let in (the fake
# helper takes any). Run by root it drops to the user proxy. Sets proxy_port.
start_squid() {
  local dir=$1
  proxy_port=$(free_ports 1)
  local user_line=""
  if [ "$(id -u)" = 0 ] && id proxy >/dev/null 2>&1; then
    user_line="cache_effective_user proxy"
  fi
  sed -e "s|@PORT@|$proxy_port|; s|@USER_LINE@|$user_line|" \
    -e "s|@CONNECT_PORTS@|$service_tcp $service_media|" "$demo_dir/squid.conf" >"$dir/squid.conf"
  local squid
  squid=$(command -v squid || echo /usr/sbin/squid)
  start_process "$dir/squid.log" "$squid" -N -f "$dir/squid.conf"
  wait_for_tcp "$proxy_port" "${process_groups[-1]}"
}

# One engine daemon with its own configuration folder, SIP port, CLI port and log folder.
# Arguments: name, user, password, road; sets engine_sip_<name> and engine_cli_<name>.
start_engine() {
  local dir=$1 name=$2 user=$3 password=$4 road=$5
  local ports sip cli
  ports=$(free_ports 2)
  sip=$(sed -n 1p <<<"$ports")
  cli=$(sed -n 2p <<<"$ports")
  mkdir -p "$dir/engine-$name/log"
  engine_config "$dir/engine-$name" "$user" "$password" "$road" "$sip" "$cli" >"$dir/engine-$name/vdclient.cfg"
  chmod 600 "$dir/engine-$name/vdclient.cfg"
  start_process "$dir/engine-$name/daemon.out" "$DEMO_DAEMON" -c "$dir/engine-$name"
  printf -v "engine_sip_$name" '%s' "$sip"
  printf -v "engine_cli_$name" '%s' "$cli"
  wait_for_tcp "$cli" "${process_groups[-1]}"
}

engine_config() {
  local dir=$1 user=$2 password=$3 road=$4 sip=$5 cli=$6
  printf '[Logger]\nlogDir=%s\nlogLevel=INFO\n' "$dir/log"
  printf '[Net]\nlocalAddress=127.0.0.1\n'
  printf '[Sip]\nlocalSipPort=%s\nlocalMediaAddress=127.0.0.1\n' "$sip"
  [ "$road" = udp ] && printf 'proxyServerSipAddress=%s\n' "$sip_server"
  printf '[Stun]\nstunServers=%s\n' "$stun_address"
  printf '[Tunnel]\nuserId=%s\nuserPassword=%s\nserviceRealm=%s\n' "$user" "$password" "$REALM"
  printf 'proxyServerAddresses=%s\nproxyServerPorts=%s:false\nenableLanCheck=false\n' "$SERVICE_HOST" "$service_tcp"
  if [ "$road" = squid ]; then
    # Base64 of domain/user:password; squid's fake NTLM helper takes any.
    printf 'httpProxyAddress=127.0.0.1:%s\nhttpProxyCredentials=%s\n' "$proxy_port" \
      "$(printf 'DEMO/%s:%s' "$user" "$password" | base64 -w0)"
  fi
  printf '[Cli]\ncliPort=%s\n' "$cli"
}

# The service's side of the road: the test tunnel service, STUN, and the SIP server or squid.
start_service_side() {
  local dir=$1 road=$2
  start_service "$dir" || { step_failed "the test tunnel service did not start"; return 1; }
  start_stun "$dir" || { step_failed "the STUN server did not start"; return 1; }
  local extra=""
  if [ "$road" = udp ]; then
    start_sip_server "$dir" || { step_failed "the SIP server (kamailio) did not start"; return 1; }
    extra=", SIP server kamailio on $sip_server"
  elif [ "$road" = squid ]; then
    start_squid "$dir" || { step_failed "squid did not start"; return 1; }
    extra=", squid on 127.0.0.1:$proxy_port (NTLM)"
  fi
  step_ok "service up: test tunnel service on $SERVICE_HOST (login port $service_tcp, media port" \
    "$service_media), STUN on $stun_address$extra"
}

# Both engines, each until its first word on how it reaches the service.
start_engines() {
  local dir=$1 road=$2 name
  start_engine "$dir" A "$CALLER" "$PASSWORD_A" "$road" && start_engine "$dir" B "$CALLEE" "$PASSWORD_B" "$road" || {
    step_failed "the engines did not start"
    return 1
  }
  step_ok "engines up: engine A (SIP port $engine_sip_A, CLI port $engine_cli_A)," \
    "engine B (SIP port $engine_sip_B, CLI port $engine_cli_B)"
  # On the blocked roads STUN must give up first, then the tunnel connects.
  local state="Connected on TUNNEL"
  [ "$road" = udp ] && state="Connected on UDP"
  for name in A B; do
    wait_for_line "$dir/engine-$name/log/vdclient0.log" "Received event state = $state" 30 || {
      step_failed "engine $name: no \"$state\" within 30 s"
      return 1
    }
  done
}

# The call: B waits, A calls, RTP both ways, A hangs up.
make_call() {
  local dir=$1 road=$2 port_a port_b ports
  ports=$(free_ports 2)
  port_a=$(sed -n 1p <<<"$ports")
  port_b=$(sed -n 2p <<<"$ports")
  start_media "$dir" || { step_failed "the softphones' media sides did not start"; return 1; }
  start_sipp "$dir/phone-b" -sf "$demo_dir/callee.xml" -p "$port_b" -key sdp_port "$media_b"
  local callee=$sipp_pid
  register_phone "$dir" A "$CALLER" "$port_a" "$engine_sip_A" "$engine_cli_A" &&
    register_phone "$dir" B "$CALLEE" "$port_b" "$engine_sip_B" "$engine_cli_B" || return 1
  check_road "$dir" "$road"
  start_sipp "$dir/phone-a" "127.0.0.1:$engine_sip_A" -sf "$demo_dir/caller.xml" -p "$port_a" -s "$CALLEE" \
    -key caller "$CALLER" -key sdp_port "$media_a"
  local caller=$sipp_pid
  wait_for_exit "$caller" $((STEP_SECONDS + 10))
  wait_for_exit "$callee" 5
  wait_for_exit "$media_a_pid" 5
  kill -TERM "$media_b_pid" 2>/dev/null
  wait_for_exit "$media_b_pid" 5
  report_call "$dir" "$road"
}

report_call() {
  local dir=$1 road=$2
  if answered_200 "$dir/phone-a/messages.log" "1 INVITE"; then
    step_ok "call up: A called $CALLEE@$REALM, 200 OK (media sessions: $(media_sessions "$dir"))"
    [ "$road" = udp ] || echo "        $(tunnel_traffic "$dir")"
  else
    step_failed "call up: A's INVITE got no 200 OK"
  fi
  check_media_addresses "$dir"
  check_rtp A B "$(rtp_count "$dir/media-a.log" sent)" "$(rtp_count "$dir/media-b.log" received)"
  check_rtp B A "$(rtp_count "$dir/media-b.log" sent)" "$(rtp_count "$dir/media-a.log" received)"
  if answered_200 "$dir/phone-a/messages.log" "2 BYE"; then
    step_ok "call ended: A hung up, its BYE answered 200 OK"
  else
    step_failed "call ended: A's BYE got no 200 OK"
  fi
}

# The end of every log of the road, for a failure.
show_logs() {
  local file
  echo "  --- the logs of the failed road (last lines of each):"
  while IFS= read -r file; do
    echo "  --- ${file#"$1"/}"
    tail -n 25 "$file" | sed 's/^/  | /'
  done < <(find "$1" -type f \( -name '*.log' -o -name '*.out' \) | sort)
}

run_road() {
  local road=$1 dir
  road_failures=0
  echo "=== Road $road: $(road_title "$road") ==="
  dir=$(new_work_dir "$road") || return 1
  if ! { start_service_side "$dir" "$road" && start_engines "$dir" "$road" && make_call "$dir" "$road"; } &&
    ((road_failures == 0)); then
    step_failed "road $road stopped before its end"
  fi
  if ((road_failures == 0)); then
    echo "  PASS  road $road: every step happened"
  else
    show_logs "$dir"
    echo "  FAIL  road $road: $road_failures step(s) did not happen"
  fi
  stop_processes
  ((road_failures == 0))
}
