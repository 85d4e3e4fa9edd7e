"""The SIP side of the test tunnel server: what the service does with SIP text that its tunnelled
users send in SIP_REQUEST frames, and what it sends them back in SIP_RESPONSE frames.

Modes (one at a time):
  off      SIP text is dropped
  echo     the text goes back unchanged to the connection it came from (the server's own
           SIP_REQUEST answer, which keeps the request's message number)
  service  a registrar and a stateless router between the logged-in users:
           REGISTER binds the To URI's address of record (user@host, no port) to the sending
           connection and is answered 200 with the Contact (";expires=N"), an Expires header and
           a Server header; expires 0 removes the binding. With a password set, a REGISTER
           without valid Digest credentials (RFC 2617, qop auth or none) is answered 401 with a
           fresh nonce. Any other request goes to the connection whose requests' top Via had the
           host and port of its first Route entry (the engine that record-routed the dialog),
           else to the one its Request-URI names: the
           address of record first, else a binding whose Contact has the same user, host and
           port; none: 404, or nothing for an ACK. The router puts its own Via on top (its
           branch derived from the request's, so a CANCEL matches its INVITE; its sent-by
           tunnel-service.invalid unless "sip router HOST[:PORT]" set another) and adds a
           com.tessaron.TunnelUser header with the target's address of record; a response whose
           top Via is the router's loses it and goes to the connection that Via names.
  relay    every text goes unchanged from the user's own UDP socket to a SIP server (a sipp
           started with -rsa back to that socket); what that socket receives goes to the user's
           control connection, a request with a com.tessaron.TunnelUser header added.
"""

import hashlib
import re
import secrets

DEFAULT_PRODUCT = "TunnelTestService/1.0"
DEFAULT_EXPIRES = 3600
TUNNEL_USER = "com.tessaron.TunnelUser"
ROUTER_HOST = "tunnel-service.invalid"
BRANCH_MAGIC = "z9hG4bK"
COMPACT = {"v": "via", "f": "from", "t": "to", "i": "call-id", "m": "contact", "l": "content-length",
           "c": "content-type", "k": "supported", "s": "subject", "e": "content-encoding"}
DIGEST_PARAM = re.compile(r'(\w+)\s*=\s*(?:"([^"]*)"|([^\s,]+))')
# The connection a router Via names: ";tconn=N".
CONN_PARAM = re.compile(r";\s*tconn=(\d+)")


def md5hex(text):
    return hashlib.md5(text.encode("utf-8")).hexdigest()


def canonical(name):
    name = name.strip().lower()
    return COMPACT.get(name, name)


class SipMessage:
    """One SIP message as text: start line, headers in order, body untouched."""

    def __init__(self, start, headers, body):
        self.start = start
        self.headers = headers
        self.body = body

    @staticmethod
    def parse(text):
        """The message, or None when the text is no SIP message."""
        head, sep, body = text.partition("\r\n\r\n")
        if not sep:
            head, sep, body = text.partition("\n\n")
        lines = head.replace("\r\n", "\n").split("\n")
        start = lines[0].strip()
        words = start.split(" ", 2)
        is_response = len(words) == 3 and words[0] == "SIP/2.0" and re.fullmatch("[1-6][0-9][0-9]", words[1])
        if not is_response and not (len(words) == 3 and words[2] == "SIP/2.0"):
            return None
        headers = []
        for line in lines[1:]:
            if line[:1] in (" ", "\t") and headers:
                headers[-1] = (headers[-1][0], headers[-1][1] + " " + line.strip())
                continue
            name, colon, value = line.partition(":")
            if not colon or not name.strip():
                return None
            headers.append((name.strip(), value.strip()))
        return SipMessage(start, headers, body)

    def is_request(self):
        return not self.start.startswith("SIP/2.0")

    def method(self):
        return self.start.split(" ", 1)[0] if self.is_request() else ""

    def request_uri(self):
        return self.start.split(" ")[1] if self.is_request() else ""

    def status(self):
        return 0 if self.is_request() else int(self.start.split(" ")[1])

    def get(self, name):
        values = self.get_all(name)
        return values[0] if values else ""

    def get_all(self, name):
        want = canonical(name)
        return [v for n, v in self.headers if canonical(n) == want]

    def top_via(self):
        """The first Via value: the first entry of the first Via header."""
        return split_list(self.get("via"))[0] if self.get("via") else ""

    def remove(self, name):
        want = canonical(name)
        self.headers = [(n, v) for n, v in self.headers if canonical(n) != want]

    def push_via(self, value):
        self.headers.insert(0, ("Via", value))

    def pop_via(self):
        """Removes the top Via entry, splitting a header that lists several."""
        for i, (name, value) in enumerate(self.headers):
            if canonical(name) == "via":
                rest = split_list(value)[1:]
                if rest:
                    self.headers[i] = (name, ", ".join(rest))
                else:
                    del self.headers[i]
                return

    def add(self, name, value):
        self.headers.append((name, value))

    def text(self):
        return self.start + "\r\n" + "".join("%s: %s\r\n" % h for h in self.headers) + "\r\n" + self.body


