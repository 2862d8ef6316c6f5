#!/usr/bin/env python3
"""The year recap and the travel statistics, computed from the boxes DuckDB
exports (one CSV row per box joined to its photo, NULL written as \\N),
written independently of the C++ code.

    share_stats_oracle.py boxes.csv floor > expected.json
    share_stats_oracle.py boxes.csv floor cards.json > expected.json
    share_stats_oracle.py boxes.csv floor --top N > expected.json

Rows are read in box order (`did`): the first box of a photo among equal
ones stays, and the first row of a country names it and gives its code.
With cards.json ({"ids": [...], "hints": [...], "renames": {old: current}},
the renames being the species_current table) the output is the share card
facts of those photos instead; with --top N the recap and the N photos best
worth sharing.
"""
import csv
import json
import math
import os
import re
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import card_points_oracle  # noqa: E402


def f32(x):
    return struct.unpack("f", struct.pack("f", x))[0]


def f32_or_none(x):
    return None if x is None else f32(x)


def opt(v):
    return None if v == "\\N" else v


def opt_float(v):
    v = opt(v)
    return None if v is None else float(v)


def decided(state):
    return state in ("validated", "overridden")


def first_candidate(text):
    try:
        doc = json.loads(text)
    except ValueError:
        return None
    if not isinstance(doc, list) or not doc or not isinstance(doc[0], dict):
        return None
    return doc[0]


def binomial(state, validated, cand):
    if decided(state) and validated is not None:
        v = validated.split("(", 1)[0].strip()
        if v:
            return v
    if cand is None:
        return None
    tax = cand.get("taxonomy")
    if not isinstance(tax, dict) or not isinstance(tax.get("species"), str):
        return None
    sp, ge = tax["species"], tax.get("genus")
    if not isinstance(ge, str) or not ge or not sp:
        return sp or None
    return ge + " " + sp


def label(state, validated, cand, name):
    if decided(state) and validated is not None:
        o, c = validated.find("("), validated.rfind(")")
        if o >= 0 and c > o + 1:
            return validated[o + 1:c].strip()
    elif not decided(state) and cand is not None:
        common = cand.get("commonName")
        if isinstance(common, str) and common:
            return common
    return name


def class_of(cand):
    if cand is None or not isinstance(cand.get("taxonomy"), dict):
        return ""
    cls = cand["taxonomy"].get("class")
    return cls if isinstance(cls, str) else ""


def genus_label(name):
    return name.endswith(" sp.") or " " not in name


def recap(rows):
    kept = {}
    for r in rows:
        focus = r["focus"] if r["focus"] is not None else 0.0
        pair = (1 if r["state"] in ("validated", "overridden") else 0, focus)
        k = kept.get(r["lr_id"])
        if k is None:
            kept[r["lr_id"]] = (pair, r)
            continue
        kp = k[0]
        holds = not (math.isnan(kp[1]) or math.isnan(pair[1])) and kp >= pair
        if not holds:
            kept[r["lr_id"]] = (pair, r)
    if not kept:
        return None
    countries, classes, spots, species, years = set(), {}, {}, {}, []
    for _, r in kept.values():
        if r["country"]:
            countries.add(r["country"])
        cand = first_candidate(r["candidates"])
        cls = class_of(cand)
        if cls:
            classes[cls] = classes.get(cls, 0) + 1
        if r["place"]:
            spots[r["place"]] = spots.get(r["place"], 0) + 1
        sci = binomial(r["state"], r["validated"], cand)
        if sci is not None:
            e = species.setdefault(sci, {"name": label(r["state"], r["validated"], cand, sci), "count": 0,
                                         "rarity": r["rarity"]})
            e["count"] += 1
            e["rarity"] = max(e["rarity"], r["rarity"])
        cap = r["captured"]
        if cap is not None and len(cap) >= 4:
            head = cap[:4]
            if head.isdigit() or (head[0] in "+-" and head[1:].isdigit()):
                years.append(int(head))
    cats = sorted(classes.items(), key=lambda kv: (-kv[1], kv[0].encode()))[:5]
    top = min(species.items(), key=lambda kv: (-kv[1]["count"], kv[0].encode()), default=None)
    rare = min(species.items(), key=lambda kv: (-kv[1]["rarity"], -kv[1]["count"], kv[0].encode()), default=None)
    spot = min(spots.items(), key=lambda kv: (-kv[1], kv[0].encode()), default=None)
    sc = lambda kv: None if kv is None else {"sci": kv[0], "name": kv[1]["name"], "count": kv[1]["count"]}
    return {
        "captures": len(kept),
        "species": sum(1 for s in species if not genus_label(s)),
        "countries": len(countries),
        "categoryCounts": [{"label": k, "count": v} for k, v in cats],
        "topCategory": cats[0][0] if cats else None,
        "topSpecies": sc(top),
        "rarestSpecies": sc(rare),
        "favouriteSpot": spot[0] if spot else None,
        "year": max(years) if years else 0,
    }


