#!/usr/bin/env python3
"""A home router's port-mapping protocols, for the lab's router namespace.

    responder.py --run-dir DIR --lan-address IP --lan-network NET/LEN
                 --external-address IP [--http-port PORT] [--max-lease S]

It answers NAT-PMP and PCP on LAN-ADDRESS:5351 (UDP), SSDP searches sent to
239.255.255.250:1900 on the LAN, and UPnP IGD (a device description and
the SOAP actions of a WANIPConnection service) over HTTP on
LAN-ADDRESS:HTTP-PORT. Only hosts of LAN-NETWORK get an answer, and only for
themselves: a mapping always leads to the host that asked for it.

A mapping is real: the responder writes it into the router's nftables table
"lab" (map "portmap" and set "portmap_ports", see natpath.layer_ruleset), so
that traffic from the internet to EXTERNAL-ADDRESS and the mapped port
reaches the client. Every lease is capped at --max-lease seconds; a mapping
leaves the table (and conntrack forgets its flows) when its lease lapses,
when it is deleted and when the responder stops. Each element also carries
a timeout of its own a little longer than the lease, so that a responder
that was killed leaves nothing behind for long.

DIR holds:
- ready.json, written once every socket is open: {"pid", "lan_address",
  "external_address", "natpmp_port", "ssdp_port", "http_port",
  "description_url"};
- log.jsonl: one JSON line per request and its answer ("protocol" natpmp,
  pcp, ssdp or http, "client", the decoded "request" and "answer", both also
  as hex or text), and one per mapping made or removed ("event");
- scenario.json, which the test may write (atomically) at any time and which
  applies from the next request on: {"natpmp": true, "pcp": true,
  "upnp": true, "connected": true, "forwarding": true, "silent": false}.
  A protocol turned off is not answered as such (NAT-PMP and PCP then answer
  each other's requests with "unsupported version", as a server that speaks
  only the other does); "connected": false is a router without an upstream
  connection; "forwarding": false one that knows its external address but
  refuses every mapping; "silent" answers nothing at all.

SIGTERM or SIGINT removes every mapping and ready.json and exits with 0.
"""

import argparse
import http.server
import ipaddress
import json
import os
import select
import signal
import socket
import socketserver
import struct
import subprocess
import sys
import threading
import time
import uuid
import xml.etree.ElementTree as ElementTree
from xml.sax.saxutils import escape

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from common import write_atomically  # noqa: E402

PORT_MAPPING_PORT = 5351
SSDP_GROUP = "239.255.255.250"
SSDP_PORT = 1900
DEFAULT_HTTP_PORT = 5000
DEFAULT_MAX_LEASE_S = 120
# The nft elements outlive the lease by this much, so that the responder's
# own removal (which also clears conntrack) always comes first.
ELEMENT_GRACE_S = 5
DATAGRAM_LIMIT = 2048
BODY_LIMIT = 16 * 1024
HTTP_TIMEOUT_S = 5

SCENARIO_DEFAULTS = {"natpmp": True, "pcp": True, "upnp": True, "connected": True,
                     "forwarding": True, "silent": False}

PROTOCOL_NUMBERS = {"udp": 17, "tcp": 6}
PROTOCOL_NAMES = {number: name for name, number in PROTOCOL_NUMBERS.items()}

# NAT-PMP (RFC 6886) result codes.
NATPMP_SUCCESS, NATPMP_UNSUPPORTED_VERSION, NATPMP_REFUSED = 0, 1, 2
NATPMP_NETWORK_FAILURE, NATPMP_NO_RESOURCES, NATPMP_UNSUPPORTED_OPCODE = 3, 4, 5
NATPMP_OPCODES = {1: "udp", 2: "tcp"}

# PCP (RFC 6887).
PCP_VERSION = 2
PCP_ANNOUNCE, PCP_MAP = 0, 1
PCP_HEADER = 24
PCP_MAP_DATA = 36
PCP_MAX_MESSAGE = 1100
PCP_RESULTS = {"SUCCESS": 0, "UNSUPP_VERSION": 1, "NOT_AUTHORIZED": 2,
               "MALFORMED_REQUEST": 3, "UNSUPP_OPCODE": 4, "UNSUPP_OPTION": 5,
               "MALFORMED_OPTION": 6, "NETWORK_FAILURE": 7, "NO_RESOURCES": 8,
               "UNSUPP_PROTOCOL": 9, "CANNOT_PROVIDE_EXTERNAL": 11,
               "ADDRESS_MISMATCH": 12}
PCP_RESULT_NAMES = {code: name for name, code in PCP_RESULTS.items()}
PCP_OPTION_PREFER_FAILURE = 2
# How long a client should take an error answer to hold: a passing state
# (no upstream yet) for a short while, a refusal for longer.
PCP_SHORT_ERROR_S = 30
PCP_LONG_ERROR_S = 1800

