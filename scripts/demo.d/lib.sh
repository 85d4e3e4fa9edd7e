# shellcheck shell=bash
# The demo's plumbing: finding the daemon and the peer programs, starting processes in groups of
# their own and stopping them all, bounded waits, free ports and the UDP-blocked network.
# Sourced by scripts/demo; $root is the source tree.

demo_dir="$root/scripts/demo.d"
peers_dir="$root/tests/peers"
SERVICE_HOST=127.0.0.2
# The longest any single step may take, in seconds.
STEP_SECONDS=25

# Debian's interpreter first: a python3 earlier on the PATH may be a wrapper slow to start.
if [ -x /usr/bin/python3 ]; then python=/usr/bin/python3; else python=$(command -v python3 || echo python3); fi

usage() {
  echo "usage: scripts/demo [--road udp|tunnel|squid|all] [--build DIR]" >&2
  exit "${1:-2}"
}

# --- processes -------------------------------------------------------------------------------

process_groups=()
work_root=""

# Runs the command in the background in a process group of its own, its output to the file.
start_process() {
  local output=$1
  shift
  setsid "$@" >"$output" 2>&1 </dev/null &
  process_groups+=("$!")
}

# The same with its standard input from a FIFO the demo holds open on descriptor 7.
start_process_with_commands() {
  local output=$1 fifo=$2
  shift 2
  setsid "$@" >"$output" 2>&1 <"$fifo" &
  process_groups+=("$!")
}

# Asks every group to end, waits up to 5 s, then kills what is left.
stop_processes() {
  local group
  for group in "${process_groups[@]}"; do kill -TERM -- "-$group" 2>/dev/null; done
  local deadline=$((SECONDS + 5))
  for group in "${process_groups[@]}"; do
    while kill -0 -- "-$group" 2>/dev/null && ((SECONDS < deadline)); do sleep 0.1; done
    kill -KILL -- "-$group" 2>/dev/null
  done
  process_groups=()
  exec 7>&- 2>/dev/null
}

stop_everything() {
  stop_processes
  if [ -n "$work_root" ] && [ -d "$work_root" ]; then rm -rf "$work_root"; fi
  work_root=""
}

# The folder every temporary file of this run goes below; removed at the end.
make_work_root() {
  work_root=$(mktemp -d "${TMPDIR:-/tmp}/vdc-demo.XXXXXX")
}

new_work_dir() {
  mktemp -d "$work_root/$1.XXXXXX"
}

# --- waits -----------------------------------------------------------------------------------

# Waits until the file has a line matching the extended regular expression; at most the seconds.
wait_for_line() {
  local file=$1 pattern=$2 seconds=${3:-$STEP_SECONDS}
  local deadline=$((SECONDS + seconds))
  until grep -Eq -- "$pattern" "$file" 2>/dev/null; do
    ((SECONDS < deadline)) || return 1
    sleep 0.1
  done
}

# Waits until the process has ended; at most the seconds. Its exit status, or 124 on time-out.
wait_for_exit() {
  local pid=$1 seconds=${2:-$STEP_SECONDS}
  local deadline=$((SECONDS + seconds))
  while kill -0 "$pid" 2>/dev/null; do
    ((SECONDS < deadline)) || return 124
    sleep 0.1
  done
  wait "$pid"
}

# Waits until something accepts TCP connections on 127.0.0.1 at the port, while the process
# (a group this demo started) lives.
wait_for_tcp() {
  local port=$1 pid=$2 deadline=$((SECONDS + STEP_SECONDS))
  until "$python" -c 'import socket,sys; socket.create_connection(("127.0.0.1", int(sys.argv[1])), 1).close()' \
    "$port" 2>/dev/null; do
    ((SECONDS < deadline)) && kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.1
  done
}

# The value of KEY=VALUE in the first line of the file that starts with the word.
ready_value() {
  local file=$1 word=$2 key=$3
  grep -m1 "^$word" "$file" | tr ' ' '\n' | sed -n "s/^$key=//p"
}

# Free ports on 127.0.0.1, for TCP and UDP alike, one a line.
free_ports() {
  "$python" - "$1" <<'EOF'
import socket, sys
held = []
for _ in range(int(sys.argv[1])):
    while True:
        tcp = socket.socket()
        tcp.bind(("127.0.0.1", 0))
        port = tcp.getsockname()[1]
        udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            udp.bind(("127.0.0.1", port))
        except OSError:
            tcp.close()
            continue
        held += [tcp, udp]
        print(port)
        break
EOF
}

# One command to an engine's command-line interface; its reply.
engine_cli() {
  "$python" - "$1" "$2" <<'EOF'
import socket, sys
with socket.create_connection(("127.0.0.1", int(sys.argv[1])), 5) as s:
    s.sendall(sys.argv[2].encode() + b"\n")
    s.settimeout(5)
    print(s.recv(65536).decode("utf-8", "replace"))
EOF
}

