"""The path between the lab's client and the internet: its NATs and its impairments.

A path is described as JSON (lab.py --nat):

    {"layers": [{"mapping": "eim-allocated", "filtering": "adf",
                 "mapping_lifetime_s": 30, "filtering_lifetime_s": 1.5},
                {"mapping": "adm", "filtering": "eif"}],
     "out": {"loss_pct": 5, "delay_ms": 50, "jitter_ms": 10, "reorder_pct": 5,
             "duplicate_pct": 10},
     "in": {"loss_pct": 0.5},
     "outages": {"direction": "in", "length_s": [0.5, 4], "gap_s": [2, 8], "seed": 7},
     "host_firewall": true,
     "router": "responder"}

`layers` lists one or two NATs from the client outwards: a home router, and
behind it a carrier's NAT. `"no_nat": true` (with no layers) is a path
without NAT, where the client holds the public address itself. `out` is what happens to packets from the client
towards the internet, `in` to those coming back; both sit between the
outermost NAT and the internet, as do `outages`: spells in which every
packet of one direction, or of both, is lost (outages.py draws them from the
seed). `host_firewall` drops unsolicited UDP in the
client itself. `router` says what speaks the port-mapping protocols (UPnP
IGD, NAT-PMP, PCP) on the home router: nothing ("none"), Debian's miniupnpd,
or the lab's own responder, which maps for real. Everything left out takes
its default (DEFAULT_LIFETIME_S, no impairment, no outages, no firewall, no
router daemon).

This module turns a description into its normal form (every key present,
plus what the kernel makes of the lifetimes), into nftables rulesets for
each router, the wire and the client, and into the verdict that a correct
detection must reach behind it (`truth`). The rules are written down in
lab/README.md; keep both in step.
"""

import json
import math

MAPPINGS = ("eim-preserving", "eim-allocated", "adm", "pooled", "apdm-sequential",
            "apdm-random")
FILTERINGS = ("eif", "adf", "apdf")
MAPPING_BEHAVIOUR = {"eim-preserving": "EIM", "eim-allocated": "EIM", "adm": "ADM",
                     "pooled": "ADM", "apdm-sequential": "APDM", "apdm-random": "APDM"}
FILTERING_BEHAVIOUR = {"eif": "EIF", "adf": "ADF", "apdf": "APDF"}
# From the least to the most dependent on the remote endpoint.
MAPPING_ORDER = ("EIM", "ADM", "APDM")
FILTERING_ORDER = ("EIF", "ADF", "APDF")
LEVELS = {"EIF": 1, "ADF": 2, "APDF": 3}
# What answers the port-mapping protocols on the home router.
ROUTERS = ("none", "miniupnpd", "responder")

DEFAULT_LIFETIME_S = 300.0
MAX_LIFETIME_S = 600.0
# Conntrack counts its UDP timeouts in whole seconds, one at the least, and
# every mapping but the allocated one lives in conntrack.
MIN_MAPPING_LIFETIME_S = 1.0
MIN_FILTERING_LIFETIME_S = 0.1

IMPAIRMENTS = {  # key: (largest value, steps per unit)
    "loss_pct": (100, 10),
    "delay_ms": (60000, 1),
    "jitter_ms": (10000, 1),
    "reorder_pct": (100, 1),
    "duplicate_pct": (100, 1),
}
DIRECTIONS = ("out", "in")
# Outages take one direction or both at once; their lengths and the gaps
# between them are drawn evenly from ranges (seconds), from the seed.
OUTAGE_DIRECTIONS = ("out", "in", "both")
OUTAGE_DEFAULTS = {"direction": "both", "length_s": [0.5, 4.0], "gap_s": [2.0, 8.0], "seed": 0}
OUTAGE_RANGES_S = {"length_s": (0.1, 600.0), "gap_s": (0.1, 3600.0)}
MAX_SEED = 2 ** 63 - 1
# A packet picked for reordering is held this much longer than its own
# delay, so that what the sender sends after it within that time overtakes it.
REORDER_HOLD_MS = 100
# Packets of these protocols are lost, duplicated and delayed; the lab's
# client speaks nothing else.
IMPAIRED_PROTOCOLS = "{ udp, tcp }"