# UPnP IGD.
DEVICE_TYPE = "urn:schemas-upnp-org:device:InternetGatewayDevice:1"
WAN_DEVICE_TYPE = "urn:schemas-upnp-org:device:WANDevice:1"
WAN_CONNECTION_DEVICE_TYPE = "urn:schemas-upnp-org:device:WANConnectionDevice:1"
IP_CONNECTION = "urn:schemas-upnp-org:service:WANIPConnection:1"
COMMON_INTERFACE = "urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1"
DESCRIPTION_PATH = "/rootDesc.xml"
CONTROL_PATH = "/ctl/IPConn"
COMMON_CONTROL_PATH = "/ctl/CmnIfCfg"
SOAP_ENVELOPE = "http://schemas.xmlsoap.org/soap/envelope/"
UPNP_ERRORS = {401: "Invalid Action", 402: "Invalid Args", 501: "Action Failed",
               606: "Action not authorized", 714: "NoSuchEntryInArray",
               716: "WildCardNotPermittedInExtPort", 718: "ConflictInMappingEntry",
               726: "RemoteHostOnlySupportsWildcard", 728: "NoPortMapsAvailable"}
SEARCH_TARGETS_OF_DEVICE = ("upnp:rootdevice", DEVICE_TYPE, WAN_DEVICE_TYPE,
                            WAN_CONNECTION_DEVICE_TYPE, IP_CONNECTION, COMMON_INTERFACE)


class Refused(Exception):
    """A mapping that cannot be made; reason is a short word for the log."""

    def __init__(self, reason):
        super().__init__(reason)
        self.reason = reason


# ------------------------------------------------------------------ leases

class Leases:
    """The router's mappings, each (protocol, external port) -> lease, kept
    in step with the router's nftables table."""

    def __init__(self, responder):
        self.responder = responder
        self.by_external = {}

    def find(self, protocol, address, internal_port):
        for lease in self.by_external.values():
            if (lease["protocol"], lease["internal_address"], lease["internal_port"]) \
                    == (protocol, address, internal_port):
                return lease
        return None

    def of_client(self, address, protocol=None):
        return [lease for lease in self.by_external.values()
                if lease["internal_address"] == address
                and protocol in (None, lease["protocol"])]

    def free(self, protocol, port):
        return 0 < port < 65536 and (protocol, port) not in self.by_external \
            and (protocol, port) not in self.responder.own_ports

    def allocate(self, protocol, wanted):
        if self.free(protocol, wanted):
            return wanted
        for port in range(49152, 65536):
            if self.free(protocol, port):
                return port
        raise Refused("no free port")

    def grant(self, via, protocol, address, internal_port, external_port, lifetime_s,
              nonce=None, description=""):
        """Makes or renews a mapping; returns the lease."""
        lifetime_s = min(lifetime_s, self.responder.max_lease_s)
        lease = {"via": via, "protocol": protocol, "internal_address": address,
                 "internal_port": internal_port, "external_port": external_port,
                 "lifetime_s": lifetime_s, "expires": time.monotonic() + lifetime_s,
                 "nonce": nonce, "description": description}
        renewed = (protocol, external_port) in self.by_external
        self.by_external[(protocol, external_port)] = lease
        self.responder.nft_put(lease, renewed)
        self.responder.log({"event": "renewed" if renewed else "mapped",
                            "mapping": public(lease)})
        return lease

    def remove(self, lease, why):
        del self.by_external[(lease["protocol"], lease["external_port"])]
        self.responder.nft_remove(lease)
        self.responder.log({"event": "removed", "why": why, "mapping": public(lease)})

    def remaining_s(self, lease):
        return max(0, int(lease["expires"] - time.monotonic() + 0.5))

    def expire(self):
        """Removes lapsed leases; returns seconds until the next one lapses."""
        now = time.monotonic()
        for lease in [lease for lease in self.by_external.values() if lease["expires"] <= now]:
            self.remove(lease, "lapsed")
        if not self.by_external:
            return None
        return max(0.0, min(lease["expires"] for lease in self.by_external.values()) - now)


def public(lease):
    return {key: value for key, value in lease.items() if key != "expires"}


# ------------------------------------------------------------------ NAT-PMP

def natpmp_header(opcode, result, epoch):
    return struct.pack("!BBHI", 0, 128 + (opcode & 0x7F), result, epoch)