# --- set-up ----------------------------------------------------------------------------------

# The daemon: in the build folder named, as it stands; else that of build/release or
# build/debug-asan, brought up to date; else a fresh Release build.
find_daemon() {
  local named=$1 dir
  if [ -n "$named" ]; then
    if [ -x "$named/vdclient" ]; then echo "$named/vdclient"; return 0; fi
    echo "demo: $named/vdclient is missing: build it with 'cmake --build $named --target vdclient'" >&2
    return 1
  fi
  for dir in "$root/build/release" "$root/build/debug-asan"; do
    if [ -x "$dir/vdclient" ]; then
      echo "demo: bringing ${dir#"$root"/}/vdclient up to date" >&2
      build_daemon "$dir" && echo "$dir/vdclient"
      return
    fi
  done
  echo "demo: no vdclient in build/release or build/debug-asan: building the Release daemon" >&2
  cmake -S "$root" -B "$root/build/release" -DCMAKE_BUILD_TYPE=Release -DVDC_TESTS=OFF >/dev/null &&
    build_daemon "$root/build/release" && echo "$root/build/release/vdclient"
}

build_daemon() {
  local log
  log=$(cmake --build "$1" -j"${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" --target vdclient 2>&1) && return 0
  echo "$log" | tail -n 30 >&2
  echo "demo: building vdclient in $1 failed (the lines above say why)" >&2
  return 1
}

# Every program the roads need, each missing one named with its Debian package.
check_programs() {
  local road=$1 missing=() entry program package
  local needed=("sipp:sip-tester" "setsid:util-linux")
  case "$road" in
    udp | all) needed+=("kamailio:kamailio") ;;
  esac
  case "$road" in
    tunnel | squid | all) needed+=("unshare:util-linux" "ip:iproute2") ;;
  esac
  case "$road" in
    squid | all) needed+=("squid:squid") ;;
  esac
  [ -x "$python" ] || command -v "$python" >/dev/null || missing+=("python3 (Debian package python3)")
  for entry in "${needed[@]}"; do
    program=${entry%%:*}
    package=${entry#*:}
    command -v "$program" >/dev/null 2>&1 || [ -x "/usr/sbin/$program" ] ||
      missing+=("$program (Debian package $package)")
  done
  if [[ "$road" =~ ^(squid|all)$ ]] && [ ! -x /usr/lib/squid/ntlm_fake_auth ]; then
    missing+=("/usr/lib/squid/ntlm_fake_auth (Debian package squid)")
  fi
  if ((${#missing[@]})); then
    printf 'demo: missing: %s\n' "${missing[@]}" >&2
    echo "demo: run scripts/test once (it installs the test peers), or install the packages named" >&2
    return 1
  fi
}

# --- the UDP-blocked network -----------------------------------------------------------------

# Runs one road again inside a fresh network namespace; its exit status. Root makes the
# namespace directly, anyone else in a user namespace of their own, keeping their user id (so
# that squid stays who it is) and the capabilities that namespace grants (for ip).
run_in_blocked_network() {
  local road=$1 mapping=()
  [ "$(id -u)" = 0 ] || mapping=(--map-current-user --keep-caps)
  # Its temporary files go below ours, so that they go with ours whatever happens to it.
  TMPDIR=$work_root setsid unshare --net "${mapping[@]}" -- "$0" --road "$road" \
    --build "$(dirname "$DEMO_DAEMON")" --inside-blocked-network &
  local pid=$!
  process_groups+=("$pid")
  wait_for_exit "$pid" 120
  local status=$?
  ((status == 124)) && echo "  FAIL road $road did not finish within 120 s"
  stop_processes
  return "$status"
}

# Inside: UDP to 127.0.0.2 is routed to a link that leads nowhere, while TCP to it and everything
# to 127.0.0.1 pass, as behind a firewall that lets only TCP out.
set_up_blocked_network() {
  local ip
  ip=$(command -v ip || echo /usr/sbin/ip)
  local commands=(
    "link set lo up"
    "link add blk0 type veth peer name blk1"
    "link set blk0 up"
    "link set blk1 up"
    "neigh add 127.0.0.2 lladdr 02:00:00:00:00:01 dev blk0 nud permanent"
    "route add 127.0.0.2/32 dev blk0 table 100"
    "rule add pref 100 lookup local"
    "rule del pref 0"
    "rule add pref 10 ipproto udp to 127.0.0.2 lookup 100"
  )
  local command
  for command in "${commands[@]}"; do
    # shellcheck disable=SC2086 # the words of the command
    if ! "$ip" $command >/dev/null 2>&1; then
      echo "demo: cannot set up the UDP-blocked network: ip $command failed" >&2
      return 1
    fi
  done
}