# Public ports that the allocating, hashing and counting mappings hand out.
# With 4096 of them two hashed or allocated ports coincide by chance in 1 of
# 4096 cases.
PORT_BASE = 40000
PORT_COUNT = 4096
# The counting mapping hands out PORT_BASE, + step, + 2 step ... and starts
# again at PORT_BASE after port_range(step) flows.
MAX_PORT_STEP = 16
# How many public addresses a pooled layer has: its own and the next one.
POOL_SIZE = 2

LAN = "lan"
WAN = "wan"
WIRE_INNER = "inner"
WIRE_OUTER = "outer"
# The wire's own table, and its set of the interfaces whose incoming packets
# an outage takes: an element lives as long as its outage (outages.py).
WIRE_TABLE = "wire"
OUTAGE_SET = "outage"
OUTAGE_INTERFACES = {"out": (WIRE_INNER,), "in": (WIRE_OUTER,), "both": (WIRE_INNER, WIRE_OUTER)}


class PathError(ValueError):
    """A path description that the lab cannot build."""


# ------------------------------------------------------------ normal form

def parse(text):
    """A path from its JSON text; PathError when it is not a valid one."""
    try:
        description = json.loads(text)
    except ValueError as error:
        raise PathError("not JSON: %s" % error) from None
    return normalise(description)


def normalise(description):
    """The normal form of a path description: every key present, the layers'
    kernel-side lifetimes added, and nothing unknown."""
    if not isinstance(description, dict):
        raise PathError("a path is a JSON object")
    check_keys("path", description, ("layers", "out", "in", "outages", "host_firewall",
                                     "udp_blocked", "router", "no_nat"))
    no_nat = description.get("no_nat", False)
    if not isinstance(no_nat, bool):
        raise PathError("no_nat: true or false")
    layers = description.get("layers", [] if no_nat else None)
    # An empty list alone is refused, so that a path loses its NAT only when
    # it says so.
    if not isinstance(layers, list) or len(layers) > 2 or len(layers) != 0 and no_nat \
            or not layers and not no_nat:
        raise PathError('layers: one or two NAT layers, from the client outwards (or none '
                        'with "no_nat": true)')
    path = {"layers": [normalise_layer(i, layer, i == len(layers) - 1)
                       for i, layer in enumerate(layers)]}
    for direction in DIRECTIONS:
        path[direction] = normalise_impairments(direction, description.get(direction, {}))
    path["outages"] = normalise_outages(description.get("outages"))
    for flag in ("host_firewall", "udp_blocked"):
        value = description.get(flag, False)
        if not isinstance(value, bool):
            raise PathError("%s: true or false" % flag)
        path[flag] = value
    if not layers and path["udp_blocked"]:
        raise PathError("udp_blocked: UDP is blocked at a NAT, and this path has none")
    router = description.get("router", "none")
    if router not in ROUTERS:
        raise PathError("router: one of %s" % ", ".join(ROUTERS))
    if not layers and router != "none":
        raise PathError("router: a path without NAT has no router to run %s on" % router)
    path["router"] = router
    path["no_nat"] = no_nat
    return path


def check_keys(what, record, known):
    unknown = sorted(set(record) - set(known))
    if unknown:
        raise PathError("%s: unknown keys %s (known: %s)" % (what, ", ".join(unknown),
                                                             ", ".join(known)))


