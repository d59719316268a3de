"""What a correct diagnosis shows about a path's ports and hairpinning.

The facts that a program shows under --diagnose beyond the NAT layers: whether
the NAT kept the local port, what changed between the bindings of a mapping
that is not endpoint-independent, the pattern of the ports that the NAT gives
new flows, whether devices behind it reach each other at their public
endpoints (hairpinning), and the grade a game would give it. Here are both
halves of the truth:

- the program's own rules, on endpoints (`change_of`, `pattern_of`,
  `grade_of`), which the campaign applies to what the routers' journals show
  the NAT really did;
- what a path's kinds make of them (`ports` and `hairpin`), which holds
  where there is no journal to read and tells a chance coincidence from a
  fault where there is.

The rules are written down in lab/README.md ("The truth of a diagnosis");
keep both in step.
"""

import natpath

# The extra bindings of the pattern, each from a fresh socket, in order:
# (server, index of its STUN port).
EXTRA_BINDINGS = (("a", 0), ("b", 0), ("a", 1), ("a", 0), ("b", 0))
# How many deltas must agree, or be there at all, before a pattern is named.
PATTERN_DELTAS = 4
# How many answered entries show ports preserved.
PRESERVED_ENTRIES = 4

# The port that each mapping kind gives a new flow: the one it came with, one
# of a counter, or one that looks random (drawn, hashed, or allocated per
# inside endpoint, which a fresh socket is).
PORT_SOURCES = {"eim-preserving": "kept", "pooled": "kept", "eim-allocated": "random",
                "adm": "random", "apdm-random": "random", "apdm-sequential": "sequential"}


# ------------------------------------------------------- the program's rules

def change_of(e1, e2, e3):
    """What changed between the bindings (endpoints as (address, port)) of a
    mapping that is not endpoint-independent; "none" when all three agree."""
    if e1 == e2 == e3:
        return "none"
    others = (e2, e3)
    address = any(other[0] != e1[0] for other in others)
    port = any(other[1] != e1[1] for other in others)
    if address and not port:
        return "address"
    return "address_and_port" if address else "port"


def entries_of(e1, e2, e3, extras):
    """The sequence of new mappings in the order the NAT made them: E1, E2
    when it differs from E1, E3 when it differs from both, then the extra
    bindings' (local port, mapped endpoint or None). E1's local port is the
    detection socket's, given as e1's third member."""
    local, first = e1[2], tuple(e1[:2])
    entries = [(local, first)]
    if tuple(e2) != first:
        entries.append((local, tuple(e2)))
    if tuple(e3) not in (first, tuple(e2)):
        entries.append((local, tuple(e3)))
    return entries + [(port, tuple(mapped) if mapped else None) for port, mapped in extras]


def pattern_of(entries):
    """(pattern, step) of the entries [(local port, mapped endpoint or None)]:
    "preserved", "sequential" with its step, "random" or "no_pattern"."""
    answered = [(local, mapped) for local, mapped in entries if mapped is not None]
    if len(answered) >= PRESERVED_ENTRIES and all(local == mapped[1]
                                                  for local, mapped in answered):
        return "preserved", None
    # An unanswered entry breaks the chain: no delta across it.
    deltas = [later[1][1] - earlier[1][1] for earlier, later in zip(entries, entries[1:])
              if earlier[1] is not None and later[1] is not None]
    counts = {delta: deltas.count(delta) for delta in deltas}
    for delta, times in sorted(counts.items(), key=lambda item: -item[1]):
        if delta != 0 and times >= PATTERN_DELTAS:
            return "sequential", delta
    if len(deltas) >= PATTERN_DELTAS and max(counts.values()) < 3:
        return "random", None
    return "no_pattern", None


def grade_of(level, no_nat, filtering, mapping_outcome):
    """The grade a game gives the path: open, moderate or strict."""
    if no_nat and filtering == "EIF" or level == 1 or mapping_outcome == "reachable":
        return "open"
    return "strict" if level == 4 else "moderate"


