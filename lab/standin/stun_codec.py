"""The small part of STUN (RFC 5389) that the probe servers speak.

Only Binding requests are understood, and only Binding success responses with
an IPv4 address attribute are written. The functions here are pure: they take
and return bytes, so the service and its tests can use them without sockets.
"""

import ipaddress
import struct

MAGIC_COOKIE = 0x2112A442
HEADER_SIZE = 20
TRANSACTION_ID_SIZE = 12

BINDING_REQUEST = 0x0001
BINDING_SUCCESS = 0x0101
BINDING_ERROR = 0x0111

ATTR_MAPPED_ADDRESS = 0x0001
ATTR_XOR_MAPPED_ADDRESS = 0x0020

FAMILY_IPV4 = 0x01

_HEADER = struct.Struct("!HHI12s")


class NotABindingRequest(ValueError):
    """The datagram is not a Binding request; the message says why."""


def parse_binding_request(datagram):
    """Returns the 12-byte transaction ID of a Binding request.

    Raises NotABindingRequest for anything else: the service ignores such
    datagrams and logs the reason.
    """
    if len(datagram) < HEADER_SIZE:
        raise NotABindingRequest("shorter than a STUN header")
    message_type, length, cookie, transaction_id = _HEADER.unpack_from(datagram)
    if message_type != BINDING_REQUEST:
        raise NotABindingRequest(f"message type 0x{message_type:04x}")
    if cookie != MAGIC_COOKIE:
        raise NotABindingRequest(f"magic cookie 0x{cookie:08x}")
    if length % 4 != 0 or HEADER_SIZE + length != len(datagram):
        raise NotABindingRequest(
            f"length field {length} for {len(datagram) - HEADER_SIZE} attribute bytes")
    return transaction_id


def build_binding_request(transaction_id):
    """A Binding request without attributes (used by tests and checks)."""
    return _HEADER.pack(BINDING_REQUEST, 0, MAGIC_COOKIE, transaction_id)


def address_attribute(attribute_type, ip, port):
    """One MAPPED-ADDRESS or XOR-MAPPED-ADDRESS attribute for an IPv4 endpoint."""
    address = ipaddress.IPv4Address(ip).packed
    if attribute_type == ATTR_XOR_MAPPED_ADDRESS:
        port ^= MAGIC_COOKIE >> 16
        address = bytes(a ^ c for a, c in zip(address, struct.pack("!I", MAGIC_COOKIE)))
    value = struct.pack("!BBH", 0, FAMILY_IPV4, port) + address
    return struct.pack("!HH", attribute_type, len(value)) + value


def build_message(message_type, transaction_id, attributes=b"", length=None):
    """A STUN message; `length` overrides the length field (for broken answers)."""
    if length is None:
        length = len(attributes)
    return _HEADER.pack(message_type, length, MAGIC_COOKIE, transaction_id) + attributes


def build_binding_success(transaction_id, attributes):
    """A Binding success response carrying the given encoded attributes."""
    return build_message(BINDING_SUCCESS, transaction_id, b"".join(attributes))
