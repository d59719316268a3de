#!/usr/bin/env python3
"""Holds every packet of a netfilter queue for a time, then accepts it.

The lab's kernel has no netem, so added delay comes from an iptables NFQUEUE
rule on the router and this reader, which speaks nfnetlink_queue directly over
a netlink socket:

    python3 lab/net/delayq.py --queue N --delay-ms MS [--jitter-ms J]
        [--reorder-pct P [--reorder-ms H]] --ready-file F

It binds queue N in the network namespace it runs in, writes F (atomically,
as JSON with its pid and settings) once it holds the queue, and accepts each
packet when it is due: MS milliseconds after it was told of it, plus a time
drawn evenly from 0 to J for each packet, plus H more for a share of P per
cent of the packets. SIGTERM or SIGINT accepts whatever is still held,
unbinds the queue, removes F and exits with status 0. A failure (no
permission, queue already bound) prints one line on standard error and exits
with status 1; one at the start leaves no F. After SIGKILL, F stays behind,
naming a pid that no longer runs.

Each packet gets a verdict of its own when it is due, so that a packet held
longer than the one after it is overtaken: jitter and the reordering share
reorder packets, a fixed delay keeps their order.
"""

import argparse
import errno
import json
import heapq
import os
import random
import select
import signal
import socket
import struct
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from common import remove_quietly, write_atomically  # noqa: E402

NETLINK_NETFILTER = 12

NLMSG_ERROR = 2
NLMSG_DONE = 3
NLM_F_REQUEST = 0x1
NLM_F_ACK = 0x4

NFNL_SUBSYS_QUEUE = 3
NFQNL_MSG_PACKET = 0
NFQNL_MSG_VERDICT = 1
NFQNL_MSG_CONFIG = 2
NFQNL_MSG_VERDICT_BATCH = 3

NFQA_PACKET_HDR = 1
NFQA_VERDICT_HDR = 2

NFQA_CFG_CMD = 1
NFQA_CFG_PARAMS = 2
NFQA_CFG_QUEUE_MAXLEN = 3

NFQNL_CFG_CMD_BIND = 1
NFQNL_CFG_CMD_UNBIND = 2
NFQNL_COPY_META = 1

NF_ACCEPT = 1

# Not exported by Python's socket module; root may exceed rmem_max with it.
SO_RCVBUFFORCE = 33

# Verdicts sent together in one netlink datagram.
VERDICTS_PER_SEND = 64

# Attribute types may carry the nested and byte-order flags in their top bits.
NLA_TYPE_MASK = 0x3FFF

NLMSG_HEADER = struct.Struct("=IHHII")  # length, type, flags, sequence, port id
NLA_HEADER = struct.Struct("=HH")  # length, type
NFGENMSG = struct.Struct("!BBH")  # family, version, queue number (big-endian)

# The kernel's default of 1024 queued packets is reached quickly with a long
# delay. A full queue drops packets, as a congested link would.
QUEUE_MAXLEN = 8192
# Room in the socket for a notification per queued packet. An overflow loses
# notifications (ENOBUFS); the kernel numbers a queue's packets one after the
# other, so the next notification shows which were missed, and they are held
# as if they had come with it.
RECEIVE_BUFFER = 8 * 1024 * 1024


class Failure(Exception):
    """A failure reported as one line on standard error."""


def align4(length):
    return (length + 3) & ~3


def attribute(kind, payload):
    header = NLA_HEADER.pack(NLA_HEADER.size + len(payload), kind)
    return (header + payload).ljust(align4(NLA_HEADER.size + len(payload)), b"\0")


def queue_message(msg_type, flags, sequence, queue, attributes):
    body = NFGENMSG.pack(socket.AF_UNSPEC, 0, queue) + b"".join(attributes)
    header = NLMSG_HEADER.pack(
        NLMSG_HEADER.size + len(body),
        (NFNL_SUBSYS_QUEUE << 8) | msg_type,
        NLM_F_REQUEST | flags,
        sequence,
        0,
    )
    return header + body


def parse_messages(data):
    """Yields (type, sequence, payload) for each netlink message in data."""
    offset = 0
    while offset + NLMSG_HEADER.size <= len(data):
        length, msg_type, _flags, sequence, _port = NLMSG_HEADER.unpack_from(data, offset)
        if length < NLMSG_HEADER.size or offset + length > len(data):
            return
        yield msg_type, sequence, data[offset + NLMSG_HEADER.size : offset + length]
        offset += align4(length)


def parse_attributes(data):
    attributes = {}
    offset = 0
    while offset + NLA_HEADER.size <= len(data):
        length, kind = NLA_HEADER.unpack_from(data, offset)
        if length < NLA_HEADER.size or offset + length > len(data):
            break
        attributes[kind & NLA_TYPE_MASK] = data[offset + NLA_HEADER.size : offset + length]
        offset += align4(length)
    return attributes


def packet_id(payload):
    """The packet id of an NFQNL_MSG_PACKET payload, or None if it has none."""
    header = parse_attributes(payload[NFGENMSG.size :]).get(NFQA_PACKET_HDR)
    if header is None or len(header) < 4:
        return None
    return struct.unpack_from("!I", header)[0]