def natpmp_answer(responder, data, address):
    """(answer bytes or None, what the request was, what was answered)."""
    scenario = responder.scenario
    epoch = responder.epoch()
    opcode = data[1]
    if opcode >= 128:
        return None, {"opcode": opcode}, "a response, ignored"
    if opcode == 0:
        request = {"opcode": 0, "what": "external address"}
        if not scenario["connected"]:
            return (natpmp_header(0, NATPMP_NETWORK_FAILURE, epoch) + socket.inet_aton("0.0.0.0"),
                    request, {"result": NATPMP_NETWORK_FAILURE})
        return (natpmp_header(0, NATPMP_SUCCESS, epoch)
                + socket.inet_aton(responder.external_address),
                request, {"result": NATPMP_SUCCESS, "external_address": responder.external_address})
    if opcode not in NATPMP_OPCODES:
        return (natpmp_header(opcode, NATPMP_UNSUPPORTED_OPCODE, epoch) + data[4:],
                {"opcode": opcode}, {"result": NATPMP_UNSUPPORTED_OPCODE})
    if len(data) < 12:
        return None, {"opcode": opcode, "length": len(data)}, "too short, ignored"
    protocol = NATPMP_OPCODES[opcode]
    internal_port, suggested, lifetime_s = struct.unpack_from("!HHI", data, 4)
    request = {"opcode": opcode, "protocol": protocol, "internal_port": internal_port,
               "suggested_external_port": suggested, "lifetime_s": lifetime_s}

    def mapped(result, external_port=0, granted_s=0):
        answer = natpmp_header(opcode, result, epoch) + struct.pack(
            "!HHI", internal_port, external_port, granted_s)
        return answer, request, {"result": result, "internal_port": internal_port,
                                 "external_port": external_port, "lifetime_s": granted_s}

    leases = responder.leases
    if lifetime_s == 0:
        # A deletion succeeds also when there was nothing to delete.
        doomed = leases.of_client(address, protocol) if internal_port == 0 \
            else [lease for lease in [leases.find(protocol, address, internal_port)] if lease]
        for lease in doomed:
            leases.remove(lease, "deleted")
        return mapped(NATPMP_SUCCESS)
    if internal_port == 0:
        return mapped(NATPMP_REFUSED)
    if not scenario["connected"]:
        return mapped(NATPMP_NETWORK_FAILURE)
    if not scenario["forwarding"]:
        return mapped(NATPMP_REFUSED)
    existing = leases.find(protocol, address, internal_port)
    try:
        external_port = existing["external_port"] if existing else \
            leases.allocate(protocol, suggested or internal_port)
    except Refused:
        return mapped(NATPMP_NO_RESOURCES)
    lease = leases.grant("natpmp", protocol, address, internal_port, external_port, lifetime_s)
    return mapped(NATPMP_SUCCESS, external_port, lease["lifetime_s"])


# ---------------------------------------------------------------------- PCP

def mapped_ipv6(address):
    return b"\x00" * 10 + b"\xff\xff" + socket.inet_aton(address)


def ipv6_text(raw):
    if raw[:12] == b"\x00" * 10 + b"\xff\xff":
        return socket.inet_ntoa(raw[12:])
    return str(ipaddress.IPv6Address(raw))


def pcp_answer(responder, data, address):
    """(answer bytes or None, what the request was, what was answered)."""
    epoch = responder.epoch()
    if data[1] & 0x80:
        return None, {"length": len(data)}, "a response, ignored"
    opcode = data[1] & 0x7F
    request = {"version": data[0], "opcode": opcode, "length": len(data)}

    def answer(result, lifetime_s, body=None):
        # An error answer carries the request back (up to the largest
        # message); a success answer the opcode's own data.
        message = bytearray(data[:PCP_MAX_MESSAGE] if body is None else data[:PCP_HEADER] + body)
        message.extend(b"\x00" * max(0, PCP_HEADER - len(message)))
        message[0] = PCP_VERSION
        message[1] = 0x80 | opcode
        message[2] = 0
        message[3] = result
        struct.pack_into("!II", message, 4, lifetime_s, epoch)
        message[12:24] = b"\x00" * 12
        return bytes(message), request, {"result": PCP_RESULT_NAMES[result],
                                         "lifetime_s": lifetime_s}

    def error(name, lifetime_s=PCP_LONG_ERROR_S):
        return answer(PCP_RESULTS[name], lifetime_s)

    if data[0] != PCP_VERSION:
        return error("UNSUPP_VERSION")
    if len(data) > PCP_MAX_MESSAGE or len(data) % 4 or len(data) < PCP_HEADER:
        return error("MALFORMED_REQUEST")
    lifetime_s = struct.unpack_from("!I", data, 4)[0]
    request.update(lifetime_s=lifetime_s, client_address=ipv6_text(data[8:24]))
    if data[8:24] != mapped_ipv6(address):
        return error("ADDRESS_MISMATCH")
    if opcode == PCP_ANNOUNCE:
        options_at = PCP_HEADER
    elif opcode == PCP_MAP:
        if len(data) < PCP_HEADER + PCP_MAP_DATA:
            return error("MALFORMED_REQUEST")
        options_at = PCP_HEADER + PCP_MAP_DATA
    else:
        return error("UNSUPP_OPCODE")

    prefer_failure = False
    offset = options_at
    while offset < len(data):
        if offset + 4 > len(data):
            return error("MALFORMED_OPTION")
        code, _, length = struct.unpack_from("!BBH", data, offset)
        padded = length + (-length % 4)
        if offset + 4 + padded > len(data):
            return error("MALFORMED_OPTION")
        if code == PCP_OPTION_PREFER_FAILURE and opcode == PCP_MAP and length == 0:
            prefer_failure = True
        elif code < 128:
            # THIRD_PARTY and FILTER among them: mappings here are only ever
            # for the asking host itself, open to every remote endpoint.
            request["option"] = code
            return error("UNSUPP_OPTION")
        offset += 4 + padded

    if opcode == PCP_ANNOUNCE:
        return answer(PCP_RESULTS["SUCCESS"], 0, b"")

    nonce = data[24:36]
    protocol_number = data[36]
    internal_port, suggested_port = struct.unpack_from("!HH", data, 40)
    suggested_address = data[44:60]
    request.update(nonce=nonce.hex(), protocol=protocol_number, internal_port=internal_port,
                   suggested_external_port=suggested_port,
                   suggested_external_address=ipv6_text(suggested_address),
                   prefer_failure=prefer_failure)

    def map_answer(name, granted_s, external_port=0, external=None):
        body = (nonce + bytes([protocol_number]) + b"\x00" * 3
                + struct.pack("!HH", internal_port, external_port)
                + (mapped_ipv6(external) if external else b"\x00" * 16))
        message, _, summary = answer(PCP_RESULTS[name], granted_s, body)
        summary.update(external_port=external_port, external_address=external)
        return message, request, summary

    leases = responder.leases
    if protocol_number == 0:
        if internal_port != 0:
            return error("MALFORMED_REQUEST")
        if lifetime_s != 0:
            return error("UNSUPP_PROTOCOL")
    elif protocol_number not in PROTOCOL_NAMES:
        return error("UNSUPP_PROTOCOL")
    protocol = PROTOCOL_NAMES.get(protocol_number)
    if lifetime_s == 0:
        doomed = [lease for lease in leases.of_client(address, protocol)
                  if internal_port in (0, lease["internal_port"])]
        if any(lease["nonce"] != nonce.hex() for lease in doomed):
            return error("NOT_AUTHORIZED")
        for lease in doomed:
            leases.remove(lease, "deleted")
        return map_answer("SUCCESS", 0)
    if internal_port == 0:
        return error("MALFORMED_REQUEST")
    scenario = responder.scenario
    if not scenario["connected"]:
        return error("NETWORK_FAILURE", PCP_SHORT_ERROR_S)
    if not scenario["forwarding"]:
        return error("NOT_AUTHORIZED")
    existing = leases.find(protocol, address, internal_port)
    if existing is not None and existing["nonce"] != nonce.hex():
        return error("NOT_AUTHORIZED")
    if existing is not None:
        external_port = existing["external_port"]
    else:
        wanted = suggested_port or internal_port
        other_address = suggested_address not in (b"\x00" * 16, mapped_ipv6("0.0.0.0"),
                                                  mapped_ipv6(responder.external_address))
        if prefer_failure and (other_address or not leases.free(protocol, wanted)):
            return error("CANNOT_PROVIDE_EXTERNAL", PCP_SHORT_ERROR_S)
        try:
            external_port = leases.allocate(protocol, wanted)
        except Refused:
            return error("NO_RESOURCES", PCP_SHORT_ERROR_S)
    lease = leases.grant("pcp", protocol, address, internal_port, external_port, lifetime_s,
                         nonce=nonce.hex())
    return map_answer("SUCCESS", lease["lifetime_s"], external_port, responder.external_address)