def normalise_layer(index, layer, outermost=True):
    what = "layer %d" % (index + 1)
    if not isinstance(layer, dict):
        raise PathError("%s: a JSON object" % what)
    check_keys(what, layer, ("mapping", "filtering", "mapping_lifetime_s",
                             "filtering_lifetime_s", "port_step", "hairpin"))
    mapping, filtering = layer.get("mapping"), layer.get("filtering")
    if mapping not in MAPPINGS:
        raise PathError("%s: mapping is one of %s" % (what, ", ".join(MAPPINGS)))
    if filtering not in FILTERINGS:
        raise PathError("%s: filtering is one of %s" % (what, ", ".join(FILTERINGS)))
    if mapping == "pooled" and not outermost:
        # Behind a pool the next layer would see one inside endpoint per pool
        # address and, keeping ports, give them one public endpoint again.
        raise PathError("%s: pooled is a mapping of the outermost layer only" % what)
    port_step = layer.get("port_step")
    if mapping == "apdm-sequential":
        port_step = 1 if port_step is None else port_step
        if isinstance(port_step, bool) or not isinstance(port_step, int) \
                or not 1 <= port_step <= MAX_PORT_STEP:
            raise PathError("%s: port_step is a whole number from 1 to %d"
                            % (what, MAX_PORT_STEP))
    elif port_step is not None:
        raise PathError("%s: port_step belongs to apdm-sequential only" % what)
    hairpin = layer.get("hairpin", False)
    if not isinstance(hairpin, bool):
        raise PathError("%s: hairpin is true or false" % what)
    mapping_s = lifetime(what, "mapping_lifetime_s", layer, MIN_MAPPING_LIFETIME_S)
    filtering_s = lifetime(what, "filtering_lifetime_s", layer, MIN_FILTERING_LIFETIME_S)
    if mapping == "eim-allocated":
        # The allocation keeps milliseconds; conntrack must forget an idle
        # flow no later than the allocation, or the flow would keep an old
        # port while new flows get the new allocation's.
        conntrack_s = max(1, math.ceil(mapping_s) - 1)
        effective_s = mapping_s
    else:
        # The mapping is conntrack's own, in whole seconds.
        conntrack_s = math.ceil(mapping_s)
        effective_s = float(conntrack_s)
    return {"mapping": mapping, "filtering": filtering,
            "mapping_lifetime_s": mapping_s, "filtering_lifetime_s": filtering_s,
            "port_step": port_step, "hairpin": hairpin,
            "effective_mapping_lifetime_s": effective_s,
            "effective_filtering_lifetime_s": min(filtering_s, effective_s),
            "conntrack_udp_timeout_s": conntrack_s}


def lifetime(what, key, layer, smallest):
    value = layer.get(key, DEFAULT_LIFETIME_S)
    if isinstance(value, bool) or not isinstance(value, (int, float)) \
            or not smallest <= value <= MAX_LIFETIME_S:
        raise PathError("%s: %s is a number of seconds from %g to %g"
                        % (what, key, smallest, MAX_LIFETIME_S))
    return float(value)


def normalise_impairments(direction, impairments):
    if not isinstance(impairments, dict):
        raise PathError("%s: a JSON object" % direction)
    check_keys(direction, impairments, tuple(IMPAIRMENTS))
    normal = {}
    for key, (largest, steps) in IMPAIRMENTS.items():
        value = impairments.get(key, 0)
        allowed = (int, float) if steps > 1 else int
        if isinstance(value, bool) or not isinstance(value, allowed) or not 0 <= value <= largest \
                or abs(value * steps - round(value * steps)) > 1e-6:
            if steps == 1:
                raise PathError("%s: %s is a whole number from 0 to %d"
                                % (direction, key, largest))
            raise PathError("%s: %s is a number from 0 to %d in steps of %g"
                            % (direction, key, largest, 1 / steps))
        # A whole value keeps the form it always had.
        stepped = round(value * steps)
        normal[key] = stepped // steps if stepped % steps == 0 else stepped / steps
    return normal


def normalise_outages(outages):
    """The normal form of a path's outages, None for a path without them."""
    if outages is None:
        return None
    if not isinstance(outages, dict):
        raise PathError("outages: a JSON object (or null for none)")
    check_keys("outages", outages, tuple(OUTAGE_DEFAULTS))
    direction = outages.get("direction", OUTAGE_DEFAULTS["direction"])
    if direction not in OUTAGE_DIRECTIONS:
        raise PathError("outages: direction is one of %s" % ", ".join(OUTAGE_DIRECTIONS))
    normal = {"direction": direction}
    for key, (smallest, largest) in OUTAGE_RANGES_S.items():
        value = outages.get(key, OUTAGE_DEFAULTS[key])
        if not isinstance(value, list) or len(value) != 2 \
                or any(isinstance(v, bool) or not isinstance(v, (int, float)) for v in value) \
                or not smallest <= value[0] <= value[1] <= largest:
            raise PathError("outages: %s is [shortest, longest], seconds from %g to %g"
                            % (key, smallest, largest))
        normal[key] = [float(v) for v in value]
    seed = outages.get("seed", OUTAGE_DEFAULTS["seed"])
    if isinstance(seed, bool) or not isinstance(seed, int) or not 0 <= seed <= MAX_SEED:
        raise PathError("outages: seed is a whole number from 0 to %d" % MAX_SEED)
    normal["seed"] = seed
    return normal


