#!/usr/bin/env python3
"""Photo documents computed from the database's own rows, beside the ones
the program served.

usage: v1_document_oracle.py EXPORT_DIR SERVED_JSON

EXPORT_DIR holds the tables DuckDB wrote with COPY ... (FORMAT JSON), one
object per line: images, catalogs, detections, image_render_sigs,
external_refs and settings. SERVED_JSON is an object {"appVersion": text,
"installId": text, "documents": {lr_id: raw reply text}}.

Prints one line per difference and "ok N" when every document agrees. The
members that need the taxonomy ("taxa") and the loaded models'
identities are checked for their shape only.
"""
import json
import struct
import sys
from pathlib import Path


def rows(folder, table):
    path = Path(folder) / f"{table}.json"
    out = []
    for line in path.read_text(encoding="utf-8").splitlines():
        if line.strip():
            out.append(json.loads(line))
    return out


def f32(v):
    """A REAL column as the program reads it: the nearest single-precision
    value, widened to a double without rounding. The export writes each one
    as DuckDB's shortest text of the single-precision value ("45.1")."""
    if v is None:
        return None
    return struct.unpack("<f", struct.pack("<f", float(v)))[0]


def stamp(v):
    """A TIMESTAMP as '%Y-%m-%dT%H:%M:%S': no fraction, no zone."""
    if v is None:
        return None
    text = str(v)
    return text[:10] + "T" + text[11:19]


def setting(settings, key, default):
    for r in settings:
        if r.get("key") == key:
            return r.get("value")
    return default


def visible(d, min_conf):
    state = d.get("state")
    if state in ("validated", "overridden", "rejected") or d.get("manual") is True:
        return True
    conf = d.get("rtdetr_confidence")
    if conf is not None and f32(conf) < f32(min_conf):
        return False
    cand = d.get("candidates")
    has_species = (cand is not None and cand not in ("", "[]", "null")) \
        or d.get("validated_species") is not None or state in ("validated", "overridden")
    if has_species and (state or "") != "rejected":
        return True
    return d.get("insect_gated") is True


def candidate(e):
    if not isinstance(e, dict):
        return {"commonName": None, "confidence": None, "label": None}
    return {k: e.get(k) for k in ("commonName", "confidence", "label")}


def candidates_of(text):
    try:
        parsed = json.loads(text)
    except ValueError:
        return []
    return [candidate(e) for e in parsed] if isinstance(parsed, list) else []


def detection(d):
    geo = d.get("candidates_geo")
    geo_ranked = geo is not None and geo != "[]"
    text = geo if geo_ranked else (d.get("candidates") if d.get("candidates") is not None else "[]")
    state = d.get("state") or "to_review"
    vs = d.get("validated_species")
    label = d.get("focus_label")
    aest = f32(d.get("aesthetics_score"))
    box = {k: f32(d.get("bbox_" + k)) or 0.0 for k in ("x", "y", "w", "h")}
    return {
        "detectionId": f"det:{d['id']}",
        "status": "validated" if state in ("validated", "overridden") and vs else "bestMatch",
        "state": "toReview" if state == "to_review" else state,
        "manual": d.get("manual") is True,
        "area": box,
        "detectionConfidence": f32(d.get("rtdetr_confidence")),
        "focusScore": f32(d.get("focus_score")),
        "focusLabel": None if label in (None, "", "unknown") else label,
        "aesthetics": aest if aest is not None and aest > 0 else None,
        "candidates": candidates_of(text),
    }