def port_mapping_answer(responder, data, address):
    """NAT-PMP (version 0) or PCP (version 2) on port 5351, as far as each is
    turned on; (protocol, answer, request, summary)."""
    if len(data) < 2:
        return "unknown", None, {"length": len(data)}, "too short, ignored"
    scenario = responder.scenario
    natpmp, pcp = scenario["natpmp"], scenario["pcp"]
    if data[0] == 0 and natpmp:
        return ("natpmp",) + natpmp_answer(responder, data, address)
    if data[0] != 0 and pcp:
        return ("pcp",) + pcp_answer(responder, data, address)
    if pcp:
        # A NAT-PMP request to a server that speaks only PCP: PCP's answer
        # puts its result code where a NAT-PMP client reads one.
        return ("natpmp",) + pcp_answer(responder, data, address)
    if natpmp and data[1] < 128:
        # And the other way round, as a server that speaks only NAT-PMP.
        return ("pcp", natpmp_header(data[1], NATPMP_UNSUPPORTED_VERSION, responder.epoch()),
                {"version": data[0], "opcode": data[1] & 0x7F},
                {"result": NATPMP_UNSUPPORTED_VERSION})
    return "unknown", None, {"version": data[0]}, "protocol off"


# --------------------------------------------------------------------- SSDP

def ssdp_answer(responder, data):
    """The answers (one per matching search target) to an M-SEARCH."""
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError:
        return [], {"length": len(data)}
    lines = text.split("\r\n")
    headers = {}
    for line in lines[1:]:
        name, colon, value = line.partition(":")
        if colon:
            headers[name.strip().lower()] = value.strip()
    request = {"start": lines[0][:200], "st": headers.get("st", "")[:200],
               "man": headers.get("man", "")[:200]}
    if lines[0].split() != ["M-SEARCH", "*", "HTTP/1.1"] \
            or headers.get("man", "").strip('"') != "ssdp:discover":
        return [], request
    target = headers.get("st", "")
    usn = "uuid:" + responder.uuid
    if target == "ssdp:all":
        targets = list(SEARCH_TARGETS_OF_DEVICE) + [usn]
    elif target in SEARCH_TARGETS_OF_DEVICE or target == usn:
        targets = [target]
    else:
        return [], request
    answers = []
    for st in targets:
        answers.append(("HTTP/1.1 200 OK\r\n"
                        "CACHE-CONTROL: max-age=120\r\n"
                        "ST: %s\r\n"
                        "USN: %s\r\n"
                        "EXT:\r\n"
                        "SERVER: Linux UPnP/1.1 lab-router/1.0\r\n"
                        "LOCATION: %s\r\n"
                        "\r\n" % (st, usn if st == usn else "%s::%s" % (usn, st),
                                  responder.description_url)).encode("ascii"))
    return answers, request


# --------------------------------------------------------------------- UPnP