def delayed(impairments):
    """Whether a direction needs the delay queue."""
    return bool(impairments["delay_ms"] or impairments["jitter_ms"]
                or impairments["reorder_pct"])


def needs_wire(path):
    """Whether the path has impairments, which live in a namespace of their own."""
    return any(any(path[direction].values()) for direction in DIRECTIONS) \
        or path["outages"] is not None


# ---------------------------------------------------------------- presets

# Presets of more than one layer, or of none.
LAYERED_PRESETS = {
    # The client holds the public address itself, on the internet's side.
    "no-nat": [],
    "no-nat-firewall": [],
    # A home router behind a carrier's NAT, both endpoint-independent
    # mappings with address- and port-dependent filtering.
    "carrier": [{"mapping": "eim-preserving", "filtering": "apdf"},
                {"mapping": "eim-preserving", "filtering": "apdf"}],
}


def preset(variant, loss=0, loss_direction="both", delay_ms=0, timer_s=None, router="none",
           step=None, hairpin=False):
    """The path of one of lab.py's --variant presets; step is the port step
    of "sequential" (default 1), hairpin turns hairpinning on in every layer."""
    if step is not None and variant != "sequential":
        raise PathError("a port step belongs to the sequential variant only")
    if variant in LAYERED_PRESETS:
        layers = [dict(layer, hairpin=hairpin) for layer in LAYERED_PRESETS[variant]]
        if hairpin and not layers:
            raise PathError("hairpinning is a NAT's, and %s has none" % variant)
        return normalise(preset_description(layers, loss, loss_direction,
                                            delay_ms, router, variant == "no-nat-firewall"))
    layers = {
        "full-cone": {"mapping": "eim-preserving", "filtering": "eif"},
        "restricted-cone": {"mapping": "eim-preserving", "filtering": "adf"},
        "port-restricted": {"mapping": "eim-preserving", "filtering": "apdf"},
        "symmetric": {"mapping": "apdm-random", "filtering": "apdf"},
        "address-dependent": {"mapping": "adm", "filtering": "apdf"},
        "udp-blocked": {"mapping": "eim-preserving", "filtering": "apdf"},
        "eim-short-timer": {"mapping": "eim-allocated", "filtering": "apdf",
                            "mapping_lifetime_s": timer_s, "filtering_lifetime_s": timer_s},
        "restricted-cone-short-timer": {"mapping": "eim-preserving", "filtering": "adf",
                                        "filtering_lifetime_s": timer_s},
        "eim-allocated": {"mapping": "eim-allocated", "filtering": "apdf"},
        "sequential": {"mapping": "apdm-sequential", "filtering": "apdf", "port_step": step},
        # Filtering nothing, so that a hairpinned marker from a new public
        # endpoint gets in.
        "pooled": {"mapping": "pooled", "filtering": "eif"},
    }[variant]
    layer = {k: v for k, v in layers.items() if v is not None}
    description = preset_description([dict(layer, hairpin=hairpin)],
                                     loss, loss_direction, delay_ms, router)
    description["udp_blocked"] = variant == "udp-blocked"
    return normalise(description)


def preset_description(layers, loss, loss_direction, delay_ms, router, host_firewall=False):
    return {"layers": layers,
            "out": {"loss_pct": loss if loss_direction in ("out", "both") else 0,
                    "delay_ms": delay_ms},
            "in": {"loss_pct": loss if loss_direction in ("in", "both") else 0},
            "host_firewall": host_firewall, "router": router, "no_nat": not layers}


