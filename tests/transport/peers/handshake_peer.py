#!/usr/bin/python3
"""A scripted peer for the transport's connection handshakes, written apart
from the transport code so that tests check the C++ ends against bytes laid
down independently.

Usage:
  handshake_peer.py server --url URL --mode N [--script NAME] [options]
  handshake_peer.py client --url URL --mode N [--script NAME] [options]

The URL picks the socket and, for local sockets, the abstract name:
  qarel-qtp://REST     local stream, name "QAREL-" + REST        (qtp)
  qet-tcp://HOST       127.0.0.1 only; TCP port by mode: 1 4455, 4 4459,
                       20001 4453, 20002 4454; mode 3 is UDP port 4457   (tcp)
  qarel-oxsp://REST, qarel-mwsp://REST   local stream, name REST      (oxsp)
  qarel-prp://REST     local stream, name "QARELPRP-" + REST        (prp)
  prp-internal://REST, prp-embedded://REST   local stream, name REST  (prp)

Options:
  --script NAME    the scripted behaviour (default good); see below
  --timeout S      the whole run ends by itself after S seconds (default 5)
  --then WHAT      after the script: hold (default; report what arrives until
                   the other end closes or the time is up), echo (the same,
                   sending every chunk back) or close (close at once)
  --send HEX       data to send once the script is done (repeatable)
  --client-id N    server: client id in the oxsp and prp replies (default 0)
  --item1 TEXT     server: first string of the prp item reply (default "sub")
  --item2 TEXT     server: second string of the prp item reply (default "sync")
  --pid N          client: process id to send in place of its own

Server scripts (the server listens, accepts ONE client, closes the listener):
  good               the proper server side of the scheme; the client's
                     messages are checked against the bytes due (EXPECT lines)
  silent             accept and never send anything
  listen-only        listen and never accept
  close-mid          oxsp, prp: read the first message, close without answer
  close-after-pid    prp: answer the hello, read the process id, close
  wrong-answer       prp: answer the hello with 2 instead of 1
  split-answer       oxsp, prp: the 4-byte first answer in two writes of 2
                     bytes, the second sent only once the client has read the
                     first, so that they arrive as two chunks
  long-answer        oxsp, prp: 8 bytes where the 4-byte first answer is due
  empty-items        prp: item reply of 6 bytes, client id and two empty
                     strings
  split-items        prp: item reply in two writes (id + string 1 + NUL, then
                     string 2 + NUL), arriving as two chunks
  short-items        prp: item reply of the 4-byte client id alone
  unterminated-items prp: item reply whose second string lacks its NUL

Client scripts (the client retries connecting until the time is up):
  good               the proper client side of the scheme
  spoof-pid          oxsp, prp: good, but sends --pid or else the pid of the
                     process that started the peer
  probe              prp: good, then one PROBE line: closed-without-reply,
                     closed-after-reply, connected or open
  bad-mode           oxsp: sends mode 10005
  short-hello        oxsp: 7 bytes; prp: 8 bytes (no string)
  zero-hello         prp: hello whose first number is 0
  unterminated-hello prp: 9-byte hello whose last byte is not NUL
  string-hello       prp: hello carrying the string "abc"
  short-pid          prp: a 2-byte process id step
  close-at-once      connect, close without sending
  close-after-hello  oxsp, prp: send the first message, close
  close-after-answer prp: read the answer to the hello, close before the pid

Output: one line per event on stdout, flushed at once:
  READY                     server: listening
  ACCEPTED | CONNECTED      the stream is up (server | client)
  PEER pid=P uid=U gid=G    kernel credentials of the other end (local)
  SENT <hex> | RECV <hex>   every write, every chunk read (one per recv)
  EXPECT ok|bad <step> [want <hex>]   server good: mode, hello, pid checked
  REFUSE <why>              server: the client broke the server's rules
  FAIL <why>                client: the server broke the client's rules
  CLOSED | TIMEOUT          the other end closed | the time is up
  PROBE <outcome>           client probe only
  BUSY <why> | ERROR <why>  the address is taken | anything else went wrong
  DONE <outcome>            always last: ok (script played to its end),
                            closed, timeout, refused, failed, busy or error
Exit status 0 after DONE, 2 on error, 3 when busy.
"""

import argparse
import errno
import fcntl
import os
import select
import socket
import struct
import sys
import time

