# shellcheck shell=bash
# The softphones of a road: their media sides, their registrations and A's call to B, each step
# checked against what the softphones, the media sides and the engines say. Sourced by
# scripts/demo after lib.sh and road.sh.

# One call each, on loopback only; no sipp outlives a minute.
sipp_common=(-i 127.0.0.1 -mi 127.0.0.1 -ci 127.0.0.1 -bind_local -nostdin -d 0 -m 1 -timeout 60s -timeout_error)

# sipp in its own folder (its trace files and, for the caller, the answer's media address).
start_sipp() {
  local dir=$1
  shift
  mkdir -p "$dir"
  start_process "$dir/sipp.out" env -C "$dir" sipp "${sipp_common[@]}" -trace_err -error_file "$dir/errors.log" \
    -trace_msg -message_file "$dir/messages.log" -trace_screen -screen_file "$dir/screen.log" "$@"
  sipp_pid=${process_groups[-1]}
}

# The media sides, each sending where its softphone's SDP says: B echoes to A's side once the
# offer named it, A talks once the answer named B's side. Sets media_a and media_b.
start_media() {
  local dir=$1
  start_process "$dir/media-b.log" "$python" "$demo_dir/rtp_phone.py" echo --lifetime 120 \
    --peer-file "$dir/phone-b/offer-media"
  start_process "$dir/media-a.log" "$python" "$demo_dir/rtp_phone.py" talk --seconds "$TALK_SECONDS" \
    --peer-file "$dir/phone-a/answer-media" --wait $((STEP_SECONDS * 2))
  media_a_pid=${process_groups[-1]}
  media_b_pid=${process_groups[-2]}
  wait_for_line "$dir/media-a.log" '^READY ' 10 && wait_for_line "$dir/media-b.log" '^READY ' 10 || return 1
  media_a=$(ready_value "$dir/media-a.log" READY port)
  media_b=$(ready_value "$dir/media-b.log" READY port)
}

# A softphone registers through its engine; the engine's own listing of the user follows.
register_phone() {
  local dir=$1 label=$2 user=$3 phone_port=$4 engine_sip=$5 engine_cli=$6
  start_sipp "$dir/register-$label" "127.0.0.1:$engine_sip" -sf "$demo_dir/register.xml" -s "$user" \
    -key phone_port "$phone_port" -p "$(free_ports 1)"
  if ! wait_for_exit "$sipp_pid" $((STEP_SECONDS + 5)); then
    step_failed "registered: softphone $label ($user) got no 200 OK through engine $label"
    return 1
  fi
  local listing
  listing=$(engine_cli "$engine_cli" "display registrations" 2>/dev/null | grep -m1 "$user" | tr -s ' \t' ' ')
  step_ok "registered: softphone $label as $user@$REALM through engine $label, 200 OK" \
    "(engine $label lists: ${listing:-nothing})"
}

# The state of the engine's last status event, as its current log file has it.
last_event() {
  grep -o 'Received event state = [^,]*' "$1/log/vdclient0.log" 2>/dev/null | tail -1 | sed 's/.*= //'
}

# How the engine reached the service: UDP, tunnel or tunnel through the HTTP proxy.
road_of_engine() {
  local dir=$1 logs=("$1"/log/vdclient*.log)
  if [ "$(last_event "$dir")" != "Connected on TUNNEL" ]; then
    grep -q 'Connected on TUNNEL' "${logs[@]}" 2>/dev/null && echo "tunnel lost" || echo "UDP"
  elif grep -q 'Received 200 Connection established' "${logs[@]}" 2>/dev/null; then
    grep -q 'sendNtlmRequest' "${logs[@]}" && echo "tunnel through proxy (NTLM)" || echo "tunnel through proxy"
  else
    echo "tunnel"
  fi
}

# What the engine's STUN discovery concluded, from its log.
stun_of_engine() {
  local verdict
  verdict=$(grep -o 'Got new NAT type .*' "$1/log/vdclient0.log" 2>/dev/null | tail -1 | sed 's/ *,.*//')
  echo "${verdict#Got new }"
}

