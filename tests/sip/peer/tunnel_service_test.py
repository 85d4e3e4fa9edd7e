"""The test tunnel server's SIP side, seen from raw control clients that log in as two users:
its registrar, its router between the users, its relay to a sipp registrar, per-user delivery
and the --host option. The clients speak the login and the control frames from their wire
formats, written here again so that a fault in the server's own coding cannot hide."""

import hashlib
import os
import queue
import secrets
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

SOURCE_DIR = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
SERVER = os.path.join(SOURCE_DIR, "tests", "peers", "tunnel_server.py")
SCENARIOS = os.path.join(SOURCE_DIR, "tests", "sipstack", "peer", "scenarios")
REALM, METHOD, URL = "test.realm", "POST", "/login"
USERS = {"alice": "alice-pw", "bob": "bob-pw"}
SIP_REQUEST, SIP_RESPONSE, REGISTER_USER, RESERVE_LEG, CLIENT_MSG = 62, 63, 12, 20, 61
GET_CLIENT_CONFIG, CONNECT_USERS = 10, 16
WAIT = 5.0
# Long enough for a frame on loopback that is going to come.
QUIET = 0.3


def md5hex(text):
    return hashlib.md5(text.encode()).hexdigest()


class ServerProcess:
    """tunnel_server.py in control mode; its event lines, and knobs confirmed by COMMAND."""

    def __init__(self, *extra):
        args = ["--realm", REALM, "--method", METHOD, "--url", URL, "--control", "--lifetime", "60"]
        for user, password in USERS.items():
            args += ["--user", "%s:%s" % (user, password)]
        self.process = subprocess.Popen([sys.executable, SERVER] + args + list(extra), stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True, bufsize=1)
        self.lines = queue.Queue()
        self.seen = []
        self.reader = threading.Thread(target=self.read, daemon=True)
        self.reader.start()
        ready = self.wait_for("READY")
        self.ports = dict(word.split("=") for word in ready.split()[1:])

    def read(self):
        for line in self.process.stdout:
            self.lines.put(line.strip())

    def wait_for(self, prefix, timeout=WAIT):
        """The first line from now on (or seen and not yet taken) that starts with prefix."""
        for i, line in enumerate(self.seen):
            if line.startswith(prefix):
                return self.seen.pop(i)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                line = self.lines.get(timeout=max(0.01, deadline - time.monotonic()))
            except queue.Empty:
                break
            if line.startswith(prefix):
                return line
            self.seen.append(line)
        raise AssertionError("no line %r from the server; seen %r" % (prefix, self.seen[-20:]))

    def command(self, text):
        self.process.stdin.write(text + "\n")
        self.process.stdin.flush()
        self.wait_for("COMMAND " + text)

    def stop(self):
        self.process.stdin.close()
        try:
            self.process.wait(5)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.reader.join(WAIT)
        self.process.stdout.close()


