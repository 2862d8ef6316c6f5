#!/usr/bin/env python3
"""The year recap and the travel statistics, computed from the boxes DuckDB
exports (one CSV row per box joined to its photo, NULL written as \\N),
written independently of the C++ code.

    share_stats_oracle.py boxes.csv floor > expected.json

Rows are read in box order (`did`): the first box of a photo among equal
ones stays, and the first row of a country names it and gives its code.
"""
import csv
import json
import math
import struct
import sys


def f32(x):
    return struct.unpack("f", struct.pack("f", x))[0]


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
            })
    rows.sort(key=lambda r: r["did"])
    rows = [r for r in rows if r["lr_id"] is not None]
    json.dump({"recap": recap(rows), "travel": travel(rows, floor)}, sys.stdout, ensure_ascii=False)


if __name__ == "__main__":
    main()