# ------------------------------------------------------------ by the kinds

def ports(path):
    """What the path's kinds give the ports of a diagnosis: {"local_port_kept",
    "change", "pattern", "step"}.

    The port that a flow leaves with is the outermost layer's that does not
    keep the port it came with (PORT_SOURCES), or the local one when every
    layer keeps it. Only the outermost layer may be pooled, so an address
    changes between the bindings exactly when it is; a port changes when a
    layer hashes, counts or draws one for each remote endpoint (adm, apdm).
    The pattern is read only where the mapping is not endpoint-independent.
    """
    mapping = natpath.truth(path)["mapping"] if not path["no_nat"] else "EIM"
    source, step = "kept", None
    for layer in path["layers"]:
        if PORT_SOURCES[layer["mapping"]] != "kept":
            source = PORT_SOURCES[layer["mapping"]]
            step = layer["port_step"] if source == "sequential" else None
    facts = {"local_port_kept": source == "kept", "change": "none",
             "pattern": "not_measured", "step": None}
    if mapping == "EIM":
        return facts
    address = path["layers"][-1]["mapping"] == "pooled"
    port = any(natpath.MAPPING_BEHAVIOUR[layer["mapping"]] != "EIM"
               and layer["mapping"] != "pooled" for layer in path["layers"])
    facts["change"] = "address_and_port" if address and port else (
        "address" if address else "port")
    facts["pattern"] = {"kept": "preserved", "random": "random",
                        "sequential": "sequential"}[source]
    facts["step"] = step
    return facts


def hairpin(path, same=None):
    """Whether one socket's marker reaches the other at its public endpoint
    ("reachable", "unreachable"; "not_tried" without NAT).

    Both sockets have bound to A:20000 (Q1 and Q2 are their public
    endpoints) and each sends markers to the other's. The markers go to the
    outermost layer's public addresses, so only its hairpin turns them
    back. A marker from the first socket then comes with the public endpoint
    X that the path gives the first socket's flow to Q2: Q1 itself when every
    layer maps endpoint-independently, else another one (another port, and
    behind a pool another address, as the pool picks the address by the
    destination). At each layer the second socket's mapping has a permission
    for A:20000, and for Q1 only where its own flow to Q1 left through that
    mapping, which every layer up to this one being EIM makes so. So a layer
    lets X in when it filters nothing (EIF), when it filters by address and
    it has the permission for Q1 and X has Q1's address (ADF), or when X is
    Q1 and it has that permission (APDF); the host firewall, as APDF, when X
    is Q1. The same holds the other way round, and one arrival is enough.

    same, from the routers' journals, holds what the path really did where
    a chance coincidence can change it: {"first": X == Q1 for the first
    socket, "second": the same for the second, "first_address",
    "second_address": the addresses alone}.
    """
    if path["no_nat"]:
        return "not_tried"
    layers = path["layers"]
    if not layers[-1]["hairpin"]:
        return "unreachable"
    all_eim = all(natpath.MAPPING_BEHAVIOUR[layer["mapping"]] == "EIM" for layer in layers)
    kinds = {"first": all_eim, "second": all_eim,
             "first_address": all_eim or layers[-1]["mapping"] != "pooled",
             "second_address": all_eim or layers[-1]["mapping"] != "pooled"}
    same = dict(kinds, **(same or {}))

    def arrives(sender, receiver):
        for index, layer in enumerate(layers):
            inner_eim = all(natpath.MAPPING_BEHAVIOUR[inner["mapping"]] == "EIM"
                            for inner in layers[:index + 1])
            # At the outermost layer the journal tells whether the receiver's
            # own flow to the sender left through its mapping.
            permitted = same[receiver] if index == len(layers) - 1 else inner_eim
            if not {"eif": True,
                    "adf": permitted and same[sender + "_address"],
                    "apdf": permitted and same[sender]}[layer["filtering"]]:
                return False
        return same[sender] or not path["host_firewall"]

    return "reachable" if arrives("first", "second") or arrives("second", "first") \
        else "unreachable"
