#!/usr/bin/python3
"""Seals an ONNX model into a model pack the detector loader opens.

    seal_model_pack.py model.onnx out.pak

Layout: 12-byte nonce | AES-256-GCM ciphertext | 16-byte tag, no associated
data. The key is the one the application is configured with:
QUILLO_MODEL_PACK_KEY (64 hexadecimal digits), else "model-pack.key" in the
resources folder; when neither exists a new random key is written to that
file (mode 0600). The key is never printed.
Needs Debian's python3-cryptography.
"""
import json
import os
import sys

from cryptography.hazmat.primitives.ciphers.aead import AESGCM


def resources_root():
    home = os.environ.get("HOME", "")
    cfg = {}
    path = os.path.join(home, ".quillo-config.json")
    if os.path.exists(path):
        with open(path) as f:
            cfg = json.load(f)

    def field(k):
        v = cfg.get(k)
        return v if isinstance(v, str) and v.strip() else None

    if field("resources_dir"):
        return field("resources_dir")
    if os.environ.get("QUILLO_DATA_DIR"):
        return os.environ["QUILLO_DATA_DIR"]
    return field("data_dir") or os.path.join(home, ".quillo")


def pack_key():
    env = os.environ.get("QUILLO_MODEL_PACK_KEY")
    if env:
        key = bytes.fromhex(env)
        if len(key) != 32:
            raise SystemExit("QUILLO_MODEL_PACK_KEY is not 64 hexadecimal digits")
        return key
    path = os.path.join(resources_root(), "model-pack.key")
    if os.path.exists(path):
        with open(path, "rb") as f:
            raw = f.read()
        if len(raw) == 32:
            return raw
        key = bytes.fromhex(raw.decode().strip())
        if len(key) != 32:
            raise SystemExit("%s holds neither 32 bytes nor 64 hexadecimal digits" % path)
        return key
    os.makedirs(os.path.dirname(path), exist_ok=True)
    key = os.urandom(32)
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    with os.fdopen(fd, "wb") as f:
        f.write(key)
    print("[seal] new model pack key written to %s" % path, file=sys.stderr)
    return key


def main():
    if len(sys.argv) != 3:
        raise SystemExit(__doc__)
    with open(sys.argv[1], "rb") as f:
        plain = f.read()
    nonce = os.urandom(12)
    sealed = AESGCM(pack_key()).encrypt(nonce, plain, None)  # ciphertext | tag
    tmp = sys.argv[2] + ".part"
    with open(tmp, "wb") as f:
        f.write(nonce + sealed)
    os.replace(tmp, sys.argv[2])


if __name__ == "__main__":
    main()
