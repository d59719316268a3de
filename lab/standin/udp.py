"""STUN responders and the probe sender of Server A and Server B.

(Interface only: the implementation is being written.)
"""


class UdpService:
    """Owns every UDP socket of the two probe servers.

    mode: "loopback" or "lab". server_a, server_b: IPv4 address texts.
    stun_ports: [first, second] (the same numbers on both servers).
    probe_port: the port that probe orders name for both servers (Server B
    sends its probes from it). alt_port: Server A's alternative port, from
    which "use_alt_port" probes are sent. scenario: a scenario.Scenario.
    events: an eventlog.EventLog for RUNDIR/udp.jsonl.
    """

    def __init__(self, mode, server_a, server_b, stun_ports, probe_port, alt_port,
                 scenario, events):
        raise NotImplementedError

    def start(self):
        """Binds every socket (OSError on failure) and starts serving.

        A port given as 0 is chosen here: the STUN ports as a pair of numbers
        free on both servers' addresses.
        """
        raise NotImplementedError

    def ports(self):
        """After start(): {"stun_ports": [p1, p2], "probe_port": p, "alt_port": p}."""
        raise NotImplementedError

    def stop(self):
        raise NotImplementedError

    def order_probe(self, order, requester_ip, answer_written):
        """Checks and carries out one probe order from the HTTPS API.

        order: the decoded JSON body (any JSON value). requester_ip: the
        address that placed the order. answer_written: a threading.Event that
        the API sets once its HTTPS answer has been written, so that datagrams
        are sent after it (or, with the scenario's "before_answer", before).
        Returns (http_status, reason_text); 200 means the order was taken.
        """
        raise NotImplementedError