def error_code(payload):
    """The errno of an NLMSG_ERROR payload (0 for an acknowledgement)."""
    return -struct.unpack_from("=i", payload)[0]


class DelayQueue:
    def __init__(self, queue, delay_seconds, jitter_seconds=0.0, reorder_share=0.0,
                 reorder_seconds=0.0):
        self.queue = queue
        self.delay = delay_seconds
        self.jitter = jitter_seconds
        self.reorder_share = reorder_share
        self.reorder = reorder_seconds
        self.random = random.Random()
        self.sequence = 0
        self.held = []  # heap of (due time, packet id)
        self.newest = None  # the highest packet id heard of
        self.sock = socket.socket(socket.AF_NETLINK, socket.SOCK_RAW, NETLINK_NETFILTER)
        self.sock.bind((0, 0))
        try:
            self.sock.setsockopt(socket.SOL_SOCKET, SO_RCVBUFFORCE, RECEIVE_BUFFER)
        except OSError:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, RECEIVE_BUFFER)

    def close(self):
        self.sock.close()

    def bind(self):
        self.configure(
            [attribute(NFQA_CFG_CMD, struct.pack("!BxH", NFQNL_CFG_CMD_BIND, socket.AF_UNSPEC))],
            "cannot bind queue",
        )
        self.configure(
            [
                attribute(NFQA_CFG_PARAMS, struct.pack("!IB", 0, NFQNL_COPY_META)),
                attribute(NFQA_CFG_QUEUE_MAXLEN, struct.pack("!I", QUEUE_MAXLEN)),
            ],
            "cannot configure queue",
        )
        self.sock.setblocking(False)

    def unbind(self):
        self.sock.setblocking(True)
        self.configure(
            [attribute(NFQA_CFG_CMD, struct.pack("!BxH", NFQNL_CFG_CMD_UNBIND, socket.AF_UNSPEC))],
            "cannot unbind queue",
        )

    def configure(self, attributes, what):
        """Sends a config message and waits for its acknowledgement.

        Packets may already be queued by then; their notifications are taken
        in on the way rather than thrown away.
        """
        self.sequence += 1
        self.sock.send(queue_message(NFQNL_MSG_CONFIG, NLM_F_ACK, self.sequence, self.queue, attributes))
        while True:
            for msg_type, sequence, payload in parse_messages(self.sock.recv(65536)):
                if msg_type == NLMSG_ERROR and sequence == self.sequence:
                    code = error_code(payload)
                    if code:
                        raise Failure(f"{what} {self.queue}: {self.describe(code)}")
                    return
                self.take(msg_type, payload, time.monotonic())

    def describe(self, code):
        # The kernel answers EPERM both to a caller without CAP_NET_ADMIN and
        # to a bind of a queue that another socket holds; its list of queues
        # in this namespace tells the two apart.
        if code == errno.EPERM:
            holder = queue_holder(self.queue)
            if holder is not None:
                return f"already bound by another process (netlink port {holder})"
            return "permission denied (needs CAP_NET_ADMIN in this network namespace)"
        return os.strerror(code)

    def hold_time(self):
        """How long one packet is held: the delay, its jitter, and for some the
        reordering hold."""
        seconds = self.delay
        if self.jitter:
            seconds += self.random.uniform(0.0, self.jitter)
        if self.reorder_share and self.random.random() < self.reorder_share:
            seconds += self.reorder
        return seconds

    def take(self, msg_type, payload, now):
        if msg_type == (NFNL_SUBSYS_QUEUE << 8) | NFQNL_MSG_PACKET:
            packet = packet_id(payload)
            if packet is not None:
                # Packets whose notifications were lost come first.
                first = packet if self.newest is None or packet <= self.newest else self.newest + 1
                for missed in range(first, packet + 1):
                    heapq.heappush(self.held, (now + self.hold_time(), missed))
                self.newest = packet if self.newest is None else max(self.newest, packet)
        elif msg_type == NLMSG_ERROR and error_code(payload):
            # Only a verdict can fail here; the packet it named stays queued
            # until the verdicts for everything held at the stop cover it.
            print(f"delayq: verdict refused: {os.strerror(error_code(payload))}", file=sys.stderr)

    def receive(self):
        """Takes in every notification waiting in the socket."""
        while True:
            try:
                data = self.sock.recv(65536)
            except BlockingIOError:
                return
            except OSError as error:
                if error.errno == errno.ENOBUFS:
                    continue
                raise
            now = time.monotonic()
            for msg_type, _sequence, payload in parse_messages(data):
                self.take(msg_type, payload, now)

    def release(self, now):
        """Accepts every held packet that is due at now, each on its own and in
        the order they fell due."""
        verdicts = []
        while self.held and self.held[0][0] <= now:
            self.sequence += 1
            packet = heapq.heappop(self.held)[1]
            verdicts.append(queue_message(
                NFQNL_MSG_VERDICT, 0, self.sequence, self.queue,
                [attribute(NFQA_VERDICT_HDR, struct.pack("!II", NF_ACCEPT, packet))]))
        # Netlink takes several messages in one datagram; a burst needs few sends.
        for start in range(0, len(verdicts), VERDICTS_PER_SEND):
            self.send(b"".join(verdicts[start:start + VERDICTS_PER_SEND]))

    def release_all(self):
        if self.held:
            newest = max(packet for _, packet in self.held)
            self.held.clear()
            self.sequence += 1
            verdict = attribute(NFQA_VERDICT_HDR, struct.pack("!II", NF_ACCEPT, newest))
            self.send(queue_message(NFQNL_MSG_VERDICT_BATCH, 0, self.sequence, self.queue,
                                    [verdict]))

    def send(self, message):
        while True:
            try:
                self.sock.send(message)
                return
            except BlockingIOError:
                select.select([], [self.sock], [])

    def timeout(self, now):
        if not self.held:
            return None
        return max(0.0, self.held[0][0] - now)


