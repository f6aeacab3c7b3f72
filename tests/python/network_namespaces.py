"""Two hosts on one machine for the tests that cross a network: network namespaces joined by a
veth pair (root and iproute2 needed, skipped otherwise), with packet loss from nftables."""

import os
import shutil
import subprocess

import pytest


def netns(name, *command, check=True):
    return subprocess.run(["ip", "netns", "exec", name, *command], capture_output=True, text=True, check=check)


@pytest.fixture
def two_hosts():
    """Namespaces a and b joined by a veth pair: 10.231.0.1 and 10.231.0.2, multicast on. Each
    packet is one the link's MTU holds, as on a wire: without segmentation offload a TCP
    connection hands the veth 64 kB packets, too few for a loss rate to mean anything."""
    if os.geteuid() != 0 or shutil.which("ip") is None:
        pytest.skip("network namespaces need root and iproute2")
    names = (f"pelion_a{os.getpid()}", f"pelion_b{os.getpid()}")
    made = []
    try:
        for name in names:
            if subprocess.run(["ip", "netns", "add", name], capture_output=True).returncode != 0:
                pytest.skip("cannot create network namespaces here")
            made.append(name)
        subprocess.run(["ip", "link", "add", "va", "netns", names[0], "type", "veth", "peer", "name", "vb",
                        "netns", names[1]], check=True, capture_output=True)
        for name, device, address in ((names[0], "va", "10.231.0.1/24"), (names[1], "vb", "10.231.0.2/24")):
            netns(name, "ip", "addr", "add", address, "dev", device)
            netns(name, "ip", "link", "set", device, "gso_max_segs", "1", "up")
            netns(name, "ip", "link", "set", "lo", "up")
        yield names
    finally:
        for name in made:
            subprocess.run(["ip", "netns", "delete", name], capture_output=True)


def drop_arriving(host, device, protocol, per_thousand):
    """Drops `per_thousand` of every 1000 `protocol` packets arriving at `device` in namespace
    `host` (netem is not available everywhere; nftables is). Skips when nftables cannot."""
    if shutil.which("nft") is None:
        pytest.skip("nftables (nft) is not installed")
    rules = (f"table netdev loss {{\n  chain ingress {{\n    type filter hook ingress device {device} priority 0;\n"
             f"    ip protocol {protocol} numgen random mod 1000 < {per_thousand} counter drop\n  }}\n}}\n")
    loaded = subprocess.run(["ip", "netns", "exec", host, "nft", "-f", "-"], input=rules, capture_output=True,
                            text=True)
    if loaded.returncode != 0:
        pytest.skip(f"cannot load the nftables loss rule: {loaded.stderr.strip()}")


def packets_dropped(host):
    """Whether the loss rule of `host` dropped anything yet."""
    return "packets 0 " not in netns(host, "nft", "list", "ruleset").stdout