def expected(img, kinds, dets, sigs, refs, app_version, install_id, min_conf):
    mine = sorted((d for d in dets if d["image_id"] == img["id"]), key=lambda d: d["id"])
    listed = [d for d in mine if visible(d, min_conf)]
    created_all = [d["created_at"] for d in mine if d.get("created_at") is not None]
    analyzed = img.get("analyzed_at") or (max(created_all) if created_all else None)
    listed_created = [stamp(d["created_at"]) for d in listed if d.get("created_at") is not None]
    states = [d.get("state") or "to_review" for d in listed]
    geometry = None
    if img.get("frame_geometry") is not None:
        try:
            geometry = json.loads(img["frame_geometry"])
        except ValueError:
            geometry = None
    acc = img.get("location_accuracy_m")
    return {
        "photoId": img["lr_id"],
        "installId": install_id,
        "catalog": img.get("catalog"),
        "catalogKind": kinds.get(img.get("catalog")) or "lightroom",
        "rev": img.get("rev") or 0,
        "path": img.get("lr_path"),
        "capturedAt": stamp(img.get("captured_at")),
        "analyzedAt": stamp(analyzed),
        "location": {
            "lat": f32(img.get("lat")), "lon": f32(img.get("lon")),
            "manual": img.get("location_manual") is True,
            "accuracyM": acc, "countryOnly": acc == 500000,
            "country": img.get("country"), "countryCode": img.get("country_code"),
            "place": img.get("location"),
        },
        "frame": {
            "basis": img.get("frame_basis") or "lr_plugin", "edited": img.get("frame_edited"),
            "width": img.get("frame_w"), "height": img.get("frame_h"), "geometry": geometry,
        },
        "renderSigs": {r["kind"]: r["sig"] for r in sigs if r["lr_id"] == img["lr_id"]},
        "externalRefs": [{"app": r["app"], "ref": r["ref"]} for r in refs if r["lr_id"] == img["lr_id"]],
        "analysis": {
            "schemaVersion": "1.0", "appVersion": app_version,
            "analysisDate": max(listed_created) if listed_created else None,
            "detectionCount": sum(s != "rejected" for s in states),
            "toConfirmCount": sum(s == "to_review" for s in states),
            "confirmedCount": sum(s in ("validated", "overridden") for s in states),
        },
        "detections": [detection(d) for d in listed],
    }


def key_order_faults(raw, where):
    """Every object, nested ones included, in ascending byte order of keys."""
    faults = []

    def hook(pairs):
        keys = [k for k, _ in pairs]
        if keys != sorted(keys, key=lambda k: k.encode("utf-8")) or len(set(keys)) != len(keys):
            faults.append(f"{where}: keys out of order or repeated: {keys}")
        return dict(pairs)

    json.loads(raw, object_pairs_hook=hook)
    return faults


def main():
    folder, served_path = sys.argv[1], sys.argv[2]
    served = json.loads(Path(served_path).read_text(encoding="utf-8"))
    images = rows(folder, "images")
    kinds = {c["name"]: c.get("kind") for c in rows(folder, "catalogs")}
    dets = rows(folder, "detections")
    sigs = rows(folder, "image_render_sigs")
    refs = rows(folder, "external_refs")
    min_conf = float(setting(rows(folder, "settings"), "rtdetr_min_confidence", "0.5"))
    faults = []
    docs = served["documents"]
    if sorted(docs) != sorted(i["lr_id"] for i in images):
        faults.append(f"served {sorted(docs)} but the database holds {sorted(i['lr_id'] for i in images)}")
    checked = 0
    for img in images:
        raw = docs.get(img["lr_id"])
        if raw is None:
            continue
        faults += key_order_faults(raw, img["lr_id"])
        got = json.loads(raw)
        want = expected(img, kinds, dets, sigs, refs, served["appVersion"], served["installId"], min_conf)
        analysis = got.get("analysis", {})
        for model in ("detectorModel", "speciesModel"):
            if not (analysis.get(model) is None or isinstance(analysis.get(model), str)):
                faults.append(f"{img['lr_id']}: {model} is {analysis.get(model)!r}")
            analysis.pop(model, None)
        for d, w in zip(got.get("detections", []), want["detections"]):
            taxa = d.pop("taxa", None)
            if not isinstance(taxa, list):
                faults.append(f"{img['lr_id']} {w['detectionId']}: taxa {taxa!r}")
            elif w["status"] == "validated" and (len(taxa) != 1 or taxa[0].get("confidence") is not None):
                faults.append(f"{img['lr_id']} {w['detectionId']}: a validated box's taxa {taxa!r}")
        if got != want:
            for key in sorted(set(got) | set(want)):
                if got.get(key) != want.get(key):
                    faults.append(f"{img['lr_id']}.{key}: served {json.dumps(got.get(key))} "
                                  f"expected {json.dumps(want.get(key))}")
        checked += 1
    for f in faults:
        print(f)
    if not faults:
        print(f"ok {checked}")


if __name__ == "__main__":
    main()