class ControlClient:
    """One logged-in control connection: byte frames for the login, control frames after."""

    def __init__(self, host, port, user):
        self.sock = socket.create_connection((host, port), timeout=WAIT)
        self.next_no = 200
        client_id = "client-" + user
        self.send_bytes("VD-im2\r\n%s\r\n" % client_id)
        challenge = self.read_bytes().split("\r\n")
        nonce, cnonce, nc = challenge[5], secrets.token_hex(4), "00000001"
        key = md5hex("%s:%s:%s" % (user, REALM, USERS[user])).encode().hex()
        response = md5hex(":".join((key, nonce, nc, cnonce, "auth", md5hex(METHOD + ":" + URL))))
        self.send_bytes("\r\n".join(("r1", cnonce, nonce, nc, response, user, URL, client_id, "auth", "")))
        assert self.read_bytes() == "VD-im-99"
        self.send_bytes("pn\r\n2\r\n")
        assert self.read_bytes() == "VD-pn-99"

    def send_bytes(self, text):
        data = text.encode()
        self.sock.sendall(b"BYTES&&&" + struct.pack("!I", len(data)) + data)

    def read_bytes(self):
        _, length = struct.unpack("!8sI", self.exactly(12))
        return self.exactly(length).decode()

    def exactly(self, count):
        data = b""
        while len(data) < count:
            chunk = self.sock.recv(count - len(data))
            if not chunk:
                raise ConnectionError("closed")
            data += chunk
        return data

    def send(self, code, *fields):
        payload = ";;".join(fields).encode()
        self.next_no += 1
        frame = struct.pack("!HHB", code, self.next_no, 1) + payload
        self.sock.sendall(struct.pack("!H", len(frame)) + frame)

    def receive_all(self, timeout=WAIT):
        """(type, message number, every field) of the next control frame; None when none comes."""
        self.sock.settimeout(timeout)
        try:
            (length,) = struct.unpack("!H", self.exactly(2))
        except socket.timeout:
            return None
        frame = self.exactly(length)
        code, msg_no, _ = struct.unpack("!HHB", frame[:5])
        return code, msg_no, frame[5:].decode().split(";;")

    def lan_check_at(self, address, port):
        """The client configuration request of an engine whose same-LAN check listens there."""
        self.send(GET_CLIENT_CONFIG, "3.0.0-0078", "", "0", "Unknown", "", address, "", str(port))
        assert self.receive()[0] == GET_CLIENT_CONFIG + 1

    def receive(self, timeout=WAIT):
        """(type, fields) of the next control frame, the third field holding the rest with its
        separators; None when none comes in time."""
        frame = self.receive_all(timeout)
        if frame is None:
            return None
        code, _, fields = frame
        return code, fields[:2] + ([";;".join(fields[2:])] if len(fields) > 2 else [])

    def sip(self, text):
        self.send(SIP_REQUEST, "<usr>", "call-1", text)

    def receive_sip(self, timeout=WAIT):
        """The SIP text of the next SIP_RESPONSE frame, or None."""
        frame = self.receive(timeout)
        if frame is None:
            return None
        assert frame[0] == SIP_RESPONSE, frame
        return frame[1][2]

    def close(self):
        self.sock.close()


def sip_text(lines, body=""):
    return "\r\n".join(lines) + "\r\nContent-Length: %d\r\n\r\n%s" % (len(body), body)


def register(user, port, extra=(), expires=300, cseq=1):
    return sip_text(["REGISTER sip:example.com SIP/2.0",
                     "Via: SIP/2.0/TCP 127.0.0.1:%d;branch=z9hG4bK-reg-%s-%d" % (port, user, cseq),
                     "Max-Forwards: 70", "From: <sip:%s@example.com>;tag=r%s" % (user, user),
                     "To: <sip:%s@example.com>" % user, "Call-ID: reg-%s" % user, "CSeq: %d REGISTER" % cseq,
                     "Contact: <sip:%s@127.0.0.1:%d>" % (user, port), "Expires: %d" % expires] + list(extra))


def invite(branch="z9hG4bK-inv-1"):
    return sip_text(["INVITE sip:bob@example.com SIP/2.0", "Via: SIP/2.0/TCP 127.0.0.1:5061;branch=" + branch,
                     "Max-Forwards: 70", "From: <sip:alice@example.com>;tag=a1", "To: <sip:bob@example.com>",
                     "Call-ID: inv-1", "CSeq: 1 INVITE", "Contact: <sip:alice@127.0.0.1:5061>"],
                    "v=0\r\nm=audio 4000 RTP/AVP 8\r\n")


def header(text, name):
    for line in text.split("\r\n"):
        if line.lower().startswith(name.lower() + ":"):
            return line.split(":", 1)[1].strip()
    return None


def answer(request, code, reason, to_tag="b1"):
    """A response with the request's Via headers, as a user agent answers."""
    lines = request.split("\r\n\r\n")[0].split("\r\n")
    vias = [line for line in lines if line.lower().startswith("via:")]
    return sip_text(["SIP/2.0 %d %s" % (code, reason)] + vias + [
        "From: " + header(request, "From"), "To: %s;tag=%s" % (header(request, "To"), to_tag),
        "Call-ID: " + header(request, "Call-ID"), "CSeq: " + header(request, "CSeq")])