# ------------------------------------------------------------------ truth

def truth(path):
    """The verdict that a correct detection must reach behind the path.

    The mapping of the whole path is that of its most dependent layer, the
    filtering that of its strictest layer, a host firewall counting as one
    that filters by address and port. Under a mapping other than EIM the
    detection reports level 4 and no filtering ("N/A"). A path without NAT
    keeps every endpoint as it is (EIM) and filters nothing but what a host
    firewall filters.
    """
    if path["udp_blocked"]:
        return {"mapping": None, "filtering": None, "level": None,
                "reported_filtering": None}
    mapping = max([MAPPING_BEHAVIOUR[layer["mapping"]] for layer in path["layers"]] + ["EIM"],
                  key=MAPPING_ORDER.index)
    filterings = [FILTERING_BEHAVIOUR[layer["filtering"]] for layer in path["layers"]] + ["EIF"]
    if path["host_firewall"]:
        filterings.append("APDF")
    filtering = max(filterings, key=FILTERING_ORDER.index)
    if mapping != "EIM":
        return {"mapping": mapping, "filtering": filtering, "level": 4,
                "reported_filtering": "N/A"}
    return {"mapping": mapping, "filtering": filtering, "level": LEVELS[filtering],
            "reported_filtering": filtering}


# --------------------------------------------------------------- nftables

def port_range(step=1):
    """How many ports a counting mapping of this step hands out before it
    starts again: as many as fit into PORT_COUNT."""
    return PORT_COUNT // step


def port_map(step=1):
    """Bucket i to public port PORT_BASE + i * step, for every bucket."""
    return "{ %s }" % ", ".join("%d : %d" % (i, PORT_BASE + i * step)
                                for i in range(port_range(step)))


def pool_addresses(public_address, mapping):
    """The public addresses of a layer: its own, and for a pooled one the
    addresses that follow it (the router holds them all on its WAN side)."""
    if mapping != "pooled":
        return [public_address]
    *network, last = public_address.split(".")
    return [".".join(network + [str(int(last) + i)]) for i in range(POOL_SIZE)]


# A pooled layer picks the public address of a flow by its destination: the
# address's bit of value 8 (its fourth-lowest) chooses the layer's own address
# when set, the pool's second one when not. Deterministic, and it gives the
# lab's Server A (198.51.100.10) and Server B (.20) different addresses.
POOL_BIT = "0.0.0.8"

# filtering: (type of a permission, its key from the sender's public endpoint
# and the remote endpoint). A permission belongs to one public endpoint
# (address and port), as every key starts with it.
PERMISSION_KEYS = {
    "eif": ("ipv4_addr . inet_service", "{public}"),
    "adf": ("ipv4_addr . inet_service . ipv4_addr", "{public} . {remote_address}"),
    "apdf": ("ipv4_addr . inet_service . ipv4_addr . inet_service",
             "{public} . {remote_address} . {remote_port}"),
}


def permission_key(filtering, public, remote_address, remote_port):
    return PERMISSION_KEYS[filtering][1].format(public=public, remote_address=remote_address,
                                                remote_port=remote_port)


def milliseconds(seconds):
    return "%dms" % round(seconds * 1000)


def mapping_rules(layer, addresses):
    """The source NAT of a new UDP flow by the layer's mapping kind, as rules
    of a chain of its own: outbound flows and hairpinned ones go through the
    same rules, so that they share the counter of a counting mapping."""
    public, mapping = addresses[0], layer["mapping"]
    if mapping == "eim-preserving":
        # Linux keeps the source port where it is free.
        return ["snat ip to %s" % public]
    if mapping == "eim-allocated":
        # The bucket goes through a map because nft stores a plain "offset"
        # result in host byte order, which turns the port around.
        return ["snat ip to %s : meta mark map %s" % (public, port_map())]
    if mapping == "adm":
        # The remote address as the sender addressed it: for a hairpinned
        # flow the public one, not the inside one it is sent on to.
        return ["snat ip to %s : jhash ip saddr . udp sport . ct original ip daddr mod %d map %s"
                % (public, PORT_COUNT, port_map())]
    if mapping == "pooled":
        return ["ct original ip daddr & %s == %s snat ip to %s" % (POOL_BIT, POOL_BIT, public),
                "snat ip to %s" % addresses[1]]
    if mapping == "apdm-sequential":
        step = layer["port_step"]
        return ["snat ip to %s : numgen inc mod %d map %s"
                % (public, port_range(step), port_map(step))]
    return ["snat ip to %s random" % public]  # apdm-random


