"""The publisher's signature on a package, made on the test side with Python's `cryptography` (the
system's OpenSSL), apart from the launcher's CNG code: the key text of config/config.json, the
signed message (the package as it would be with an empty comment), and the archive comment in
either form: "kavrel-sig-v1:ecdsa-p256-sha256:" + base64(r || s) over the message, or signed
pieces, "kavrel-sig-v2:ecdsa-p256-sha256-pieces:" + base64(R) + ":" + base64(r || s) over the
record R of the message's pieces' SHA-256 values."""
import base64
import hashlib
import struct

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.utils import decode_dss_signature, encode_dss_signature

KEY_TAG = "kavrel-key-v1:ecdsa-p256:"
SIGNATURE_TAG = b"kavrel-sig-v1:ecdsa-p256-sha256:"
PIECES_TAG = b"kavrel-sig-v2:ecdsa-p256-sha256-pieces:"
RECORD_TAG = b"kavrel-pieces-v2"
END_RECORD = b"PK\x05\x06"
MIB = 1 << 20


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
    """`data` with its comment replaced by the signature over the whole package."""
    return with_comment(data, signature_comment(data, private_key))


def raw_signature(private_key, data):
    r, s = decode_dss_signature(private_key.sign(data, ec.ECDSA(hashes.SHA256())))
    return r.to_bytes(32, "big") + s.to_bytes(32, "big")


def piece_size(length):
    """The signer's P: the least whole MiB that cuts `length` bytes into at most 1024 pieces."""
    per_piece = -(-length // 1024)
    return max(MIB, -(-per_piece // MIB) * MIB)


def piece_record(data, size=None, length=None):
    """R of the message of `data` in pieces of `size` bytes (the signer's by default); `length`
    makes it claim another L."""
    message = with_comment(data, b"")
    size = size or piece_size(len(message))
    digests = [hashlib.sha256(message[at:at + size]).digest() for at in range(0, len(message), size)]
    return RECORD_TAG + struct.pack(">QI", len(message) if length is None else length, size) + b"".join(digests)


def pieces_comment(record, private_key):
    return PIECES_TAG + base64.b64encode(record) + b":" + base64.b64encode(raw_signature(private_key, record))


def sign_pieces(data, private_key, size=None):
    """`data` with its comment replaced by signed pieces."""
    return with_comment(data, pieces_comment(piece_record(data, size), private_key))


def _matches(public, raw, data):
    signature = encode_dss_signature(int.from_bytes(raw[:32], "big"), int.from_bytes(raw[32:], "big"))
    try:
        public.verify(signature, data, ec.ECDSA(hashes.SHA256()))
        return True
    except InvalidSignature:
        return False


def verify(data, key):
    """Whether `data` carries a valid signature of `key` (a private key or its public half), in
    either form."""
    public = key.public_key() if hasattr(key, "public_key") else key
    at = end_record(data)
    comment = data[at + 22:]
    message = data[:at + 20] + b"\0\0"
    if comment.startswith(PIECES_TAG):
        record, raw = (base64.b64decode(part, validate=True) for part in comment[len(PIECES_TAG):].split(b":"))
        length, size = struct.unpack(">QI", record[16:28])
        return (len(raw) == 64 and _matches(public, raw, record) and length == len(message)
                and record == piece_record(data, size))
    if not comment.startswith(SIGNATURE_TAG):
        return False
    raw = base64.b64decode(comment[len(SIGNATURE_TAG):], validate=True)
    return len(raw) == 64 and _matches(public, raw, message)


def comment_tag(data):
    """The form the comment of `data` begins with: its first 13 bytes ("kavrel-sig-v2")."""
    return data[end_record(data) + 22:][:13]


def signed_by_sign_package(package, folder):
    """`package` signed in pieces by the publisher's Linux tool, tools/sign-package, with a new key of
    its own in `folder`, and that key's text."""
    import os
    import subprocess
    tool = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "sign-package")
    key_file, target = os.path.join(folder, "sign-package.pem"), os.path.join(folder, "by-sign-package.zip")
    key_text = subprocess.run([tool, "keygen", "--out", key_file], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                              check=True).stdout.decode().strip()
    with open(target, "wb") as f:
        f.write(package)
    subprocess.run([tool, "sign", "--key", key_file, target], stderr=subprocess.DEVNULL, check=True)
    with open(target, "rb") as f:
        return f.read(), key_text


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