class TwoUsersTest(unittest.TestCase):
    def setUp(self):
        self.server = ServerProcess()
        self.server.command("sip service")
        port = int(self.server.ports["tcp"])
        self.alice = ControlClient("127.0.0.1", port, "alice")
        self.bob = ControlClient("127.0.0.1", port, "bob")

    def tearDown(self):
        self.alice.close()
        self.bob.close()
        self.server.stop()

    def register_both(self):
        for client, user, port in ((self.alice, "alice", 5061), (self.bob, "bob", 5062)):
            client.sip(register(user, port))
            self.assertTrue(client.receive_sip().startswith("SIP/2.0 200"))

    def test_register_is_answered_with_contact_expires_and_server(self):
        self.server.command("sip server Probe/2.5.0-0001")
        for client, user, port in ((self.alice, "alice", 5061), (self.bob, "bob", 5062)):
            client.sip(register(user, port))
            reply = client.receive_sip()
            self.assertTrue(reply.startswith("SIP/2.0 200 OK"), reply)
            self.assertEqual(header(reply, "Contact"), "<sip:%s@127.0.0.1:%d>;expires=300" % (user, port))
            self.assertEqual(header(reply, "Server"), "Probe/2.5.0-0001")
            self.assertEqual(header(reply, "Call-ID"), "reg-" + user)
            self.server.wait_for("SIP-REGISTER %s@example.com 300" % user)

    def test_invite_reaches_only_the_callee_and_its_answers_only_the_caller(self):
        self.register_both()
        self.alice.sip(invite())
        routed = self.bob.receive_sip()
        self.assertTrue(routed.startswith("INVITE sip:bob@example.com"), routed)
        self.assertEqual(header(routed, "com.tessaron.TunnelUser"), "bob@example.com")
        self.assertEqual(header(routed, "Max-Forwards"), "69")
        self.assertTrue(routed.endswith("m=audio 4000 RTP/AVP 8\r\n"), routed)
        self.assertIsNone(self.alice.receive_sip(QUIET))

        for code, reason in ((180, "Ringing"), (200, "OK")):
            self.bob.sip(answer(routed, code, reason))
            reply = self.alice.receive_sip()
            self.assertTrue(reply.startswith("SIP/2.0 %d" % code), reply)
            # The router's own Via is gone: the caller's is on top again.
            self.assertEqual(header(reply, "Via"), "SIP/2.0/TCP 127.0.0.1:5061;branch=z9hG4bK-inv-1")
            self.assertIsNone(self.bob.receive_sip(QUIET))

        # In the dialog the callee is named by its Contact, not by its address of record.
        self.alice.sip(sip_text(["BYE sip:bob@127.0.0.1:5062 SIP/2.0",
                                 "Via: SIP/2.0/TCP 127.0.0.1:5061;branch=z9hG4bK-bye-1",
                                 "From: <sip:alice@example.com>;tag=a1", "To: <sip:bob@example.com>;tag=b1",
                                 "Call-ID: inv-1", "CSeq: 2 BYE"]))
        self.assertTrue(self.bob.receive_sip().startswith("BYE sip:bob@127.0.0.1:5062"))

    def test_cancel_takes_the_branch_of_its_invite(self):
        self.register_both()
        self.alice.sip(invite())
        routed_invite = self.bob.receive_sip()
        self.alice.sip(invite().replace("INVITE", "CANCEL"))
        routed_cancel = self.bob.receive_sip()
        self.assertTrue(routed_cancel.startswith("CANCEL"), routed_cancel)
        self.assertEqual(header(routed_invite, "Via"), header(routed_cancel, "Via"))

    def test_request_for_an_unknown_user_is_answered_404_and_an_ack_dropped(self):
        self.alice.sip(invite())
        self.assertTrue(self.alice.receive_sip().startswith("SIP/2.0 404"))
        self.alice.sip(invite().replace("INVITE", "ACK"))
        self.assertIsNone(self.alice.receive_sip(QUIET))
        self.assertIsNone(self.bob.receive_sip(QUIET))

    def test_bad_sip_text_is_dropped_and_the_connection_lives_on(self):
        for text, reason in (("hello there", "not-sip"),
                             ("SIP/2.0 abc OK\r\nVia: x\r\n\r\n", "not-sip"),
                             ("INVITE sip:bob@example.com SIP/2.0\r\nno colon here\r\n\r\n", "not-sip"),
                             (answer(invite(), 200, "OK"), "not-routed")):
            self.alice.sip(text)
            self.server.wait_for("SIP-DROP %s conn=" % reason)
        self.register_both()

    def test_registrar_with_password_challenges_and_checks_the_digest(self):
        self.server.command("sip password secret")
        self.alice.sip(register("alice", 5061))
        challenge = self.alice.receive_sip()
        self.assertTrue(challenge.startswith("SIP/2.0 401"), challenge)
        fields = dict(part.strip().split("=", 1) for part in header(challenge, "WWW-Authenticate")[7:].split(","))
        realm, nonce = fields["realm"].strip('"'), fields["nonce"].strip('"')

        for password, want in (("wrong", "SIP/2.0 401"), ("secret", "SIP/2.0 200")):
            ha1 = md5hex("alice:%s:%s" % (realm, password))
            response = md5hex(":".join((ha1, nonce, "00000001", "0a4f113b", "auth",
                                        md5hex("REGISTER:sip:example.com"))))
            credentials = ('Authorization: Digest username="alice", realm="%s", nonce="%s", uri="sip:example.com", '
                           'response="%s", algorithm=MD5, qop=auth, nc=00000001, cnonce="0a4f113b"'
                           % (realm, nonce, response))
            self.alice.sip(register("alice", 5061, [credentials], cseq=2))
            self.assertTrue(self.alice.receive_sip().startswith(want))

    def test_register_answer_knob_refuses_every_register(self):
        self.server.command("sip register-answer 503 Service Unavailable")
        self.alice.sip(register("alice", 5061))
        self.assertTrue(self.alice.receive_sip().startswith("SIP/2.0 503 Service Unavailable"))

    def test_frames_by_command_reach_only_the_named_user(self):
        self.bob.send(REGISTER_USER, "bob@example.com", "softphone")
        self.assertEqual(self.bob.receive()[0], REGISTER_USER + 1)
        for command, code in (("send-to bob CLIENT_MSG 6869", CLIENT_MSG),
                              ("clientmsg bob@example.com displayUserMessage - hello", CLIENT_MSG),
                              ("leg-reserved bob@example.com c1 alice audio", 46)):
            self.server.command(command)
            self.assertEqual(self.bob.receive()[0], code, command)
            self.assertIsNone(self.alice.receive(QUIET), command)
        # A name nobody has: every connection, as before.
        self.server.command("clientmsg carol displayUserMessage - hello")
        self.assertEqual(self.alice.receive()[0], CLIENT_MSG)
        self.assertEqual(self.bob.receive()[0], CLIENT_MSG)


    def test_connect_answer_names_the_lan_check_of_the_remote_users_engine(self):
        self.alice.lan_check_at("10.0.0.1", 41000)
        self.bob.lan_check_at("10.0.0.2", 42000)
        self.bob.send(REGISTER_USER, "bob@example.com", "softphone")
        self.assertEqual(self.bob.receive()[0], REGISTER_USER + 1)
        # The remote user's engine; a user nobody registered gets the fixed fields; the knob
        # replaces them until "peer" brings the remote user's back.
        for command, remote, want in ((None, "bob@example.com", ["10.0.0.2", "42000", "false"]),
                                      (None, "carol@example.com", ["127.0.0.1", "5060", "false"]),
                                      ("connect-answer 10.9.9.9 7000", "bob@example.com", ["10.9.9.9", "7000"]),
                                      ("connect-answer peer", "bob@example.com", ["10.0.0.2", "42000", "false"])):
            if command:
                self.server.command(command)
            self.alice.send(CONNECT_USERS, "alice@example.com", remote, "call-1")
            code, _, fields = self.alice.receive_all()
            self.assertEqual(code, CONNECT_USERS + 1)
            self.assertEqual(fields, ["alice@example.com"] + want, remote)

    def test_held_answers_go_out_when_let_go_to_the_connections_still_open(self):
        self.server.command("hold CONNECT_USERS on")
        self.alice.send(CONNECT_USERS, "alice@example.com", "bob@example.com", "call-1")
        alice_no = self.alice.next_no
        self.server.wait_for("HELD %d %d conn=" % (CONNECT_USERS + 1, alice_no))
        self.bob.send(CONNECT_USERS, "bob@example.com", "alice@example.com", "call-2")
        self.server.wait_for("HELD %d" % (CONNECT_USERS + 1))
        self.bob.close()
        self.server.wait_for("CLOSED")
        # Other requests are answered meanwhile.
        self.alice.send(REGISTER_USER, "alice@example.com", "softphone")
        self.assertEqual(self.alice.receive()[0], REGISTER_USER + 1)

        self.server.command("hold CONNECT_USERS off")
        code, msg_no, fields = self.alice.receive_all()
        self.assertEqual((code, msg_no, fields[0]), (CONNECT_USERS + 1, alice_no, "alice@example.com"))
        self.assertIsNone(self.alice.receive(QUIET))
        # Not held any more.
        self.alice.send(CONNECT_USERS, "alice@example.com", "bob@example.com", "call-3")
        self.assertEqual(self.alice.receive()[0], CONNECT_USERS + 1)