def layer_ruleset(layer, addresses, udp_blocked=False, port_mapping=False):
    """Firewall and NAT of one router, as an nft script; addresses are the
    layer's public ones (pool_addresses).

    UDP gets the layer's mapping and filtering; TCP (the HTTPS of the
    service) is masqueraded and let back in on its own connections only.

    - Mapping: the source NAT of a new UDP flow. The allocated mapping keeps
      a public port per inside endpoint in a map with the mapping lifetime,
      refreshed by every outbound datagram of that endpoint; the others are
      conntrack's own and live as long as its UDP timeout.
    - Filtering: an inbound UDP datagram needs a permission of the public
      endpoint it is sent to, learnt from outbound datagrams after source NAT
      and keyed as the filtering kind says (nothing more; the remote address;
      the remote address and port). A permission lapses the filtering
      lifetime after the last outbound datagram that matched it.
    - A permitted datagram of a known flow is translated back by conntrack;
      one of a new flow goes to the inside endpoint that last sent from its
      public endpoint (the "inbound" map, which lapses with the mapping). If
      neither knows it, it is for the router itself, and dropped.
    - With the layer's hairpin, a datagram from the LAN to one of its public
      endpoints that "inbound" knows is sent back into the LAN to that inside
      endpoint: the mapping rules give its sender a public endpoint as for
      any flow, and the filtering lets it through only as it would let it in
      from outside. Without it, such a datagram is for the router itself.
    - "journal" records every (inside port, remote endpoint, public endpoint)
      that outbound or hairpinned UDP from the LAN's one host used, for an
      hour: what the
      NAT really did, so that a chance coincidence can be told from a fault.
      A hairpinned flow's remote endpoint is the public one it was sent to.
    - With port_mapping, the router also forwards the mappings that its
      port-mapping daemon (responder.py) writes into "portmap": protocol and
      public port to an inside endpoint, each with the lease as its timeout.
      Their public ports ("portmap_ports") pass the filtering, and their
      destination NAT comes before the filtering's own, so that a mapping
      lets in anyone, as a router's port forwarding does.
    """
    filtering, hairpin = layer["filtering"], layer["hairpin"]
    mapping_timeout = milliseconds(layer["effective_mapping_lifetime_s"])
    key_type = PERMISSION_KEYS[filtering][0]
    wan, lan, udp_out = '"%s"' % WAN, '"%s"' % LAN, 'oifname "%s" meta l4proto udp' % WAN
    udp_in = 'iifname "%s" meta l4proto udp' % WAN
    # A datagram that the router sends back into the LAN it came from.
    udp_hairpin = 'iifname "%s" oifname "%s" meta l4proto udp' % (LAN, LAN)
    public_set = "{ %s }" % ", ".join(addresses)

    forward = []
    if udp_blocked:
        forward.append("meta l4proto udp drop")
    forward += [
        "iifname %s oifname %s accept" % (lan, wan),
        "iifname %s oifname %s ct state established,related accept" % (wan, lan),
        "iifname %s oifname %s ct status dnat accept" % (wan, lan),
    ]
    if hairpin:
        forward.append("%s ct status dnat accept" % udp_hairpin)
    # Unsolicited traffic to the router itself is dropped before conntrack
    # confirms it: otherwise an unanswered probe leaves an entry behind, and a
    # later outbound flow to that same remote endpoint gets another public
    # port, which looks like a symmetric NAT.
    input_rules = ["iifname %s ct state established,related accept" % wan,
                   "iifname %s drop" % wan]

    # Outbound flows and hairpinned ones take their public endpoint from
    # the same rules.
    snat = ["%s jump mapping" % udp_out]
    if hairpin:
        snat.append("%s jump mapping" % udp_hairpin)
    snat.append("oifname %s masquerade" % wan)

    # Where a datagram that leaves through the mapping came from, and where
    # it goes: after source NAT its source is the sender's public endpoint;
    # the remote endpoint is its destination, or for a hairpinned datagram
    # the public endpoint that it was sent to.
    sender = "ip saddr . udp sport"
    inside = {"original": "ct original ip saddr . ct original proto-src",
              "reply": "ct reply ip saddr . ct reply proto-src"}
    addressed = {"original": ("ct original ip daddr", "ct original proto-dst"),
                 "reply": ("ct reply ip daddr", "ct reply proto-dst")}
    learn = []
    for match, remote in ((udp_out, {"original": ("ip daddr", "udp dport"),
                                     "reply": ("ip daddr", "udp dport")}),
                          (udp_hairpin, addressed)):
        if match == udp_hairpin and not hairpin:
            continue
        for direction in ("original", "reply"):
            # The inside endpoint is the source of the flow's original
            # direction, or of its reply direction when the flow came in
            # from outside (or, hairpinned, from another inside endpoint).
            learn += [
                "%s ct direction %s update @permit { %s }"
                % (match, direction, permission_key(filtering, sender, *remote[direction])),
                "%s ct direction %s update @inbound { %s : %s }"
                % (match, direction, sender, inside[direction]),
                "iifname %s %s ct direction %s update @journal { %s . %s . %s . %s }"
                % (lan, match, direction, inside[direction].split(" . ")[1],
                   remote[direction][0], remote[direction][1], sender),
            ]
    # A hairpinned datagram passes the filtering of the public endpoint it
    # was sent to, with its sender's public endpoint as the remote one,
    # after the sender's own permission was learnt above.
    hairpin_filter = ["%s ct direction %s %s != @permit drop"
                      % (udp_hairpin, direction,
                         permission_key(filtering, " . ".join(addressed[direction]),
                                        "ip saddr", "udp sport"))
                      for direction in ("original", "reply")]

    sets = [
        ("set permit", key_type, milliseconds(layer["filtering_lifetime_s"])),
        ("map inbound", "ipv4_addr . inet_service : ipv4_addr . inet_service",
         mapping_timeout),
        # Without the inside address, as nft keys have at most five parts:
        # every LAN of the lab has one host, the client or the inner router.
        ("set journal", "inet_service . ipv4_addr . inet_service . ipv4_addr . inet_service",
         "1h"),
    ]
    inbound = ["%s dnat ip addr . port to ip daddr . udp dport map @inbound" % udp_in]
    if hairpin:
        inbound.append('iifname "%s" meta l4proto udp ip daddr %s dnat ip addr . port to '
                       'ip daddr . udp dport map @inbound' % (LAN, public_set))
    chains = [
        ("forward", "type filter hook forward priority filter; policy drop;", forward),
        ("input", "type filter hook input priority filter; policy accept;", input_rules),
        ("permission", "type filter hook prerouting priority dstnat - 5; policy accept;",
         ["%s %s != @permit drop" % (udp_in, permission_key(filtering, "ip daddr . udp dport",
                                                            "ip saddr", "udp sport"))]),
        ("prerouting", "type nat hook prerouting priority dstnat; policy accept;", inbound),
        # Every rule names UDP again: a port mapping needs it in its own rule.
        ("mapping", None, ["meta l4proto udp " + rule for rule in mapping_rules(layer, addresses)]),
        ("postrouting", "type nat hook postrouting priority srcnat; policy accept;", snat),
        ("learn", "type filter hook postrouting priority srcnat + 1; policy accept;", learn),
    ]
    if hairpin:
        chains.append(("hairpin", "type filter hook postrouting priority srcnat + 2; "
                                  "policy accept;", hairpin_filter))
    if layer["mapping"] == "eim-allocated":
        # Each inside endpoint's allocation (a random bucket) is refreshed by
        # every outbound datagram before source NAT and marked on it; the
        # source NAT of every new flow of that endpoint takes its port.
        allocate = []
        for match in (udp_out, udp_hairpin) if hairpin else (udp_out,):
            allocate += ["%s update @alloc { ip saddr . udp sport : numgen random mod %d }"
                         % (match, PORT_COUNT),
                         "%s meta mark set ip saddr . udp sport map @alloc" % match]
        sets.append(("map alloc", "ipv4_addr . inet_service : mark", mapping_timeout))
        chains.append(("allocate", "type filter hook postrouting priority srcnat - 1; "
                                   "policy accept;", allocate))
    if port_mapping:
        # Filled by the daemon alone, each element with a timeout of its own.
        sets += [("set portmap_ports", "inet_proto . inet_service", None),
                 ("map portmap", "inet_proto . inet_service : ipv4_addr . inet_service", None)]
        permission = chains[2][2]
        permission.insert(0, 'iifname %s meta l4proto . th dport @portmap_ports accept' % wan)
        chains.append(("portmap", "type nat hook prerouting priority dstnat - 2; policy accept;",
                       ["iifname %s meta l4proto { udp, tcp } dnat ip addr . port to "
                        "meta l4proto . th dport map @portmap" % wan]))
    return table("lab", sets, chains)


