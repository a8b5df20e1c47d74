"""The publisher's signature on a package, made on the test side with Python's `cryptography` (the
system's OpenSSL), apart from the launcher's CNG code: the key text of config/config.json, the
archive comment "kavrel-sig-v1:ecdsa-p256-sha256:" + base64(r || s), and the signed message, the
package as it would be with an empty comment."""
import base64
import struct

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.utils import decode_dss_signature, encode_dss_signature

KEY_TAG = "kavrel-key-v1:ecdsa-p256:"
SIGNATURE_TAG = b"kavrel-sig-v1:ecdsa-p256-sha256:"
END_RECORD = b"PK\x05\x06"


def new_key():
    return ec.generate_private_key(ec.SECP256R1())


def key_text(private_key):
    der = private_key.public_key().public_bytes(serialization.Encoding.DER,
                                                serialization.PublicFormat.SubjectPublicKeyInfo)
    return KEY_TAG + base64.b64encode(der).decode()


def end_record(data):
    """Offset of the end record whose comment reaches the end of `data`, searched from the end."""
    at = len(data) - 22
    while at >= max(0, len(data) - 22 - 65535):
        if data[at:at + 4] == END_RECORD and at + 22 + struct.unpack_from("<H", data, at + 20)[0] == len(data):
            return at
        at -= 1
    raise ValueError("no end record agrees with the length")


def with_comment(data, comment):
    at = end_record(data)
    return data[:at + 20] + struct.pack("<H", len(comment)) + comment


def signature_comment(data, private_key):
    message = with_comment(data, b"")
    r, s = decode_dss_signature(private_key.sign(message, ec.ECDSA(hashes.SHA256())))
    return SIGNATURE_TAG + base64.b64encode(r.to_bytes(32, "big") + s.to_bytes(32, "big"))


def sign(data, private_key):
    """`data` with its comment replaced by the signature."""
    return with_comment(data, signature_comment(data, private_key))


def verify(data, key):
    """Whether `data` carries a valid signature of `key` (a private key or its public half)."""
    public = key.public_key() if hasattr(key, "public_key") else key
    at = end_record(data)
    comment = data[at + 22:]
    if not comment.startswith(SIGNATURE_TAG):
        return False
    raw = base64.b64decode(comment[len(SIGNATURE_TAG):], validate=True)
    if len(raw) != 64:
        return False
    signature = encode_dss_signature(int.from_bytes(raw[:32], "big"), int.from_bytes(raw[32:], "big"))
    try:
        public.verify(signature, data[:at + 20] + b"\0\0", ec.ECDSA(hashes.SHA256()))
        return True
    except InvalidSignature:
        return False


def sign_file(source, target, private_key):
    """Writes `source` signed to `target`, streaming: for packages too large to hold in memory."""
    import hashlib
    import os
    from cryptography.hazmat.primitives.asymmetric.utils import Prehashed
    size = os.path.getsize(source)
    with open(source, "rb") as f:
        tail_start = max(0, size - 22 - 65535)
        f.seek(tail_start)
        message_end = tail_start + end_record(f.read()) + 20
        f.seek(0)
        digest = hashlib.sha256()
        with open(target, "wb") as out:
            left = message_end
            while left:
                block = f.read(min(left, 1 << 20))
                digest.update(block)
                out.write(block)
                left -= len(block)
            digest.update(b"\0\0")
            r, s = decode_dss_signature(private_key.sign(digest.digest(), ec.ECDSA(Prehashed(hashes.SHA256()))))
            comment = SIGNATURE_TAG + base64.b64encode(r.to_bytes(32, "big") + s.to_bytes(32, "big"))
            out.write(struct.pack("<H", len(comment)) + comment)
