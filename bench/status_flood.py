#!/usr/bin/env python3
"""Holds many unfinished requests open against the status server while one
kept-alive connection polls the state the way the page does, and reports how
long the polls took and what the server process held meanwhile.

  status_flood.py URL PID [--holders N] [--seconds S] [--interval MS]
  status_flood.py URL PID --pollers-of TARGET [--holders N] [--page-last] [--seconds S]

URL is the state address with its token (http://127.0.0.1:PORT/api/state?token=...),
PID the server process, whose threads and resident memory are sampled from
/proc. A holder sends the start of a request and then one more header byte
now and then without ever ending it; when the server drops it, it connects
again at once, so the pressure stays for the whole run. Every tenth poll, a
reload is tried as well: a new connection that asks once, as a page opened
or reloaded during the flood would.

With --pollers-of, the N clients poll TARGET instead (a path that the server
refuses, or the page without the token), each once a second on its kept-alive
connection and on a new one at once whenever the server closes it. The page
polls the state every 800 ms as the browser does, and every fifth poll it is
reloaded as a browser reloads it: a new connection that asks for the address
the run opens, follows its redirect to the page and polls. With --page-last
the page is opened only once every poller has been answered; otherwise it is
open before the flood comes.
"""

import argparse
import heapq
import itertools
import selectors
import socket
import statistics
import threading
import time
import urllib.parse


def proc_status(pid):
    fields = {}
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            key, _, value = line.partition(":")
            fields[key] = value.strip()
    return int(fields["Threads"]), int(fields["VmRSS"].split()[0])