def table(name, sets, chains):
    lines = ["table ip %s {" % name]
    for declaration, key_type, timeout in sets:
        if timeout is None:
            lines += ["  %s {" % declaration, "    type %s" % key_type,
                      "    flags timeout", "  }"]
            continue
        lines += ["  %s {" % declaration, "    type %s" % key_type,
                  "    flags dynamic, timeout", "    timeout %s" % timeout, "  }"]
    for chain, hook, rules in chains:
        lines.append("  chain %s {" % chain)
        if hook is not None:  # a regular chain, reached by jumps
            lines.append("    " + hook)
        lines += ["    " + rule for rule in rules]
        lines.append("  }")
    lines.append("}")
    return "\n".join(lines) + "\n"


def wire_ruleset(path, public_address, internet_address):
    """Outages, loss and duplication between the outermost NAT and the internet.

    The wire forwards without NAT or conntrack. An outage drops whatever
    comes in on an interface of the outage set while its element lives
    (outages.py adds one per outage, with the outage's length as its
    timeout, so the kernel ends it on time). Loss comes next, drawn per
    packet in steps of 0.1 %, so a lost packet is never copied; a copy is
    sent on to the same next hop as the packet itself, and, as a packet the
    wire sends, passes the delay queue of its direction on its own (see
    lab.py).
    """
    rules, sets = [], []
    if path["outages"] is not None:
        sets.append(("set %s" % OUTAGE_SET, "ifname", None))
        rules.append("iifname @%s meta l4proto %s drop" % (OUTAGE_SET, IMPAIRED_PROTOCOLS))
    hops = {"out": (WIRE_INNER, WIRE_OUTER, internet_address),
            "in": (WIRE_OUTER, WIRE_INNER, public_address)}
    for direction in DIRECTIONS:
        impairments = path[direction]
        source, target, next_hop = hops[direction]
        match = 'iifname "%s" oifname "%s" meta l4proto %s' % (source, target,
                                                               IMPAIRED_PROTOCOLS)
        if impairments["loss_pct"]:
            rules.append("%s numgen random mod 1000 < %d drop"
                         % (match, round(impairments["loss_pct"] * 10)))
        if impairments["duplicate_pct"]:
            rules.append('%s numgen random mod 100 < %d dup to %s device "%s"'
                         % (match, impairments["duplicate_pct"], next_hop, target))
    return table(WIRE_TABLE, sets, [("forward", "type filter hook forward priority -300; "
                                                "policy accept;", rules)])


def host_firewall_ruleset():
    """A stateful firewall on the client: UDP gets in only on its own flows."""
    return table("host", [], [("input", "type filter hook input priority filter; "
                                        "policy accept;",
                               ['iifname "lo" accept',
                                "meta l4proto udp ct state established,related accept",
                                "meta l4proto udp drop"])])