# Every handshake number is an unsigned 32-bit value in host order; both ends
# are on this machine, which is little-endian.
U32 = struct.Struct("<I")

# scheme prefix -> (family, prefix put in front of the rest of the URL)
SCHEMES = [
    ("qarel-qtp://", "qtp", "QAREL-"),
    ("qet-tcp://", "tcp", None),
    ("qarel-oxsp://", "oxsp", ""),
    ("qarel-mwsp://", "oxsp", ""),
    ("qarel-prp://", "prp", "QARELPRP-"),
    ("prp-internal://", "prp", ""),
    ("prp-embedded://", "prp", ""),
]

# mode -> (socket type, port) of the fixed loopback ports
TCP_PORTS = {
    1: (socket.SOCK_STREAM, 4455),
    3: (socket.SOCK_DGRAM, 4457),
    4: (socket.SOCK_STREAM, 4459),
    20001: (socket.SOCK_STREAM, 4453),
    20002: (socket.SOCK_STREAM, 4454),
}

SERVER_SCRIPTS = {
    "good": ("qtp", "tcp", "oxsp", "prp"),
    "silent": ("qtp", "tcp", "oxsp", "prp"),
    "listen-only": ("qtp", "tcp", "oxsp", "prp"),
    "close-mid": ("oxsp", "prp"),
    "close-after-pid": ("prp",),
    "wrong-answer": ("prp",),
    "split-answer": ("oxsp", "prp"),
    "long-answer": ("oxsp", "prp"),
    "empty-items": ("prp",),
    "split-items": ("prp",),
    "short-items": ("prp",),
    "unterminated-items": ("prp",),
}

CLIENT_SCRIPTS = {
    "good": ("qtp", "tcp", "oxsp", "prp"),
    "spoof-pid": ("oxsp", "prp"),
    "probe": ("prp",),
    "bad-mode": ("oxsp",),
    "short-hello": ("oxsp", "prp"),
    "zero-hello": ("prp",),
    "unterminated-hello": ("prp",),
    "string-hello": ("prp",),
    "short-pid": ("prp",),
    "close-at-once": ("qtp", "tcp", "oxsp", "prp"),
    "close-after-hello": ("oxsp", "prp"),
    "close-after-answer": ("prp",),
}

TIOCOUTQ = 0x5411
CHUNK = 4096


def say(*parts):
    try:
        sys.stdout.write(" ".join(str(p) for p in parts) + "\n")
        sys.stdout.flush()
    except BrokenPipeError:
        # Whoever started us has gone; nobody is left to report to.
        os._exit(0)


class Ended(Exception):
    """Ends the script with the given DONE outcome (its line already said)."""

    def __init__(self, outcome):
        super().__init__(outcome)
        self.outcome = outcome


class Target:
    def __init__(self, url, mode):
        for prefix, family, name_prefix in SCHEMES:
            if url.startswith(prefix):
                break
        else:
            raise ValueError("no socket for URL %r" % url)
        rest = url[len(prefix):]
        self.family = family
        if family == "tcp":
            if rest not in ("127.0.0.1", "localhost"):
                raise ValueError("only 127.0.0.1 is reached, not %r" % rest)
            if mode not in TCP_PORTS:
                raise ValueError("mode %d has no port" % mode)
            self.kind, port = TCP_PORTS[mode]
            self.address = ("127.0.0.1", port)
            self.sock_family = socket.AF_INET
        else:
            self.kind = socket.SOCK_STREAM
            # Abstract name: a leading zero byte and no trailing one, so the
            # address length is the name's length plus three.
            self.address = b"\0" + (name_prefix + rest).encode()
            self.sock_family = socket.AF_UNIX

    @property
    def local(self):
        return self.sock_family == socket.AF_UNIX