check_road() {
  local dir=$1 road=$2 want a b
  case "$road" in
    udp) want="UDP" ;;
    tunnel) want="tunnel" ;;
    squid) want="tunnel through proxy (NTLM)" ;;
  esac
  # On a blocked road the tunnel may be up before STUN's last test gives up.
  wait_for_line "$dir/engine-A/log/vdclient0.log" 'Got new NAT type' 15
  a=$(road_of_engine "$dir/engine-A")
  b=$(road_of_engine "$dir/engine-B")
  if [ "$a" = "$want" ] && [ "$b" = "$want" ]; then
    step_ok "road chosen: $want (STUN: $(stun_of_engine "$dir/engine-A");" \
      "engine A: \"$(last_event "$dir/engine-A")\", engine B: \"$(last_event "$dir/engine-B")\")"
  else
    step_failed "road chosen: engine A $a, engine B $b; expected $want"
  fi
}

# The media sessions the engines made for the call, from their logs.
media_sessions() {
  local name session text=""
  for name in A B; do
    session=$(grep -o 'Creating .* media session for audio' "$1/engine-$name/log/vdclient0.log" 2>/dev/null |
      tail -1 | sed 's/^Creating //; s/ media session for audio//')
    text+="${text:+, }engine $name: ${session:-none}"
  done
  echo "$text"
}

# Whether the sipp trace holds a received 200 answering that CSeq ("1 INVITE", "2 BYE").
answered_200() {
  awk -v cseq="CSeq: $2" '
    /message received/ { inbound = 1; first = 1; next }
    /message sent/ { inbound = 0; next }
    inbound && first && NF { ok = ($0 ~ /^SIP\/2.0 200/); first = 0; next }
    inbound && ok && index($0, cseq) == 1 { found = 1 }
    END { exit !found }' "$1"
}

# The connection addresses of every SDP the softphone got, from its sipp trace, one line.
received_media_addresses() {
  awk '/message received/ { inbound = 1; next }
    /message sent/ { inbound = 0; next }
    inbound && /^c=IN IP4 / { print $3 }' "$1" 2>/dev/null | tr -d '\r' | sort -u | paste -sd ' ' -
}

# Where a softphone on this host can send: a routed address, never the unspecified one.
reachable_here() {
  local ip
  ip=$(command -v ip || echo /usr/sbin/ip)
  [ "$1" != 0.0.0.0 ] && "$ip" route get "$1" >/dev/null 2>&1
}

# Each softphone must have been given media addresses it can send to: a softphone reads 0.0.0.0
# as no media, and an address of no route here loses every packet.
check_media_addresses() {
  local dir=$1 a b address unreachable=""
  a=$(received_media_addresses "$dir/phone-a/messages.log")
  b=$(received_media_addresses "$dir/phone-b/messages.log")
  for address in $a $b; do
    reachable_here "$address" || unreachable+=" $address"
  done
  local text="media addresses: softphone A was offered ${a:-none}, softphone B was offered ${b:-none}"
  if [ -n "$a" ] && [ -n "$b" ] && [ -z "$unreachable" ]; then
    step_ok "$text"
  else
    step_failed "$text${unreachable:+ (no route here to$unreachable)}"
  fi
}

# One number from a media side's "RTP sent=N received=M" line.
rtp_count() {
  grep -m1 '^RTP sent=' "$1" | tr ' ' '\n' | sed -n "s/^$2=//p"
}

# One way of the media: what the sender's side sent and the receiver's side got.
check_rtp() {
  local from=$1 to=$2 sent=$3 received=$4
  local text="RTP $from -> $to: ${sent:-no} packets sent by $from, ${received:-no} received by $to"
  if [ -n "$sent" ] && [ -n "$received" ] && ((sent > 0 && received * 100 >= sent * RTP_MIN_PERCENT)); then
    step_ok "$text"
  else
    step_failed "$text"
  fi
}

# What the service saw of the call on a tunnel road: SIP routed between the control tunnels,
# media tunnel connections joined, and the CONNECTs each engine made through a proxy.
tunnel_traffic() {
  local dir=$1 routed joined text name
  routed=$(grep -c '^SIP-ROUTE ' "$dir/service.log")
  joined=$(grep -c '^MEDIA-JOIN ' "$dir/service.log")
  text="the service routed $routed SIP messages between the control tunnels; $joined media tunnel connections joined"
  for name in A B; do
    local connects
    connects=$(cat "$dir/engine-$name"/log/vdclient*.log | grep -c 'Received 200 Connection established')
    ((connects > 0)) && text+="; engine $name made $connects CONNECTs through the proxy"
  done
  echo "$text"
}