def travel(rows, floor):
    rows = [r for r in rows
            if (r["country"] is not None or r["cc"] is not None or (r["lat"] is not None and r["lon"] is not None))
            and (r["conf"] is None or r["conf"] >= floor)]
    code_of_name, name_of_code = {}, {}
    for r in rows:
        if r["country"] and r["cc"]:
            code_of_name.setdefault(r["country"].lower(), r["cc"].upper())
            name_of_code.setdefault(r["cc"].upper(), r["country"])
    aggs, labels = {}, set()
    for r in rows:
        code = r["cc"].upper() if r["cc"] else None
        name = r["country"] if r["country"] else (name_of_code.get(code) if code else None)
        if code is None and name is not None:
            code = code_of_name.get(name.lower())
        if r["place"]:
            labels.add(r["place"])
        if name is not None:
            key = "cty:" + name.lower()
        elif code is not None:
            key = "cc:" + code
        else:
            continue
        a = aggs.setdefault(key, {"name": name if name is not None else code, "cc": code or "", "photos": set(),
                                  "located": {}, "rarity": {}, "species": set()})
        a["photos"].add(r["lr_id"])
        lat, lon = r["lat"], r["lon"]
        if lat is not None and lon is not None and math.isfinite(lat) and math.isfinite(lon) \
                and abs(lon) <= 180 and abs(lat) <= 90:
            a["located"].setdefault(r["lr_id"], (lat, lon))
        sp = binomial(r["state"], r["validated"], first_candidate(r["candidates"]))
        if sp is not None:
            cur = a["rarity"].setdefault(sp, 0.0)
            if r["iucn"] is not None and r["iucn"] > cur:
                a["rarity"][sp] = r["iucn"]
            if not genus_label(sp):
                a["species"].add(sp)
    places = {}
    for key, a in aggs.items():
        if not a["located"] or not a["species"]:
            continue  # no geography index here: a place without a position is dropped
        n = len(a["located"])
        vals = [f32(v) for v in a["rarity"].values()]
        places[key] = {
            "name": a["name"], "cc": a["cc"],
            "lat": sum(p[0] for p in a["located"].values()) / n, "lon": sum(p[1] for p in a["located"].values()) / n,
            "species": len(a["species"]),
            "cr": sum(1 for v in vals if v >= f32(0.85)),
            "en": sum(1 for v in vals if f32(0.65) <= v < f32(0.85)),
            "vu": sum(1 for v in vals if f32(0.45) <= v < f32(0.65)),
            "photos": len(a["photos"]),
        }
    if not places:
        return None
    counts = sorted((p["photos"] for p in places.values()), reverse=True)
    home = max(places, key=lambda k: places[k]["photos"])

    def km(a, b):
        r = 0.017453292519943295
        la1, la2 = a["lat"] * r, b["lat"] * r
        h = math.sin((la2 - la1) / 2) ** 2 + math.cos(la1) * math.cos(la2) * math.sin((b["lon"] - a["lon"]) * r / 2) ** 2
        return 12742 * math.asin(math.sqrt(h))

    dist = {k: km(places[home], p) for k, p in places.items()}
    furthest = max(dist, key=dist.get)
    return {
        "places": places,
        "home": home, "homeUnique": len(counts) < 2 or counts[0] != counts[1],
        "furthest": furthest, "furthestKm": math.floor(dist[furthest] + 0.5),
        "countries": len(places),
        "hotspots": len(labels) if labels else len(places),
    }