def queue_holder(queue, listing="/proc/net/netfilter/nfnetlink_queue"):
    """The netlink port id bound to queue in this namespace, or None."""
    try:
        with open(listing, encoding="ascii") as file:
            for line in file:
                fields = line.split()
                if len(fields) >= 2 and fields[0] == str(queue):
                    return int(fields[1])
    except OSError:
        pass
    return None


def parse_arguments(argv):
    parser = argparse.ArgumentParser(description="Delays every packet of a netfilter queue.")
    parser.add_argument("--queue", type=int, required=True, help="queue number (0-65535)")
    parser.add_argument("--delay-ms", type=float, required=True, help="added delay in milliseconds")
    parser.add_argument("--jitter-ms", type=float, default=0.0,
                        help="up to this much more for each packet, drawn evenly (default 0)")
    parser.add_argument("--reorder-pct", type=float, default=0.0,
                        help="share of packets held --reorder-ms longer (default 0)")
    parser.add_argument("--reorder-ms", type=float, default=100.0,
                        help="the extra hold of a reordered packet (default 100)")
    parser.add_argument("--ready-file", required=True, help="written once the queue is held")
    arguments = parser.parse_args(argv)
    if not 0 <= arguments.queue <= 0xFFFF:
        parser.error("--queue must be between 0 and 65535")
    for option, value in (("--delay-ms", arguments.delay_ms), ("--jitter-ms", arguments.jitter_ms),
                          ("--reorder-ms", arguments.reorder_ms)):
        if not 0 <= value <= 3_600_000:
            parser.error(f"{option} must be between 0 and 3600000")
    if not 0 <= arguments.reorder_pct <= 100:
        parser.error("--reorder-pct must be between 0 and 100")
    return arguments


def run(arguments):
    stop = False

    def on_signal(_signum, _frame):
        nonlocal stop
        stop = True

    # The handler only sets a flag; the wake-up socket makes the wait return.
    wake_read, wake_write = socket.socketpair()
    wake_read.setblocking(False)
    wake_write.setblocking(False)
    signal.set_wakeup_fd(wake_write.fileno(), warn_on_full_buffer=False)
    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)

    try:
        delayq = DelayQueue(arguments.queue, arguments.delay_ms / 1000.0,
                            arguments.jitter_ms / 1000.0, arguments.reorder_pct / 100.0,
                            arguments.reorder_ms / 1000.0)
    except OSError as error:
        raise Failure(f"cannot open a netfilter netlink socket: {error.strerror}") from error
    try:
        delayq.bind()
        try:
            write_atomically(
                arguments.ready_file,
                json.dumps({"pid": os.getpid(), "queue": arguments.queue,
                            "delay_ms": arguments.delay_ms, "jitter_ms": arguments.jitter_ms,
                            "reorder_pct": arguments.reorder_pct,
                            "reorder_ms": arguments.reorder_ms}) + "\n",
            )
        except OSError as error:
            raise Failure(f"cannot write {arguments.ready_file}: {error.strerror}") from error
        try:
            while not stop:
                readable, _, _ = select.select(
                    [delayq.sock, wake_read], [], [], delayq.timeout(time.monotonic())
                )
                if wake_read in readable:
                    drain(wake_read)
                if delayq.sock in readable:
                    delayq.receive()
                delayq.release(time.monotonic())
            # Unbinding drops whatever the kernel still holds, so it is let go
            # first. A datagram queued in the instant between the two is lost.
            delayq.receive()
            delayq.release_all()
            delayq.unbind()
        finally:
            remove_quietly(arguments.ready_file)
    except OSError as error:
        raise Failure(f"netlink: {error.strerror}") from error
    finally:
        # Closing the socket also releases the queue if unbinding failed.
        delayq.close()


def drain(sock):
    while True:
        try:
            if not sock.recv(64):
                return
        except BlockingIOError:
            return


def main(argv=None):
    arguments = parse_arguments(argv)
    try:
        run(arguments)
    except Failure as error:
        print(f"delayq: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