class RelayTest(unittest.TestCase):
    def test_register_goes_to_the_sipp_registrar_and_back(self):
        sipp = shutil.which("sipp")
        if sipp is None:
            self.fail("sipp is missing: install the Debian package sip-tester")
        server = ServerProcess()
        self.addCleanup(server.stop)
        alice = ControlClient("127.0.0.1", int(server.ports["tcp"]), "alice")
        self.addCleanup(alice.close)
        relay_address = server.wait_for("SIP-SOCKET alice").split()[2]

        registrar_port = free_udp_port()
        work = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, work)
        registrar = subprocess.Popen(
            [sipp, "-sf", os.path.join(SCENARIOS, "uas-register.xml"), "-t", "u1", "-i", "127.0.0.1", "-mi",
             "127.0.0.1", "-ci", "127.0.0.1", "-bind_local", "-p", str(registrar_port), "-rsa", relay_address,
             "-m", "1", "-d", "0", "-timeout", "10s", "-nostdin", "-trace_err", "-error_file",
             os.path.join(work, "errors.log")],
            cwd=work, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(stop_process, registrar)
        server.command("sip relay 127.0.0.1 %d" % registrar_port)

        deadline = time.monotonic() + WAIT
        reply = None
        while reply is None and time.monotonic() < deadline:
            # sipp may not listen yet: UDP is lost then, as a REGISTER would be.
            alice.sip(register("alice", 5061))
            reply = alice.receive_sip(0.5)
        self.assertIsNotNone(reply, "no answer from the registrar")
        self.assertTrue(reply.startswith("SIP/2.0 200"), reply)
        self.assertIn("expires=", header(reply, "Contact"))
        self.assertIsNotNone(header(reply, "Server"))


    def test_text_goes_out_unchanged_and_requests_come_back_marked_for_the_user(self):
        server = ServerProcess()
        self.addCleanup(server.stop)
        alice = ControlClient("127.0.0.1", int(server.ports["tcp"]), "alice")
        self.addCleanup(alice.close)
        host, port = server.wait_for("SIP-SOCKET alice").split()[2].split(":")
        sip_server = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(sip_server.close)
        sip_server.bind(("127.0.0.1", 0))
        sip_server.settimeout(WAIT)
        server.command("sip relay 127.0.0.1 %d" % sip_server.getsockname()[1])

        alice.sip(invite())
        data, source = sip_server.recvfrom(65536)
        self.assertEqual(data.decode(), invite())
        self.assertEqual(source, (host, int(port)))

        options = sip_text(["OPTIONS sip:alice@127.0.0.1:5061 SIP/2.0", "Via: SIP/2.0/UDP 127.0.0.1;branch=z9hG4bK-o1",
                            "From: <sip:server@example.com>;tag=s1", "To: <sip:alice@example.com>",
                            "Call-ID: opt-1", "CSeq: 1 OPTIONS"])
        sip_server.sendto(options.encode(), source)
        request = alice.receive_sip()
        self.assertTrue(request.startswith("OPTIONS sip:alice@127.0.0.1:5061"), request)
        self.assertEqual(header(request, "com.tessaron.TunnelUser"), "alice")
        sip_server.sendto(answer(options, 200, "OK").encode(), source)
        self.assertIsNone(header(alice.receive_sip(), "com.tessaron.TunnelUser"))


class HostTest(unittest.TestCase):
    def test_every_listener_and_handed_out_address_use_the_host(self):
        server = ServerProcess("--host", "127.0.0.2")
        self.addCleanup(server.stop)
        for kind in ("tcp", "media", "udp"):
            probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM if kind == "udp" else socket.SOCK_STREAM)
            with self.assertRaises(OSError, msg=kind):
                probe.bind(("127.0.0.2", int(server.ports[kind])))  # taken there by the server
            probe.close()
        alice = ControlClient("127.0.0.2", int(server.ports["tcp"]), "alice")
        self.addCleanup(alice.close)
        self.assertIn("127.0.0.2:", server.wait_for("SIP-SOCKET alice"))
        alice.send(RESERVE_LEG, "alice", "bob", "0", "audio", "false", "false", "c1")
        code, fields = alice.receive()
        self.assertEqual(code, RESERVE_LEG + 1)
        self.assertEqual(fields[2].split(";;")[-1], "127.0.0.2")


def stop_process(process):
    if process.poll() is None:
        process.terminate()
    try:
        process.wait(5)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


if __name__ == "__main__":
    unittest.main()