class Link:
    """One connected socket with the run's deadline; reports every event."""

    def __init__(self, sock, deadline, local):
        self.sock = sock
        self.deadline = deadline
        self.local = local
        self.received = 0
        sock.setblocking(False)

    def remaining(self):
        return max(0.0, self.deadline - time.monotonic())

    def report_peer(self):
        """Says who the other end is and returns its pid (0 off local sockets)."""
        if not self.local:
            return 0
        pid, uid, gid = struct.unpack(
            "<iII", self.sock.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, 12))
        say("PEER pid=%d uid=%d gid=%d" % (pid, uid, gid))
        return pid

    def recv(self):
        """One chunk, as one recv returns it: the server under test reads one
        message per chunk, so chunk boundaries are part of what is checked."""
        readable, _, _ = select.select([self.sock], [], [], self.remaining())
        if not readable:
            say("TIMEOUT")
            raise Ended("timeout")
        try:
            data = self.sock.recv(CHUNK)
        except (ConnectionResetError, BrokenPipeError, ConnectionRefusedError):
            # A refused datagram socket reports its peer's absence here too.
            data = b""
        if not data:
            say("CLOSED")
            raise Ended("closed")
        self.received += len(data)
        say("RECV", data.hex())
        return data

    def send(self, data):
        view = memoryview(data)
        while view:
            _, writable, _ = select.select([], [self.sock], [], self.remaining())
            if not writable:
                say("TIMEOUT")
                raise Ended("timeout")
            try:
                sent = self.sock.send(view)
            except BlockingIOError:
                continue
            except (BrokenPipeError, ConnectionResetError):
                say("CLOSED")
                raise Ended("closed")
            view = view[sent:]
        say("SENT", data.hex())

    def wait_drained(self):
        """Waits until the other end has read all we sent, so that the next
        write cannot join the last one in the same chunk."""
        if not self.local:
            return
        count = bytearray(4)
        while True:
            fcntl.ioctl(self.sock.fileno(), TIOCOUTQ, count, True)
            if struct.unpack("<i", bytes(count))[0] == 0:
                return
            if self.remaining() == 0:
                say("TIMEOUT")
                raise Ended("timeout")
            time.sleep(0.002)

    def send_split(self, first, second):
        self.send(first)
        self.wait_drained()
        self.send(second)

    def close(self):
        self.sock.close()

    def after(self, args):
        """The part after the script: extra data, then hold, echo or close."""
        for chunk in args.send:
            self.send(chunk)
        if args.then == "close":
            self.close()
            return
        try:
            while True:
                data = self.recv()
                if args.then == "echo":
                    self.send(data)
        except Ended:
            # How the hold ended is already on its own line; the script itself
            # was played to its end.
            pass
        self.close()


def expect(step, got, want):
    if got == want:
        say("EXPECT ok", step)
    else:
        say("EXPECT bad", step, "want", want.hex())


def refuse(link, why):
    say("REFUSE", why)
    link.close()
    raise Ended("refused")


def fail(link, why):
    say("FAIL", why)
    link.close()
    raise Ended("failed")


def nul_terminated(text):
    return text.encode() + b"\0"


# ---- server side ----------------------------------------------------------

def server_qtp(link, args, peer_pid):
    # The client's only message: the mode's low 8 bits. Nothing is answered.
    data = link.recv()
    expect("mode", data, bytes([args.mode & 0xFF]))


def server_oxsp(link, args, peer_pid):
    script = args.script
    # First message: mode, then the client's process id (8 bytes).
    data = link.recv()
    if len(data) < 8:
        refuse(link, "hello of %d bytes" % len(data))
    mode = U32.unpack_from(data)[0]
    if not 10001 <= mode <= 10004:
        refuse(link, "mode %d" % mode)
    expect("hello", data, struct.pack("<II", args.mode, peer_pid))
    if script == "close-mid":
        link.close()
        return
    # Answer: the client id, 4 bytes.
    answer = U32.pack(args.client_id)
    if script == "split-answer":
        link.send_split(answer[:2], answer[2:])
    elif script == "long-answer":
        link.send(answer + U32.pack(0))
    else:
        link.send(answer)