def device_description(responder):
    def service(kind, service_id, control):
        return ("<service><serviceType>%s</serviceType><serviceId>%s</serviceId>"
                "<SCPDURL>%s.xml</SCPDURL><controlURL>%s</controlURL>"
                "<eventSubURL>/evt%s</eventSubURL></service>"
                % (kind, service_id, control, control, control[4:]))

    def device(kind, name, udn, services, devices=""):
        return ("<device><deviceType>%s</deviceType><friendlyName>%s</friendlyName>"
                "<manufacturer>tarvo lab</manufacturer><modelName>lab router</modelName>"
                "<UDN>uuid:%s</UDN><serviceList>%s</serviceList>%s</device>"
                % (kind, name, udn, services,
                   "<deviceList>%s</deviceList>" % devices if devices else ""))

    connection = device(WAN_CONNECTION_DEVICE_TYPE, "WAN connection", responder.device_uuids[1],
                        service(IP_CONNECTION, "urn:upnp-org:serviceId:WANIPConn1", CONTROL_PATH))
    wan = device(WAN_DEVICE_TYPE, "WAN", responder.device_uuids[0],
                 service(COMMON_INTERFACE, "urn:upnp-org:serviceId:WANCommonIFC1",
                         COMMON_CONTROL_PATH), connection)
    root = device(DEVICE_TYPE, "Lab router", responder.uuid, "", wan)
    return ('<?xml version="1.0"?>\r\n<root xmlns="urn:schemas-upnp-org:device-1-0">'
            "<specVersion><major>1</major><minor>0</minor></specVersion>%s</root>\r\n" % root)


def soap_envelope(body):
    return ('<?xml version="1.0"?>\r\n<s:Envelope xmlns:s="%s" '
            's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body>%s'
            "</s:Body></s:Envelope>\r\n" % (SOAP_ENVELOPE, body))


def soap_response(service, action, values):
    arguments = "".join("<%s>%s</%s>" % (name, escape(str(value)), name)
                        for name, value in values)
    return 200, soap_envelope('<u:%sResponse xmlns:u="%s">%s</u:%sResponse>'
                              % (action, service, arguments, action))


def soap_fault(code):
    return 500, soap_envelope(
        "<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring>"
        '<detail><UPnPError xmlns="urn:schemas-upnp-org:control-1-0"><errorCode>%d'
        "</errorCode><errorDescription>%s</errorDescription></UPnPError></detail>"
        "</s:Fault>" % (code, UPNP_ERRORS[code]))


def parse_soap(body):
    """(service, action, arguments) of a SOAP request, or None."""
    try:
        envelope = ElementTree.fromstring(body)
    except ElementTree.ParseError:
        return None
    found = envelope.find("{%s}Body" % SOAP_ENVELOPE)
    if envelope.tag != "{%s}Envelope" % SOAP_ENVELOPE or found is None or len(found) != 1:
        return None
    call = found[0]
    if not call.tag.startswith("{") or "}" not in call.tag:
        return None
    service, action = call.tag[1:].split("}", 1)
    arguments = {}
    for argument in call:
        arguments[argument.tag.rsplit("}", 1)[-1]] = (argument.text or "").strip()
    return service, action, arguments


def soap_action(responder, path, body, soap_header, address):
    """(status, body, summary) for a SOAP request from address."""
    parsed = parse_soap(body)
    if parsed is None:
        return soap_fault(401) + ({"fault": 401},)
    service, action, arguments = parsed
    expected_service = {CONTROL_PATH: IP_CONNECTION, COMMON_CONTROL_PATH: COMMON_INTERFACE}[path]
    if service != expected_service or soap_header.strip('"') != "%s#%s" % (service, action):
        return soap_fault(401) + ({"fault": 401, "action": action},)
    handler = UPNP_ACTIONS.get((service, action))
    if handler is None:
        return soap_fault(401) + ({"fault": 401, "action": action},)
    status, text = handler(responder, arguments, address)
    return status, text, {"action": action, "status": status}


def get_external_ip_address(responder, arguments, address):
    external = responder.external_address if responder.scenario["connected"] else ""
    return soap_response(IP_CONNECTION, "GetExternalIPAddress",
                         [("NewExternalIPAddress", external)])


def get_status_info(responder, arguments, address):
    connected = responder.scenario["connected"]
    return soap_response(IP_CONNECTION, "GetStatusInfo",
                         [("NewConnectionStatus", "Connected" if connected else "Disconnected"),
                          ("NewLastConnectionError",
                           "ERROR_NONE" if connected else "ERROR_NO_CARRIER"),
                          ("NewUptime", responder.epoch() if connected else 0)])


def get_connection_type_info(responder, arguments, address):
    return soap_response(IP_CONNECTION, "GetConnectionTypeInfo",
                         [("NewConnectionType", "IP_Routed"),
                          ("NewPossibleConnectionTypes", "IP_Routed")])


def get_common_link_properties(responder, arguments, address):
    return soap_response(COMMON_INTERFACE, "GetCommonLinkProperties",
                         [("NewWANAccessType", "Ethernet"),
                          ("NewLayer1UpstreamMaxBitRate", 1000000000),
                          ("NewLayer1DownstreamMaxBitRate", 1000000000),
                          ("NewPhysicalLinkStatus",
                           "Up" if responder.scenario["connected"] else "Down")])