def read_answer(sock):
    """Reads one answer with a Content-Length body; returns its status and
    whether the server closes the connection after it."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("closed before the answer")
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    closing = False
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        name = name.strip().lower()
        if name == b"content-length":
            length = int(value)
        elif name == b"connection" and value.strip().lower() == b"close":
            closing = True
    while len(body) < length:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("closed in the body")
        body += chunk
    return int(head.split(b" ")[1]), closing


class Page:
    """The status page in a browser: reloaded on a new kept-alive connection
    (the run's address, its redirect, the page, the first poll), polling the
    state on that connection."""

    def __init__(self, address, host, token):
        self.address = address
        self.host = host
        self.query = f"?token={token}&lang=en"
        self.state = f"/api/state?token={token}"
        self.sock = None

    def ask(self, target, status):
        self.sock.sendall(f"GET {target} HTTP/1.1\r\nHost: {self.host}\r\n\r\n".encode())
        got, _ = read_answer(self.sock)
        return got == status

    def reload(self):
        if self.sock is not None:
            self.sock.close()
        try:
            self.sock = socket.create_connection(self.address, timeout=2)
            self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            return (
                self.ask("/web/index.html" + self.query, 301)
                and self.ask("/web/" + self.query, 200)
                and self.ask(self.state, 200)
            )
        except OSError:
            return False

    def poll(self):
        try:
            return self.ask(self.state, 200)
        except OSError:
            return False


def pollers_flood(args, address, host, token):
    """Runs the flood of --pollers-of and prints what the page got."""
    request = f"GET {args.pollers_of} HTTP/1.1\r\nHost: {host}\r\n\r\n".encode()
    selector = selectors.DefaultSelector()
    answered_once = set()
    pending = {}  # socket -> (poller, bytes received)
    due = []  # a heap of (time, sequence, poller to connect or socket to poll)
    sequence = itertools.count()
    answers = 0
    reconnects = 0
    stop = threading.Event()
    flood_ready = threading.Event()

    def connect(poller):
        try:
            sock = socket.create_connection(address, timeout=1)
            sock.setblocking(False)
            sock.send(request)
        except OSError:
            heapq.heappush(due, (time.monotonic() + 0.01, next(sequence), poller))
            return
        pending[sock] = (poller, b"")
        selector.register(sock, selectors.EVENT_READ)

    def flood():
        nonlocal answers, reconnects
        for poller in range(args.holders):
            connect(poller)
        while not stop.is_set():
            for key, _ in selector.select(0.01):
                sock = key.fileobj
                poller, data = pending[sock]
                try:
                    chunk = sock.recv(65536)
                except OSError:
                    chunk = b""
                if not chunk:
                    selector.unregister(sock)
                    del pending[sock]
                    sock.close()
                    reconnects += 1
                    connect(poller)
                    continue
                data += chunk
                head_end = data.find(b"\r\n\r\n")
                if head_end < 0:
                    pending[sock] = (poller, data)
                    continue
                length = 0
                for line in data[:head_end].split(b"\r\n")[1:]:
                    name, _, value = line.partition(b":")
                    if name.strip().lower() == b"content-length":
                        length = int(value)
                if len(data) < head_end + 4 + length:
                    pending[sock] = (poller, data)
                    continue
                pending[sock] = (poller, b"")
                answers += 1
                answered_once.add(poller)
                if len(answered_once) == args.holders:
                    flood_ready.set()
                heapq.heappush(due, (time.monotonic() + 1, next(sequence), sock))
            now = time.monotonic()
            while due and due[0][0] <= now:
                _, _, what = heapq.heappop(due)
                if isinstance(what, int):
                    connect(what)
                elif what in pending:
                    try:
                        what.send(request)
                    except OSError:
                        pass  # the read that follows sees the end

    page = Page(address, host, token)
    polls = polls_answered = reloads = reloads_answered = 0

    def reload():
        nonlocal reloads, reloads_answered
        reloads += 1
        reloads_answered += page.reload()

    if not args.page_last:
        reload()
    worker = threading.Thread(target=flood)
    worker.start()
    started = time.monotonic()
    next_poll = started
    if args.page_last:
        flood_ready.wait(120)
        reload()
    else:
        # The page polls on while the flood takes the slots.
        while not flood_ready.is_set() and time.monotonic() < started + 120:
            next_poll += 0.8
            time.sleep(max(0.0, next_poll - time.monotonic()))
            polls += 1
            polls_answered += page.poll()
    ready_after = time.monotonic() - started
    end = time.monotonic() + args.seconds
    next_poll = time.monotonic()
    threads_max, rss_max = proc_status(args.pid)
    while time.monotonic() < end:
        next_poll += 0.8
        time.sleep(max(0.0, next_poll - time.monotonic()))
        polls += 1
        polls_answered += page.poll()
        if polls % 5 == 0:
            reload()
        threads, rss = proc_status(args.pid)
        threads_max, rss_max = max(threads_max, threads), max(rss_max, rss)
    stop.set()
    worker.join()
    print(
        f"{args.holders} pollers of {args.pollers_of}, page {'last' if args.page_last else 'first'}: "
        f"every poller answered {'after %.1f s' % ready_after if flood_ready.is_set() else 'never'}, "
        f"{answers} flood answers, {reconnects} flood reconnects"
    )
    print(f"page polls: {polls_answered} answered, {polls - polls_answered} missed")
    print(f"page reloads: {reloads_answered} answered, {reloads - reloads_answered} missed")
    print(f"server: at most {threads_max} threads, {rss_max} KiB resident")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("url")
    parser.add_argument("pid", type=int)
    parser.add_argument("--holders", type=int, default=300)
    parser.add_argument("--seconds", type=float, default=20)
    parser.add_argument("--interval", type=float, default=100, help="ms between polls")
    parser.add_argument("--pollers-of", help="a target that the clients poll instead of holding")
    parser.add_argument("--page-last", action="store_true")
    args = parser.parse_args()
    if args.pollers_of:
        url = urllib.parse.urlsplit(args.url)
        token = urllib.parse.parse_qs(url.query)["token"][0]
        pollers_flood(args, (url.hostname, url.port), f"{url.hostname}:{url.port}", token)
        return

    url = urllib.parse.urlsplit(args.url)
    address = (url.hostname, url.port)
    host = f"{url.hostname}:{url.port}"
    target = url.path + ("?" + url.query if url.query else "")
    request = f"GET {target} HTTP/1.1\r\nHost: {host}\r\n\r\n".encode()
    partial = f"GET {target} HTTP/1.1\r\nHost: {host}\r\nX-Slow: ".encode()

    def connect_poller():
        sock = socket.create_connection(address, timeout=2)
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        return sock

    def poll(sock):
        sock.sendall(request)
        return read_answer(sock)

    # The poller connects and is answered before the flood, like a page that
    # is already open.
    poller = connect_poller()
    poll(poller)
    poller_reconnects = 0

    selector = selectors.DefaultSelector()
    holders = set()
    reconnects = 0

    def open_holder():
        nonlocal reconnects
        try:
            # A server whose listen queue is full leaves the connection
            # hanging; the next try comes on a later round.
            sock = socket.create_connection(address, timeout=0.05)
            sock.setblocking(False)
            sock.send(partial)
        except OSError:
            reconnects += 1
            return
        holders.add(sock)
        selector.register(sock, selectors.EVENT_READ)

    def drop(sock):
        selector.unregister(sock)
        holders.discard(sock)
        sock.close()

    for _ in range(args.holders):
        open_holder()

    latencies = []
    failures = 0
    reloads = []
    reload_failures = 0
    polls = 0
    threads_max, rss_max = proc_status(args.pid)
    end = time.monotonic() + args.seconds
    next_poll = time.monotonic()
    next_trickle = time.monotonic() + 1
    while time.monotonic() < end:
        timeout = max(0.0, min(next_poll, next_trickle) - time.monotonic())
        for key, _ in selector.select(timeout):
            # Anything from the server ends a holder: it was refused or
            # timed out. Another takes its place.
            drop(key.fileobj)
            reconnects += 1
        # Holders are replaced only until the next poll is due, so that the
        # poll is sent on time.
        while len(holders) < args.holders and time.monotonic() < min(next_poll, end):
            open_holder()
        now = time.monotonic()
        if now >= next_trickle:
            for sock in list(holders):
                try:
                    sock.send(b"x")
                except OSError:
                    drop(sock)
            next_trickle = now + 1
        if now >= next_poll:
            started = time.monotonic()
            try:
                try:
                    status, closing = poll(poller)
                except OSError:
                    # Closed, reset or no answer within 2 s: like a browser,
                    # the poller connects again and asks once more at once.
                    poller.close()
                    poller = connect_poller()
                    poller_reconnects += 1
                    status, closing = poll(poller)
                if status != 200:
                    failures += 1
                latencies.append((time.monotonic() - started) * 1000)
                if closing:
                    # A browser would open a new connection for the next poll.
                    poller.close()
                    poller = connect_poller()
                    poller_reconnects += 1
            except OSError:
                # Refused, reset or no answer within 2 s on the new
                # connection too.
                failures += 1
                poller.close()
                try:
                    poller = connect_poller()
                except OSError:
                    pass
            polls += 1
            if polls % 10 == 0:
                reload_started = time.monotonic()
                try:
                    page = connect_poller()
                    try:
                        status, _ = poll(page)
                    finally:
                        page.close()
                    if status != 200:
                        reload_failures += 1
                    reloads.append((time.monotonic() - reload_started) * 1000)
                except OSError:
                    reload_failures += 1
            threads, rss = proc_status(args.pid)
            threads_max, rss_max = max(threads_max, threads), max(rss_max, rss)
            next_poll = started + args.interval / 1000

    latencies.sort()
    print(f"holders {args.holders}, {args.seconds:.0f} s, holder reconnects {reconnects}")
    if latencies:
        p99 = latencies[min(len(latencies) - 1, int(len(latencies) * 0.99))]
        print(
            f"page polls: {len(latencies)} answered, {failures} failed, {poller_reconnects} reconnects; "
            f"median {statistics.median(latencies):.2f} ms, p99 {p99:.2f} ms, max {latencies[-1]:.2f} ms"
        )
    else:
        print(f"page polls: none answered, {failures} failed")
    if reloads:
        reloads.sort()
        print(
            f"reloads on a new connection: {len(reloads)} answered, {reload_failures} failed; "
            f"median {statistics.median(reloads):.2f} ms, max {reloads[-1]:.2f} ms"
        )
    else:
        print(f"reloads on a new connection: none answered, {reload_failures} failed")
    print(f"server: at most {threads_max} threads, {rss_max} KiB resident")


if __name__ == "__main__":
    main()