def server_prp(link, args, peer_pid):
    script = args.script
    # Hello: the number 1, the mode, a NUL-terminated string (empty: 9 bytes).
    data = link.recv()
    if len(data) <= 8:
        refuse(link, "hello of %d bytes" % len(data))
    if b"\0" not in data[8:]:
        refuse(link, "hello string without NUL")
    if U32.unpack_from(data)[0] == 0:
        refuse(link, "hello starting with 0")
    expect("hello", data, struct.pack("<II", 1, args.mode) + b"\0")
    if script == "close-mid":
        link.close()
        return
    # Answer to the hello: the number 1, 4 bytes.
    if script == "wrong-answer":
        link.send(U32.pack(2))
    elif script == "split-answer":
        link.send_split(b"\x01\x00", b"\x00\x00")
    elif script == "long-answer":
        link.send(U32.pack(1) + U32.pack(0))
    else:
        link.send(U32.pack(1))
    # The client's process id, 4 bytes.
    data = link.recv()
    if len(data) < 4:
        refuse(link, "process id of %d bytes" % len(data))
    expect("pid", data, U32.pack(peer_pid))
    if script == "close-after-pid":
        link.close()
        return
    # Item reply, in one write: client id, string 1 + NUL, string 2 + NUL.
    client_id = U32.pack(args.client_id)
    item1 = nul_terminated(args.item1)
    item2 = nul_terminated(args.item2)
    if script == "empty-items":
        link.send(client_id + b"\0\0")
    elif script == "split-items":
        link.send_split(client_id + item1, item2)
    elif script == "short-items":
        link.send(client_id)
    elif script == "unterminated-items":
        link.send(client_id + item1 + item2[:-1])
    else:
        link.send(client_id + item1 + item2)


SERVER_FAMILIES = {"qtp": server_qtp, "oxsp": server_oxsp, "prp": server_prp,
                   "tcp": lambda link, args, peer_pid: None}


def run_server(args, target, deadline):
    listener = socket.socket(target.sock_family, target.kind)
    if not target.local:
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        listener.bind(target.address)
        if target.kind == socket.SOCK_STREAM:
            listener.listen(8)
    except OSError as e:
        if e.errno == errno.EADDRINUSE:
            say("BUSY", e.strerror)
            return "busy"
        raise
    say("READY")

    if target.kind == socket.SOCK_DGRAM:
        return run_udp_server(listener, args, deadline)

    if args.script == "listen-only":
        time.sleep(max(0.0, deadline - time.monotonic()))
        say("TIMEOUT")
        return "ok"

    readable, _, _ = select.select([listener], [], [], max(0.0, deadline - time.monotonic()))
    if not readable:
        say("TIMEOUT")
        return "timeout"
    conn, _ = listener.accept()
    listener.close()
    say("ACCEPTED")
    link = Link(conn, deadline, target.local)
    peer_pid = link.report_peer()
    if args.script == "silent":
        # Silent means silent: nothing is sent, whatever the options say.
        args.then, args.send = "hold", []
    try:
        if args.script != "silent":
            SERVER_FAMILIES[target.family](link, args, peer_pid)
        if link.sock.fileno() != -1:
            link.after(args)
    except Ended as e:
        link.close()
        return e.outcome
    return "ok"


def run_udp_server(sock, args, deadline):
    """Mode 3 on qet-tcp:// is datagrams: no connection and no handshake, so
    the first datagram stands for the connection."""
    link = Link(sock, deadline, False)
    try:
        recv_datagram(link)
    except Ended as e:
        return e.outcome
    if args.then == "close":
        return "ok"
    try:
        while True:
            data, sender = recv_datagram(link)
            if args.then == "echo":
                sock.sendto(data, sender)
                say("SENT", data.hex())
    except Ended:
        pass
    return "ok"


def recv_datagram(link):
    readable, _, _ = select.select([link.sock], [], [], link.remaining())
    if not readable:
        say("TIMEOUT")
        raise Ended("timeout")
    data, sender = link.sock.recvfrom(65536)
    say("RECV", data.hex())
    return data, sender


# ---- client side ----------------------------------------------------------

def client_qtp(link, args, pid):
    # One byte: the mode's low 8 bits. The link is up without an answer.
    link.send(bytes([args.mode & 0xFF]))


def client_oxsp(link, args, pid):
    script = args.script
    mode = 10005 if script == "bad-mode" else args.mode
    # First message: mode, then the process id (8 bytes).
    hello = struct.pack("<II", mode, pid)
    if script == "short-hello":
        hello = hello[:7]
    link.send(hello)
    if script == "close-after-hello":
        link.close()
        return
    if script in ("bad-mode", "short-hello"):
        return
    # Answer: the client id, exactly 4 bytes in one chunk.
    data = link.recv()
    if len(data) != 4:
        fail(link, "answer of %d bytes" % len(data))