def port_arguments(arguments, *names):
    """The named arguments as (protocol, port, ...), or None when one is
    missing or malformed."""
    try:
        protocol = arguments["NewProtocol"].lower()
        ports = [int(arguments[name], 10) for name in names]
    except (KeyError, ValueError):
        return None
    if protocol not in PROTOCOL_NUMBERS or not all(0 <= port < 65536 for port in ports):
        return None
    return (protocol,) + tuple(ports)


def add_port_mapping(responder, arguments, address):
    parsed = port_arguments(arguments, "NewExternalPort", "NewInternalPort")
    try:
        lease_s = int(arguments["NewLeaseDuration"], 10)
        client = arguments["NewInternalClient"]
        enabled = arguments["NewEnabled"]
    except (KeyError, ValueError):
        parsed = None
    if parsed is None or not 0 <= lease_s < 2 ** 32 or enabled not in ("1", "0") \
            or parsed[2] == 0:
        return soap_fault(402)
    protocol, external_port, internal_port = parsed
    if arguments.get("NewRemoteHost", ""):
        return soap_fault(726)
    if external_port == 0:
        return soap_fault(716)
    # A host maps ports for itself alone.
    if client != address:
        return soap_fault(606)
    scenario = responder.scenario
    if not scenario["connected"]:
        return soap_fault(501)
    if not scenario["forwarding"] or enabled != "1":
        return soap_fault(606)
    leases = responder.leases
    taken = leases.by_external.get((protocol, external_port))
    if taken is not None and taken["internal_address"] != address:
        return soap_fault(718)
    if taken is None and not leases.free(protocol, external_port):
        return soap_fault(718)
    if taken is not None and taken["internal_port"] != internal_port:
        leases.remove(taken, "replaced")
    # A lease of 0 asks for a permanent mapping; the lab's are never longer
    # than the cap.
    leases.grant("upnp", protocol, address, internal_port, external_port,
                 lease_s or responder.max_lease_s,
                 description=arguments.get("NewPortMappingDescription", "")[:200])
    return soap_response(IP_CONNECTION, "AddPortMapping", [])


def named_lease(responder, arguments):
    """The lease that an action's protocol and external port name, or None and
    the fault that answers the action instead."""
    parsed = port_arguments(arguments, "NewExternalPort")
    if parsed is None:
        return None, soap_fault(402)
    lease = responder.leases.by_external.get(parsed)
    return lease, (soap_fault(714) if lease is None else None)


def delete_port_mapping(responder, arguments, address):
    lease, fault = named_lease(responder, arguments)
    if fault is not None:
        return fault
    if lease["internal_address"] != address:
        return soap_fault(606)
    responder.leases.remove(lease, "deleted")
    return soap_response(IP_CONNECTION, "DeletePortMapping", [])


def get_specific_port_mapping_entry(responder, arguments, address):
    lease, fault = named_lease(responder, arguments)
    if fault is not None:
        return fault
    return soap_response(IP_CONNECTION, "GetSpecificPortMappingEntry",
                         [("NewInternalPort", lease["internal_port"]),
                          ("NewInternalClient", lease["internal_address"]),
                          ("NewEnabled", 1),
                          ("NewPortMappingDescription", lease["description"]),
                          ("NewLeaseDuration", responder.leases.remaining_s(lease))])


UPNP_ACTIONS = {
    (IP_CONNECTION, "GetExternalIPAddress"): get_external_ip_address,
    (IP_CONNECTION, "GetStatusInfo"): get_status_info,
    (IP_CONNECTION, "GetConnectionTypeInfo"): get_connection_type_info,
    (IP_CONNECTION, "AddPortMapping"): add_port_mapping,
    (IP_CONNECTION, "DeletePortMapping"): delete_port_mapping,
    (IP_CONNECTION, "GetSpecificPortMappingEntry"): get_specific_port_mapping_entry,
    (COMMON_INTERFACE, "GetCommonLinkProperties"): get_common_link_properties,
}


class HTTPHandler(http.server.BaseHTTPRequestHandler):
    server_version = "lab-router/1.0"
    protocol_version = "HTTP/1.1"
    timeout = HTTP_TIMEOUT_S

    def log_message(self, *_):
        pass  # everything goes to log.jsonl instead

    def answer(self, status, body, content_type, summary, request_body=""):
        data = body.encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
        self.server.responder.log({
            "protocol": "http", "client": list(self.client_address),
            "request": {"method": self.command, "path": self.path[:200],
                        "soapaction": self.headers.get("SOAPAction", "")[:200],
                        "body": request_body},
            "answer": dict(summary, status=status, body=body)})

    def do_GET(self):
        responder = self.server.responder
        with responder.lock:
            responder.reload_scenario()
            upnp = responder.scenario["upnp"] and not responder.scenario["silent"]
            if self.path == DESCRIPTION_PATH and upnp:
                self.answer(200, device_description(responder), 'text/xml; charset="utf-8"',
                            {"what": "description"})
            else:
                self.answer(404, "", "text/plain", {"what": "not found"})

    def do_POST(self):
        responder = self.server.responder
        length = self.headers.get("Content-Length", "")
        if not length.isdigit() or int(length) > BODY_LIMIT:
            self.close_connection = True
            self.answer(413 if length.isdigit() else 411, "", "text/plain",
                        {"what": "body refused"})
            return
        body = self.rfile.read(int(length)).decode("utf-8", errors="replace")
        with responder.lock:
            responder.reload_scenario()
            upnp = responder.scenario["upnp"] and not responder.scenario["silent"]
            if self.path not in (CONTROL_PATH, COMMON_CONTROL_PATH) or not upnp:
                self.answer(404, "", "text/plain", {"what": "not found"}, body)
                return
            status, text, summary = soap_action(responder, self.path, body,
                                                self.headers.get("SOAPAction", ""),
                                                self.client_address[0])
            self.answer(status, text, 'text/xml; charset="utf-8"', summary, body)