def split_list(value):
    """A header value's comma-separated entries, commas inside quotes and <> kept."""
    parts, depth, quoted, current = [], 0, False, ""
    for ch in value:
        if ch == '"':
            quoted = not quoted
        elif not quoted and ch in "<>":
            depth += 1 if ch == "<" else -1
        if ch == "," and not quoted and depth == 0:
            parts.append(current.strip())
            current = ""
        else:
            current += ch
    parts.append(current.strip())
    return [p for p in parts if p]


def uri_of(value):
    """The URI of a header value, whether in angle brackets or bare."""
    if "<" in value:
        return value[value.index("<") + 1:value.index(">")] if ">" in value else ""
    return value.split(";", 1)[0].strip()


def uri_parts(uri):
    """(user, host, port) of a sip: or sips: URI; port "" when absent."""
    rest = re.sub(r"^sips?:", "", uri.strip(), flags=re.IGNORECASE)
    rest = re.split(r"[;?]", rest, 1)[0]
    user, at, hostport = rest.rpartition("@")
    host, colon, port = hostport.partition(":")
    return user, host.lower(), port


def aor_of(uri):
    user, host, _ = uri_parts(uri)
    return (user + "@" + host) if user else host


def contact_key(uri):
    user, host, port = uri_parts(uri)
    return "%s@%s:%s" % (user, host, port or "5060")


def header_param(value, name):
    match = re.search(r";\s*%s\s*=\s*([^;,\s]+)" % re.escape(name), value, re.IGNORECASE)
    return match.group(1) if match else None


def make_response(request, code, reason, extra=()):
    """A response to a request (RFC 3261 8.2.6): its Vias, From, To (given a tag), Call-ID, CSeq."""
    to = request.get("to")
    if header_param(to, "tag") is None:
        to += ";tag=" + secrets.token_hex(4)
    headers = [("Via", via) for via in request.get_all("via")]
    headers += [("From", request.get("from")), ("To", to), ("Call-ID", request.get("call-id")),
                ("CSeq", request.get("cseq"))]
    headers += list(extra) + [("Content-Length", "0")]
    return SipMessage("SIP/2.0 %d %s" % (code, reason), headers, "")


def digest_fields(value):
    scheme, _, rest = value.partition(" ")
    if scheme.lower() != "digest":
        return {}
    return {m.group(1).lower(): m.group(2) if m.group(2) is not None else m.group(3)
            for m in DIGEST_PARAM.finditer(rest)}


class Binding:
    def __init__(self, conn, contact, expires):
        self.conn = conn
        self.contact = contact
        self.expires = expires


