#!/usr/bin/env python3
"""Writes a large Clash-format subscription for the profile benchmark.

Mixed proxy types (ss, vmess with ws-opts, trojan, vless with reality-opts,
hysteria2), quoted passwords that would read as numbers, emoji and Chinese
names; groups that each list every proxy; a long rule list. One file in
block style, or one with flow-style proxies and group lists.

Usage: profile_gen.py {block|flow} OUTPUT [proxies] [groups] [rules]
"""
import random
import sys

REGIONS = ["香港", "日本", "新加坡", "美国", "台湾", "英国"]
FLAGS = ["🇭🇰", "🇯🇵", "🇸🇬", "🇺🇸", "🇹🇼", "🇬🇧"]
TYPES = ["ss", "vmess", "trojan", "vless", "hysteria2"]
GROUP_TYPES = ["select", "url-test", "fallback", "load-balance"]
RULE_KINDS = ["DOMAIN-SUFFIX", "DOMAIN", "DOMAIN-KEYWORD", "IP-CIDR", "GEOIP"]


def proxy_fields(i, rnd):
    r = i % len(REGIONS)
    name = "%s %s %05d" % (FLAGS[r], REGIONS[r], i)
    kind = TYPES[i % len(TYPES)]
    f = [("name", '"%s"' % name), ("type", kind),
         ("server", "node%d.example-%d.com" % (i, i % 37)),
         ("port", str(rnd.randint(1000, 65000))), ("udp", "true")]
    if kind == "ss":
        f += [("cipher", "aes-256-gcm"), ("password", '"%08d"' % rnd.randint(0, 10**8 - 1))]
    elif kind == "vmess":
        f += [("uuid", "%08x-1111-2222-3333-%012x" % (i, i)), ("alterId", "0"), ("cipher", "auto"),
              ("network", "ws"),
              ("ws-opts", [("path", "/v%d" % i), ("headers", [("Host", "cdn%d.example.com" % i)])])]
    elif kind == "trojan":
        f += [("password", '"%d"' % rnd.randint(10**5, 10**9)), ("sni", "t%d.example.com" % i),
              ("skip-cert-verify", "false")]
    elif kind == "vless":
        f += [("uuid", "%08x-aaaa-bbbb-cccc-%012x" % (i, i)), ("network", "tcp"), ("tls", "true"),
              ("flow", "xtls-rprx-vision"), ("servername", "www.example.com"),
              ("client-fingerprint", "chrome"),
              ("reality-opts", [("public-key", "pk%040d" % i), ("short-id", '"%08d"' % i)])]
    else:
        f += [("password", "'pw-%d'" % i), ("sni", "h%d.example.com" % i), ("alpn", ["h3"])]
    return name, f


def flow(value):
    if isinstance(value, list) and value and isinstance(value[0], tuple):
        return "{" + ", ".join("%s: %s" % (k, flow(v)) for k, v in value) + "}"
    if isinstance(value, list):
        return "[" + ", ".join(value) + "]"
    return value


def block(fields, first, indent, out):
    for j, (k, v) in enumerate(fields):
        lead = first if j == 0 else indent
        if isinstance(v, list) and v and isinstance(v[0], tuple):
            out.append("%s%s:\n" % (lead, k))
            block(v, indent + "  ", indent + "  ", out)
        elif isinstance(v, list):
            out.append("%s%s:\n" % (lead, k))
            out.extend("%s  - %s\n" % (indent, x) for x in v)
        else:
            out.append("%s%s: %s\n" % (lead, k, v))


def generate(style, proxies=10000, groups=20, rules=5000, seed=1):
    rnd = random.Random(seed)
    out = ["mixed-port: 7890\nallow-lan: true\nmode: rule\nlog-level: info\n"
           "external-controller: 0.0.0.0:9090\nsecret: \"0123\"\n"
           "dns:\n  enable: true\n  enhanced-mode: fake-ip\n  nameserver:\n"
           "    - 223.5.5.5\n    - https://doh.pub/dns-query\n"
           "proxies:\n"]
    names = []
    for i in range(proxies):
        name, fields = proxy_fields(i, rnd)
        names.append('"%s"' % name)
        if style == "flow":
            out.append("  - " + flow(fields) + "\n")
        else:
            block(fields, "  - ", "    ", out)
    out.append("proxy-groups:\n")
    for g in range(groups):
        kind = GROUP_TYPES[g % len(GROUP_TYPES)]
        fields = [("name", '"%s"' % ("🚀 节点选择" if g == 0 else "分组 %02d" % g)), ("type", kind)]
        if kind != "select":
            fields += [("url", "http://www.gstatic.com/generate_204"), ("interval", "300")]
        fields.append(("proxies", names))
        if style == "flow":
            out.append("  - " + flow(fields) + "\n")
        else:
            block(fields, "  - ", "    ", out)
    out.append("rules:\n")
    for i in range(rules - 1):
        kind = RULE_KINDS[i % len(RULE_KINDS)]
        if kind == "IP-CIDR":
            rule = "IP-CIDR,10.%d.%d.0/24,🚀 节点选择,no-resolve" % (i // 256 % 256, i % 256)
        elif kind == "GEOIP":
            rule = "GEOIP,CN,DIRECT"
        else:
            rule = "%s,site%d.example.org,🚀 节点选择" % (kind, i)
        out.append("  - %s\n" % rule)
    out.append("  - MATCH,🚀 节点选择\n")
    return "".join(out)


if __name__ == "__main__":
    if len(sys.argv) < 3 or sys.argv[1] not in ("block", "flow"):
        sys.exit(__doc__)
    counts = [int(x) for x in sys.argv[3:6]]
    with open(sys.argv[2], "w", encoding="utf-8") as f:
        f.write(generate(sys.argv[1], *counts))