class HTTPServer(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def server_bind(self):
        # http.server would look its own address up in the DNS, which the
        # lab's namespaces do not have: a wait of seconds for nothing.
        socketserver.TCPServer.server_bind(self)
        self.server_name, self.server_port = self.server_address[:2]

    def verify_request(self, request, client_address):
        return self.responder.on_lan(client_address[0])


# ---------------------------------------------------------------- responder

class Responder:
    def __init__(self, arguments):
        self.run_dir = os.path.abspath(arguments.run_dir)
        self.lan_address = arguments.lan_address
        self.lan_network = ipaddress.IPv4Network(arguments.lan_network)
        self.external_address = arguments.external_address
        self.max_lease_s = arguments.max_lease
        self.http_port = arguments.http_port
        self.uuid = str(uuid.uuid4())
        self.device_uuids = [str(uuid.uuid4()), str(uuid.uuid4())]
        self.description_url = "http://%s:%d%s" % (self.lan_address, self.http_port,
                                                   DESCRIPTION_PATH)
        self.own_ports = {("udp", PORT_MAPPING_PORT), ("udp", SSDP_PORT),
                          ("tcp", self.http_port)}
        self.started = time.monotonic()
        self.lock = threading.RLock()
        self.log_file = open(os.path.join(self.run_dir, "log.jsonl"), "a", encoding="utf-8")
        self.sequence = 0
        self.scenario_file = os.path.join(self.run_dir, "scenario.json")
        self.scenario = dict(SCENARIO_DEFAULTS)
        self.scenario_stamp = None
        self.leases = Leases(self)

    def epoch(self):
        return int(time.monotonic() - self.started)

    def on_lan(self, address):
        try:
            return ipaddress.IPv4Address(address) in self.lan_network
        except ValueError:
            return False

    def log(self, record):
        with self.lock:
            self.sequence += 1
            line = dict({"seq": self.sequence, "time": time.time()}, **record)
            self.log_file.write(json.dumps(line) + "\n")
            self.log_file.flush()

    def reload_scenario(self):
        """Takes up scenario.json when it changed; a malformed one is logged
        and leaves the scenario as it was."""
        try:
            stat = os.stat(self.scenario_file)
        except FileNotFoundError:
            self.scenario, self.scenario_stamp = dict(SCENARIO_DEFAULTS), None
            return
        stamp = (stat.st_mtime_ns, stat.st_ino, stat.st_size)
        if stamp == self.scenario_stamp:
            return
        self.scenario_stamp = stamp
        try:
            with open(self.scenario_file, encoding="utf-8") as f:
                given = json.load(f)
            if not isinstance(given, dict) or set(given) - set(SCENARIO_DEFAULTS) \
                    or not all(isinstance(value, bool) for value in given.values()):
                raise ValueError("an object of %s, each true or false"
                                 % ", ".join(SCENARIO_DEFAULTS))
        except (OSError, ValueError) as error:
            self.log({"event": "scenario refused", "error": str(error)})
            return
        self.scenario = dict(SCENARIO_DEFAULTS, **given)
        self.log({"event": "scenario", "scenario": self.scenario})

    # ---------------------------------------------------------- nftables

    def nft(self, script):
        result = subprocess.run(["nft", "-f", "-"], input=script, capture_output=True,
                                text=True, check=False)
        if result.returncode != 0:
            self.log({"event": "nft failed", "script": script, "error": result.stderr.strip()})
        return result.returncode == 0

    @staticmethod
    def elements(lease, timeout_s=None):
        key = "%s . %d" % (lease["protocol"], lease["external_port"])
        timeout = " timeout %ds" % timeout_s if timeout_s else ""
        return ("{ %s%s }" % (key, timeout),
                "{ %s%s : %s . %d }" % (key, timeout, lease["internal_address"],
                                        lease["internal_port"]))

    def nft_put(self, lease, renewed):
        ports, mapping = self.elements(lease, lease["lifetime_s"] + ELEMENT_GRACE_S)
        bare_ports, bare_mapping = self.elements(lease)
        lines = []
        if renewed:
            # An element's timeout starts again only when it is made anew;
            # "add" first so that the "delete" always finds one.
            lines += ["add element ip lab portmap_ports %s" % bare_ports,
                      "add element ip lab portmap %s" % bare_mapping,
                      "delete element ip lab portmap_ports %s" % bare_ports,
                      "delete element ip lab portmap %s" % bare_ports]
        lines += ["add element ip lab portmap_ports %s" % ports,
                  "add element ip lab portmap %s" % mapping]
        self.nft("\n".join(lines) + "\n")

    def nft_remove(self, lease):
        bare_ports, bare_mapping = self.elements(lease)
        # The element may have lapsed by its own timeout already.
        self.nft("add element ip lab portmap_ports %s\nadd element ip lab portmap %s\n"
                 "delete element ip lab portmap_ports %s\ndelete element ip lab portmap %s\n"
                 % (bare_ports, bare_mapping, bare_ports, bare_ports))
        # Flows that came in through the mapping would otherwise keep going
        # on conntrack's entry.
        subprocess.run(["conntrack", "-D", "-p", lease["protocol"], "--dst",
                        self.external_address, "--dport", str(lease["external_port"])],
                       capture_output=True, check=False)

    # -------------------------------------------------------------- sockets

    def open_sockets(self):
        self.port_mapping = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.port_mapping.bind((self.lan_address, PORT_MAPPING_PORT))
        self.ssdp_group = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.ssdp_group.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.ssdp_group.bind((SSDP_GROUP, SSDP_PORT))
        self.ssdp_group.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                                   socket.inet_aton(SSDP_GROUP)
                                   + socket.inet_aton(self.lan_address))
        # Answers go out from the LAN address's own SSDP port, which also
        # takes searches sent there directly.
        self.ssdp_unicast = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.ssdp_unicast.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.ssdp_unicast.bind((self.lan_address, SSDP_PORT))
        self.http = HTTPServer((self.lan_address, self.http_port), HTTPHandler)
        self.http.responder = self
        threading.Thread(target=self.http.serve_forever, daemon=True).start()

    def on_port_mapping(self, data, source):
        if self.scenario["silent"]:
            protocol, answer, request, summary = "unknown", None, {"length": len(data)}, "silent"
        else:
            protocol, answer, request, summary = port_mapping_answer(self, data, source[0])
        if answer is not None:
            self.port_mapping.sendto(answer, source)
        self.log({"protocol": protocol, "client": list(source),
                  "request": dict(request, hex=data[:PCP_MAX_MESSAGE].hex()),
                  "answer": summary if answer is None else dict(summary, hex=answer.hex())})

    def on_ssdp(self, data, source):
        if self.scenario["silent"] or not self.scenario["upnp"]:
            answers, request = [], {"length": len(data)}
        else:
            answers, request = ssdp_answer(self, data)
        for answer in answers:
            self.ssdp_unicast.sendto(answer, source)
        self.log({"protocol": "ssdp", "client": list(source), "request": request,
                  "answer": [answer.decode("ascii") for answer in answers]})

    def serve(self, stop_signal):
        """Answers until a byte comes on stop_signal (the signals' wakeup
        socket), so that a stop never lands half-way through a request."""
        handlers = {self.port_mapping: self.on_port_mapping, self.ssdp_group: self.on_ssdp,
                    self.ssdp_unicast: self.on_ssdp}
        while True:
            with self.lock:
                wait_s = self.leases.expire()
            readable, _, _ = select.select(list(handlers) + [stop_signal], [], [], wait_s)
            if stop_signal in readable:
                return
            for sock in readable:
                data, source = sock.recvfrom(DATAGRAM_LIMIT)
                # Only the LAN's hosts are answered.
                if not self.on_lan(source[0]):
                    continue
                with self.lock:
                    self.reload_scenario()
                    handlers[sock](data, source)

    def stop(self):
        with self.lock:
            for lease in list(self.leases.by_external.values()):
                self.leases.remove(lease, "stopped")
            self.log({"event": "stopped"})