class SipService:
    """The service's SIP side. `deliver(conn, user, text)` sends SIP text to a control connection
    (user: field 0 of the SIP_RESPONSE); `emit(*words)` prints an event line."""

    def __init__(self, connections, deliver, emit):
        # The logged-in control connections by number, as the server keeps them.
        self.connections = connections
        self.deliver = deliver
        self.emit = emit
        self.mode = "off"
        self.product = DEFAULT_PRODUCT
        self.realm = "tunnel-service"
        self.password = None
        self.answer_register = None  # (code, reason) answering every REGISTER instead
        self.bindings = {}
        self.nonces = set()
        self.relay_target = None
        # The sent-by of the router's own Via; an engine takes for the service's only the
        # requests whose top Via names the SIP address the configuration answer gave it.
        self.router = ROUTER_HOST
        # SIP texts a second the service takes from each connection; None: as fast as they come.
        self.pace = None
        self.senders = {}  # (host, port) of an engine's own Via: its connection

    # Knobs --------------------------------------------------------------------------------
    def command(self, words):
        """Applies a "sip ..." knob; answers whether it was understood."""
        if len(words) == 2 and words[1] in ("off", "echo", "service"):
            self.mode = words[1]
        elif len(words) == 4 and words[1] == "relay" and re.fullmatch("[0-9]{1,5}", words[3]) and \
                0 < int(words[3]) < 65536:
            self.mode, self.relay_target = "relay", (words[2], int(words[3]))
        elif len(words) == 3 and words[1] == "router" and re.fullmatch(r"[0-9A-Za-z.-]+(:[0-9]{1,5})?", words[2]):
            self.router = words[2]
        elif len(words) == 3 and words[1] == "pace" and (words[2] == "off" or words[2].isdigit()):
            self.pace = int(words[2]) if words[2].isdigit() and int(words[2]) > 0 else None
        elif len(words) == 3 and words[1] == "server":
            self.product = words[2]
        elif len(words) == 3 and words[1] == "password":
            self.password = None if words[2] == "-" else words[2]
        elif len(words) >= 3 and words[1] == "register-answer":
            return self.set_register_answer(words[2:])
        else:
            return False
        return True

    def set_register_answer(self, words):
        if words == ["off"]:
            self.answer_register = None
        elif words[0].isdigit() and 300 <= int(words[0]) < 700:
            self.answer_register = (int(words[0]), " ".join(words[1:]) or "Failed")
        else:
            return False
        return True

    # Text from a user ---------------------------------------------------------------------
    def on_text(self, conn, text):
        """SIP text that a connection sent in a SIP_REQUEST."""
        if self.mode == "relay":
            self.relay_out(conn, text)
        elif self.mode == "service":
            message = SipMessage.parse(text)
            if message is None:
                self.emit("SIP-DROP", "not-sip", conn.tag())
            elif message.is_request():
                self.on_request(conn, message)
            else:
                self.on_response(conn, message)

    def on_request(self, conn, request):
        self.learn_sender(conn, request)
        if request.method() == "REGISTER":
            self.answer(conn, self.register(conn, request))
            return
        target = self.find_route(request) or self.find(request.request_uri())
        if target is None:
            self.emit("SIP-UNKNOWN", request.method(), aor_of(request.request_uri()) or "-", conn.tag())
            if request.method() != "ACK":
                self.answer(conn, make_response(request, 404, "Not Found"))
            return
        max_forwards = request.get("max-forwards")
        if max_forwards.isdigit():
            if int(max_forwards) == 0:
                self.answer(conn, make_response(request, 483, "Too Many Hops"))
                return
            request.remove("max-forwards")
            request.add("Max-Forwards", str(int(max_forwards) - 1))
        aor, binding = target
        request.push_via("SIP/2.0/TCP %s;branch=%s;tconn=%d" % (self.router, self.branch(request), conn.number))
        request.remove(TUNNEL_USER)
        request.add(TUNNEL_USER, aor)
        self.emit("SIP-ROUTE", request.method(), aor, conn.tag(), binding.conn.tag())
        self.deliver(binding.conn, aor, request.text())

    def on_response(self, conn, response):
        via = response.top_via()
        match = CONN_PARAM.search(via)
        if self.router not in via or match is None:
            self.emit("SIP-DROP", "not-routed", conn.tag())
            return
        response.pop_via()
        target = self.connections.get(int(match.group(1)))
        if target is None:
            self.emit("SIP-DROP", "caller-gone", conn.tag())
            return
        self.emit("SIP-ROUTE", response.status(), "-", conn.tag(), target.tag())
        self.deliver(target, "", response.text())

    @staticmethod
    def branch(request):
        """The router's branch: the same for every request that carries the same top Via branch."""
        theirs = header_param(request.top_via(), "branch") or request.get("call-id") + request.get("cseq")
        return BRANCH_MAGIC + "-ts" + md5hex(theirs)[:16]

    def answer(self, conn, response):
        self.deliver(conn, "", response.text())

    # The registrar ------------------------------------------------------------------------
    def register(self, conn, request):
        if self.answer_register is not None:
            return make_response(request, *self.answer_register)
        if self.password is not None and not self.authorized(request):
            nonce = secrets.token_hex(12)
            self.nonces.add(nonce)
            challenge = 'Digest realm="%s", nonce="%s", algorithm=MD5, qop="auth"' % (self.realm, nonce)
            return make_response(request, 401, "Unauthorized", [("WWW-Authenticate", challenge)])
        aor = aor_of(uri_of(request.get("to")))
        contacts = split_list(",".join(request.get_all("contact")))
        expires = self.expires_of(request, contacts)
        if expires == 0:
            self.bindings.pop(aor, None)
            self.emit("SIP-UNREGISTER", aor, conn.tag())
            return make_response(request, 200, "OK", [("Server", self.product)])
        if not contacts or contacts[0] == "*":
            return make_response(request, 400, "Bad Request")
        self.bindings[aor] = Binding(conn, uri_of(contacts[0]), expires)
        self.emit("SIP-REGISTER", aor, expires, conn.tag())
        contact = "<%s>;expires=%d" % (uri_of(contacts[0]), expires)
        return make_response(request, 200, "OK", [("Contact", contact), ("Expires", str(expires)),
                                                  ("Server", self.product)])

    @staticmethod
    def expires_of(request, contacts):
        for contact in contacts[:1]:
            value = header_param(contact, "expires")
            if value is not None and value.isdigit():
                return int(value)
        value = request.get("expires")
        return int(value) if value.isdigit() else DEFAULT_EXPIRES

    def authorized(self, request):
        fields = digest_fields(request.get("authorization"))
        nonce = fields.get("nonce")
        if nonce not in self.nonces or fields.get("realm") != self.realm:
            return False
        ha1 = md5hex("%s:%s:%s" % (fields.get("username", ""), self.realm, self.password))
        ha2 = md5hex("REGISTER:" + fields.get("uri", ""))
        if fields.get("qop") == "auth":
            want = md5hex(":".join((ha1, nonce, fields.get("nc", ""), fields.get("cnonce", ""), "auth", ha2)))
        else:
            want = md5hex(":".join((ha1, nonce, ha2)))
        return fields.get("response") == want

    def find(self, uri):
        """(address of record, binding) of the user a Request-URI names, or None."""
        aor = aor_of(uri)
        if aor in self.bindings:
            return aor, self.bindings[aor]
        key = contact_key(uri)
        for aor, binding in self.bindings.items():
            if contact_key(binding.contact) == key:
                return aor, binding
        return None

    def learn_sender(self, conn, request):
        """Remembers the sent-by of the top Via of a request a connection sent: the address its
        engine record-routes dialogs with."""
        _, host, port = uri_parts("sip:" + request.top_via().split(None, 1)[-1].split(";", 1)[0])
        self.senders[(host, port or "5060")] = conn

    def find_route(self, request):
        """(address of record, binding) of the user behind the engine that the first Route entry
        names (it record-routed the dialog), or None."""
        routes = request.get_all("route")
        if not routes:
            return None
        _, host, port = uri_parts(uri_of(routes[0].split(",", 1)[0]))
        conn = self.senders.get((host, port or "5060"))
        bound = [(aor, b) for aor, b in self.bindings.items() if b.conn is conn]
        to_aor = aor_of(uri_of(request.get("to")))
        return next((entry for entry in bound if entry[0] == to_aor), bound[0] if bound else None)

    def connection_closed(self, conn):
        for aor in [a for a, b in self.bindings.items() if b.conn is conn]:
            del self.bindings[aor]
        for sender in [a for a, c in self.senders.items() if c is conn]:
            del self.senders[sender]

    # The relay ----------------------------------------------------------------------------
    def relay_out(self, conn, text):
        if self.relay_target is None or conn.sip_socket is None:
            self.emit("SIP-DROP", "no-relay", conn.tag())
            return
        try:
            conn.sip_socket.sendto(text.encode("utf-8"), self.relay_target)
        except OSError as e:
            self.emit("SIP-DROP", type(e).__name__, conn.tag())

    def relay_in(self, conn, data):
        """A datagram the user's relay socket received: to the user, a request marked as theirs."""
        text = data.decode("utf-8", "replace")
        message = SipMessage.parse(text)
        if message is None:
            self.emit("SIP-DROP", "not-sip", conn.tag())
            return
        if message.is_request():
            message.remove(TUNNEL_USER)
            message.add(TUNNEL_USER, conn.user)
            text = message.text()
        self.deliver(conn, conn.user, text)