def client_prp(link, args, pid):
    script = args.script
    # Hello: the number 1, the mode, a NUL-terminated string (empty here).
    hello = struct.pack("<II", 1, args.mode) + b"\0"
    if script == "short-hello":
        hello = hello[:8]
    elif script == "zero-hello":
        hello = struct.pack("<II", 0, args.mode) + b"\0"
    elif script == "unterminated-hello":
        hello = struct.pack("<II", 1, args.mode) + b"x"
    elif script == "string-hello":
        hello = struct.pack("<II", 1, args.mode) + b"abc\0"
    link.send(hello)
    if script == "close-after-hello":
        link.close()
        return
    if script in ("short-hello", "zero-hello", "unterminated-hello"):
        return
    # Answer to the hello: exactly the number 1, 4 bytes in one chunk.
    data = link.recv()
    if len(data) != 4:
        fail(link, "answer of %d bytes" % len(data))
    if U32.unpack(data)[0] != 1:
        fail(link, "answer %d" % U32.unpack(data)[0])
    if script == "close-after-answer":
        link.close()
        return
    # The process id, 4 bytes.
    if script == "short-pid":
        link.send(U32.pack(pid)[:2])
        return
    link.send(U32.pack(pid))
    # Item reply, whole in one chunk: client id, string 1 + NUL, string 2 + NUL.
    data = link.recv()
    if len(data) <= 4:
        fail(link, "item reply of %d bytes" % len(data))
    first_end = data.find(b"\0", 4)
    if first_end < 0 or data.find(b"\0", first_end + 1) < 0:
        fail(link, "item reply without both NULs")


CLIENT_FAMILIES = {"qtp": client_qtp, "oxsp": client_oxsp, "prp": client_prp,
                   "tcp": lambda link, args, pid: None}


def connect(target, deadline):
    """Connects, retrying while nobody listens yet, until the deadline."""
    while True:
        sock = socket.socket(target.sock_family, target.kind)
        try:
            sock.settimeout(max(0.001, deadline - time.monotonic()))
            sock.connect(target.address)
            return sock
        except (ConnectionRefusedError, FileNotFoundError, socket.timeout):
            sock.close()
            if time.monotonic() >= deadline:
                return None
            time.sleep(0.01)


def run_client(args, target, deadline):
    sock = connect(target, deadline)
    if sock is None:
        say("TIMEOUT")
        if args.script == "probe":
            say("PROBE connect-failed")
        return "timeout"
    say("CONNECTED")
    link = Link(sock, deadline, target.local)
    link.report_peer()
    pid = os.getpid()
    if args.pid is not None:
        pid = args.pid
    elif args.script == "spoof-pid":
        pid = os.getppid()
    if args.script == "close-at-once":
        link.close()
        return "ok"
    try:
        CLIENT_FAMILIES[target.family](link, args, pid)
        if args.script == "probe":
            say("PROBE connected")
        if link.sock.fileno() != -1:
            link.after(args)
    except Ended as e:
        link.close()
        if args.script == "probe":
            if e.outcome == "closed":
                say("PROBE", "closed-after-reply" if link.received else "closed-without-reply")
            else:
                say("PROBE open")
        return e.outcome
    return "ok"


def parse_args(argv):
    parser = argparse.ArgumentParser(description="Scripted transport handshake peer.")
    parser.add_argument("role", choices=("server", "client"))
    parser.add_argument("--url", required=True)
    parser.add_argument("--mode", type=int, required=True)
    parser.add_argument("--script", default="good")
    parser.add_argument("--timeout", type=float, default=5.0)
    parser.add_argument("--then", choices=("hold", "echo", "close"), default="hold")
    parser.add_argument("--send", type=bytes.fromhex, action="append", default=[])
    parser.add_argument("--client-id", type=int, default=0)
    parser.add_argument("--item1", default="sub")
    parser.add_argument("--item2", default="sync")
    parser.add_argument("--pid", type=int)
    return parser.parse_args(argv)


def main(argv):
    args = parse_args(argv)
    deadline = time.monotonic() + args.timeout
    try:
        target = Target(args.url, args.mode)
        scripts = SERVER_SCRIPTS if args.role == "server" else CLIENT_SCRIPTS
        if target.family not in scripts.get(args.script, ()):
            raise ValueError("no %s script %r for %s" % (args.role, args.script, args.url))
        if args.role == "server":
            outcome = run_server(args, target, deadline)
        else:
            outcome = run_client(args, target, deadline)
    except (ValueError, OSError) as e:
        say("ERROR", str(e).replace("\n", " "))
        say("DONE error")
        return 2
    say("DONE", outcome)
    return 3 if outcome == "busy" else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