def json_text(doc, *path):
    """json_extract_string: a string member as it is, any other value as its
    JSON text, NULL when the path leads nowhere."""
    for p in path:
        if isinstance(p, int):
            if not isinstance(doc, list) or len(doc) <= p:
                return None
            doc = doc[p]
        else:
            if not isinstance(doc, dict) or p not in doc:
                return None
            doc = doc[p]
    if doc is None:
        return None
    return doc if isinstance(doc, str) else json.dumps(doc, separators=(",", ":"))


def species_key(r, renames):
    """The current species name of a box, NULL when it has none."""
    key = None
    if r["state"] in ("validated", "overridden"):
        head = (r["validated"] or "").split("(", 1)[0].strip(" ")
        if head:
            form = (r["vform"] or "").strip(" ")
            key = form if form else head
    if key is None:
        text = r["geo"] if r["geo"] is not None and r["geo"] != "[]" else r["candidates_raw"]
        doc = None if text is None else json.loads(text)
        genus, epithet = json_text(doc, 0, "taxonomy", "genus"), json_text(doc, 0, "taxonomy", "species")
        if genus and epithet:
            key = genus + " " + epithet
        else:
            key = (json_text(doc, 0, "label") or "").split("(", 1)[0].strip(" ") or None
    if key is None:
        return None
    return renames.get(key, key)


def counted(r, floor):
    identified = ((r["candidates_raw"] is not None and r["candidates_raw"] not in ("", "[]", "null"))
                  or r["validated"] is not None or r["state"] in ("validated", "overridden"))
    return (r["conf"] is None or r["conf"] >= floor) and identified and r["state"] != "rejected"


def seconds_key(captured):
    # strftime('%Y%m%d%H%M%S') of "YYYY-MM-DD HH:MM:SS[.fff]"
    return re.sub(r"[^0-9]", "", captured[:19])


def card_facts(rows, floor, ids, hints, renames):
    ws = " \t\n\r\f\v"
    retained = [i for i in ids if i.strip(ws)][:120]
    if not retained:
        return {"facts": {}}
    rows = [r for r in rows if counted(r, floor)]
    for r in rows:
        r["sp"] = species_key(r, renames)
    by_photo = {}
    for r in rows:
        by_photo.setdefault(r["lr_id"], []).append(r)
    area = lambda r: r["area"] if r["area"] is not None and math.isfinite(r["area"]) else 0.0
    chosen = []
    for n, pid in enumerate(retained):
        cands = by_photo.get(pid)
        if not cands:
            continue
        hint = hints[n].strip(ws) if n < len(hints) else ""
        start = next((k for k, r in enumerate(cands) if hint and r["sp"] == hint), None)
        pool = cands if start is None else [r for r in cands[start:] if r["sp"] == hint]
        best = None
        for r in pool:
            if best is None or area(r) >= area(best):
                best = r
        chosen.append(best)
    wanted = {r["sp"] for r in chosen if r["sp"] is not None}
    tally = {}
    for r in rows:
        if r["sp"] in wanted:
            t = tally.setdefault(r["sp"], {"photos": set(), "first": None})
            t["photos"].add(r["image_id"])
            if r["captured"] is not None:
                k = seconds_key(r["captured"]) + r["lr_id"]
                if t["first"] is None or k < t["first"][0]:
                    t["first"] = (k, r["lr_id"])
    groups, total = {}, 0
    for r in rows:
        c = r["country"]
        c = c.strip(" ") if c is not None else ""
        groups.setdefault(c.lower() if c else None, set()).add(r["image_id"])
    total = sum(len(v) for v in groups.values())
    facts = {}
    for d in chosen:
        t = tally.get(d["sp"]) if d["sp"] is not None else None
        lib = len(t["photos"]) if t and t["photos"] else None
        c = (d["country"] or "").strip(" ")
        share = len(groups[c.lower()]) / total if c and c.lower() in groups and total > 0 else None
        fl = d["fl"]
        label = fl if fl is not None and fl.strip(ws) and fl.lower() != "unknown" else d["fla"]
        first = None
        if t and d["captured"] is not None and t["first"] is not None:
            first = t["first"][1] == d["lr_id"]
        points, parts, why, missing, factors = card_points_oracle.score(
            lib, share, label, d["iucn"], d["aes"], d["area"], first)
        names = card_points_oracle.NAMES
        facts[d["lr_id"]] = {"points": points, "factors": dict(zip(names, factors)),
                             "parts": dict(zip(names, parts)), "why": why, "missing": missing}
    return {"facts": facts}


