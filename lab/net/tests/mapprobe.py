#!/usr/bin/env python3
"""What the router tests ask a gateway from inside the client namespace.

    mapprobe.py ask HOST PORT HEX WAIT
        one datagram (HEX) to HOST:PORT from a socket of its own; prints
        {"answer": HEX or null, "refused": bool}: the first datagram back
        from HOST:PORT within WAIT seconds, or whether an ICMP error said
        that nothing listens there
    mapprobe.py soap URL SERVICE ACTION JSON
        one SOAP call (the arguments as a JSON list of [name, value]) to a
        control URL; prints {"status": N, "body": TEXT}

The encoding of PCP requests and the reading of answers are the tests' own
(test_router.py), independent of the lab's responder.
"""

import json
import select
import socket
import sys
import time
import urllib.error
import urllib.request
from xml.sax.saxutils import escape

SOAP_TIMEOUT_S = 30


def ask(host, port, payload, wait_s):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
        # Connected, so that an ICMP "port unreachable" comes back as an error.
        sock.connect((host, int(port)))
        sock.send(bytes.fromhex(payload))
        deadline = time.monotonic() + float(wait_s)
        while True:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([sock], [], [], left)[0]:
                return {"answer": None, "refused": False}
            try:
                return {"answer": sock.recv(2048).hex(), "refused": False}
            except ConnectionRefusedError:
                return {"answer": None, "refused": True}


def soap(url, service, action, arguments):
    body = ('<?xml version="1.0"?>\r\n<s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/'
            'envelope/" s:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body>'
            '<u:%s xmlns:u="%s">%s</u:%s></s:Body></s:Envelope>\r\n'
            % (action, service, "".join("<%s>%s</%s>" % (name, escape(str(value)), name)
                                        for name, value in arguments), action))
    request = urllib.request.Request(url, data=body.encode("utf-8"), headers={
        "Content-Type": 'text/xml; charset="utf-8"',
        "SOAPAction": '"%s#%s"' % (service, action)})
    try:
        with urllib.request.urlopen(request, timeout=SOAP_TIMEOUT_S) as answer:
            return {"status": answer.status, "body": answer.read().decode("utf-8", "replace")}
    except urllib.error.HTTPError as error:
        return {"status": error.code, "body": error.read().decode("utf-8", "replace")}


def main(argv):
    if argv[0] == "ask":
        result = ask(*argv[1:5])
    elif argv[0] == "soap":
        result = soap(argv[1], argv[2], argv[3], json.loads(argv[4]))
    else:
        print("unknown command: %s" % argv[0], file=sys.stderr)
        return 2
    print(json.dumps(result), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