def parse_arguments(argv):
    parser = argparse.ArgumentParser(prog="responder.py", description=__doc__.split("\n")[0])
    parser.add_argument("--run-dir", required=True)
    parser.add_argument("--lan-address", required=True)
    parser.add_argument("--lan-network", required=True)
    parser.add_argument("--external-address", required=True)
    parser.add_argument("--http-port", type=int, default=DEFAULT_HTTP_PORT)
    parser.add_argument("--max-lease", type=int, default=DEFAULT_MAX_LEASE_S, metavar="S")
    return parser.parse_args(argv)


def main(argv):
    arguments = parse_arguments(argv)
    # The handlers do nothing: the signal's number on the wakeup socket is
    # what ends serve().
    stop_signal, wakeup = socket.socketpair()
    wakeup.setblocking(False)
    signal.set_wakeup_fd(wakeup.fileno())
    signal.signal(signal.SIGTERM, lambda *_: None)
    signal.signal(signal.SIGINT, lambda *_: None)
    os.makedirs(arguments.run_dir, exist_ok=True)
    ready_file = os.path.join(arguments.run_dir, "ready.json")
    responder = Responder(arguments)
    try:
        try:
            responder.open_sockets()
        except OSError as error:
            print("responder: cannot listen on %s: %s" % (arguments.lan_address, error),
                  file=sys.stderr)
            return 1
        write_atomically(ready_file, json.dumps({
            "pid": os.getpid(), "lan_address": responder.lan_address,
            "external_address": responder.external_address,
            "natpmp_port": PORT_MAPPING_PORT, "ssdp_port": SSDP_PORT,
            "http_port": responder.http_port,
            "description_url": responder.description_url}) + "\n")
        responder.serve(stop_signal)
    finally:
        responder.stop()
        try:
            os.remove(ready_file)
        except FileNotFoundError:
            pass
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