def ascii_lower(s):
    return "".join(chr(ord(c) + 32) if "A" <= c <= "Z" else c for c in s)


def share_score(state, shot, focus, rarity):
    clamp = lambda v: 0.0 if math.isnan(v) else min(max(v, 0.0), 1.0)
    shot = ascii_lower(shot or "")
    framing = f32(0.14) if shot == "full" else f32(0.2) if shot == "closeup" else f32(0.06)
    review = f32(0.1) if state in ("validated", "overridden") else 0.0
    s = f32(f32(f32(0.45) * clamp(f32(f32(focus) / 100.0))) + f32(f32(0.25) * clamp(f32(rarity))))
    return f32(f32(s + framing) + review)


def top_shareable(rows, limit):
    best = {}
    for r in rows:
        score = share_score(r["state"], r["shot"], r["focus"] if r["focus"] is not None else 0.0,
                            r["iucn"] if r["iucn"] is not None else 0.0)
        k = best.get(r["lr_id"])
        if k is None or score > k[0]:
            best[r["lr_id"]] = (score, r)
    ranked = sorted(best.values(), key=lambda e: (-e[0], e[1]["lr_id"].encode()))[:limit]
    out = []
    for score, r in ranked:
        cand = first_candidate(r["candidates"])
        sci = binomial(r["state"], r["validated"], cand)
        out.append({"lrId": r["lr_id"], "sci": sci, "species": label(r["state"], r["validated"], cand, sci),
                    "country": r["country"], "capturedAt": r["captured"], "shareScore": score})
    return out


def main():
    path, floor = sys.argv[1], float(sys.argv[2])
    rows = []
    with open(path, newline="", encoding="utf-8") as f:
        for r in csv.DictReader(f):
            rows.append({
                "did": int(r["did"]), "lr_id": opt(r["lr_id"]), "country": opt(r["country"]), "cc": opt(r["cc"]),
                "place": opt(r["place"]), "state": opt(r["state"]) or "", "validated": opt(r["validated"]),
                "candidates": opt(r["candidates"]) or "[]", "focus": opt_float(r["focus"]),
                "rarity": opt_float(r["iucn"]) or 0.0, "iucn": opt_float(r["iucn"]),
                "captured": opt(r["captured"]), "lat": opt_float(r["lat"]), "lon": opt_float(r["lon"]),
                "conf": opt_float(r["conf"]),
                # Read only by the card facts; 32-bit columns come back as
                # the widened values the program reads.
                "image_id": opt(r.get("image_id", "\\N")), "vform": opt(r.get("vform", "\\N")),
                "geo": opt(r.get("geo", "\\N")), "candidates_raw": opt(r["candidates"]),
                "aes": f32_or_none(opt_float(r.get("aes", "\\N"))),
                "fl": opt(r.get("fl", "\\N")), "fla": opt(r.get("fla", "\\N")),
                "area": f32_or_none(opt_float(r.get("area", "\\N"))),
                "shot": opt(r.get("shot", "\\N")),
            })
    rows.sort(key=lambda r: r["did"])
    rows = [r for r in rows if r["lr_id"] is not None]
    if len(sys.argv) > 3 and sys.argv[3] == "--top":
        out = {"recap": recap(rows), "top": top_shareable(rows, int(sys.argv[4]))}
    elif len(sys.argv) > 3:
        with open(sys.argv[3], encoding="utf-8") as f:
            req = json.load(f)
        for r in rows:
            r["iucn"], r["conf"] = f32_or_none(r["iucn"]), f32_or_none(r["conf"])
        out = card_facts(rows, f32(floor), req["ids"], req["hints"], req.get("renames", {}))
    else:
        out = {"recap": recap(rows), "travel": travel(rows, floor)}
    json.dump(out, sys.stdout, ensure_ascii=False)


if __name__ == "__main__":
    main()
