"""Signed game packages: the publisher's key, the signature in the ZIP comment, and the check.

The same formats as the launcher's check and kavrel-check.exe's keygen and sign (the publisher's
guide, section 11, defines them for every other implementation):

- Public key text (GameInfo.package_key): "kavrel-key-v1:ecdsa-p256:" and the standard base64 (with
  padding) of the P-256 key's DER SubjectPublicKeyInfo, 91 bytes: the body of `openssl pkey -pubout`.
- Signed message: the package from offset 0 up to, not including, the end record's 2-byte comment
  length, followed by two zero bytes: the package as it would be with an empty comment. Its length
  L is the end record's offset + 22. Signing again replaces the comment.
- The end record is the last "PK\\x05\\x06" within the file's last 22 + 65535 bytes whose offset E
  has E + 22 + comment length == file size. None → the package is refused.
- The signature is the whole archive comment, ASCII, nothing before or after; base64 is the
  standard alphabet with padding in its one canonical spelling. Two forms:
  - Signed pieces (what `sign` writes unless told otherwise), checkable piece by piece as the
    package arrives: "kavrel-sig-v2:ecdsa-p256-sha256-pieces:" + base64(R) + ":" + base64(r||s).
    The message is cut into N = ceil(L / P) pieces of P bytes, the last one shorter; the record R
    is "kavrel-pieces-v2", L (unsigned 64-bit big-endian), P (unsigned 32-bit big-endian) and the
    SHA-256 of each piece in order, 28 + 32 * N bytes. ECDSA P-256 with SHA-256 over R. P is a
    whole MiB, at least 1 MiB; the signer takes the least that makes at most 1024 pieces.
  - The whole package: "kavrel-sig-v1:ecdsa-p256-sha256:" + base64(r||s), ECDSA P-256 with
    SHA-256 over the message, checkable only once its last byte is read.
  r||s is the signature's two numbers, 32 bytes each, big-endian.
- Private key file: PEM "-----BEGIN EC PRIVATE KEY-----" (SEC1, prime256v1, with the public key).

Packages may be many gigabytes: they are read in chunks, never whole. Signing writes the signed
package to a temporary file beside the original and renames it over, so the package stays whole
on any failure.

Imported by tools/sign-package (the command line) and its tests; main() is the command line.
"""
import argparse
import base64
import binascii
import collections
import hashlib
import os
import struct
import sys
import tempfile

from cryptography.exceptions import InvalidSignature, UnsupportedAlgorithm
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, utils

KEY_PREFIX = "kavrel-key-v1:ecdsa-p256:"
WHOLE_PREFIX = "kavrel-sig-v1:ecdsa-p256-sha256:"
PIECES_PREFIX = "kavrel-sig-v2:ecdsa-p256-sha256-pieces:"
# The DER SubjectPublicKeyInfo of every P-256 key up to its uncompressed point 0x04 || X || Y.
SPKI_PREFIX = bytes.fromhex("3059301306072a8648ce3d020106082a8648ce3d030107034200")
SPKI_LENGTH = len(SPKI_PREFIX) + 65
SIGNATURE_LENGTH = 64

# The piece record: its tag, L and P, then one SHA-256 per piece.
RECORD_HEADER = struct.Struct(">16sQI")
RECORD_TAG = b"kavrel-pieces-v2"
DIGEST_LENGTH = 32
MIB = 1 << 20
MAX_PIECES = 1024  # the signer's choice of P; a verifier takes any P the comment can hold

# The forms `sign --form` writes.
FORM_PIECES = "v2"
FORM_WHOLE = "v1"

EOCD_MAGIC = b"PK\x05\x06"
EOCD_SIZE = 22
MAX_COMMENT = 0xFFFF
MAX_KEY_FILE = 64 * 1024
CHUNK = 1 << 20

# Exit statuses of the command line.
EXIT_OK = 0
EXIT_BAD_SIGNATURE = 1  # verify: not signed, malformed signature, other key or changed bytes
EXIT_USAGE = 2          # wrong command line, or a key (text or file) that cannot be used
EXIT_PACKAGE = 3        # the package cannot be read or written, or is not a ZIP archive (sign)


class SigningError(Exception):
    """A failure with a message for the publisher and the command line's exit status."""

    def __init__(self, message, status):
        super().__init__(message)
        self.status = status


def key_error(message):
    return SigningError(message, EXIT_USAGE)


def package_error(message):
    return SigningError(message, EXIT_PACKAGE)


def signature_error(message):
    return SigningError(message, EXIT_BAD_SIGNATURE)


def strict_base64(text):
    """The bytes of standard base64 with padding, in its one canonical spelling, or None."""
    try:
        raw = base64.b64decode(text, validate=True)
    except (binascii.Error, ValueError):
        return None
    if base64.b64encode(raw).decode("ascii") != text:
        return None  # stray bits in the last character, or missing padding
    return raw


# --- keys ---------------------------------------------------------------------------------------

def public_key_text(public_key):
    der = public_key.public_bytes(serialization.Encoding.DER,
                                  serialization.PublicFormat.SubjectPublicKeyInfo)
    return KEY_PREFIX + base64.b64encode(der).decode("ascii")


def parse_public_key_text(text):
    """The P-256 public key of a key text; SigningError (EXIT_USAGE) if it is not one."""
    if not text.startswith(KEY_PREFIX):
        if text.startswith("kavrel-key-"):
            shown = text.split(":", 2)
            raise key_error('unsupported key text "%s:%s:...": this tool knows "%s" only'
                            % (shown[0], shown[1] if len(shown) > 1 else "", KEY_PREFIX))
        raise key_error('the key text must begin with "%s"' % KEY_PREFIX)
    der = strict_base64(text[len(KEY_PREFIX):])
    if der is None:
        raise key_error("the key text is not valid base64 after \"%s\"" % KEY_PREFIX)
    if len(der) != SPKI_LENGTH:
        raise key_error("the key text does not hold a P-256 public key (%d bytes, expected %d)"
                        % (len(der), SPKI_LENGTH))
    if not der.startswith(SPKI_PREFIX) or der[len(SPKI_PREFIX)] != 4:
        raise key_error("the key text does not hold an uncompressed P-256 public key")
    try:
        return ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), der[len(SPKI_PREFIX):])
    except ValueError:
        raise key_error("the key text's point is not on the P-256 curve") from None


def generate_key(path):
    """Writes a new private key to path (mode 0600, never over an existing file); the key text."""
    key = ec.generate_private_key(ec.SECP256R1())
    pem = key.private_bytes(serialization.Encoding.PEM,
                            serialization.PrivateFormat.TraditionalOpenSSL,
                            serialization.NoEncryption())
    try:
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    except FileExistsError:
        raise key_error("%s already exists: a key is never overwritten; choose another name" % path) \
            from None
    except OSError as e:
        raise key_error("cannot create %s: %s" % (path, e.strerror)) from None
    try:
        os.fchmod(fd, 0o600)  # whatever the umask
        with os.fdopen(fd, "wb") as f:
            f.write(pem)
            f.flush()
            os.fsync(f.fileno())
    except OSError as e:
        try:
            os.unlink(path)
        except OSError:
            pass
        raise key_error("cannot write %s: %s" % (path, e.strerror)) from None
    return public_key_text(key.public_key())


def load_private_key(path):
    """The P-256 private key of a PEM file; SigningError (EXIT_USAGE) otherwise."""
    try:
        with open(path, "rb") as f:
            pem = f.read(MAX_KEY_FILE + 1)
    except OSError as e:
        raise key_error("cannot read the key file %s: %s" % (path, e.strerror)) from None
    if len(pem) > MAX_KEY_FILE:
        raise key_error("%s is not a private key file: larger than %d bytes" % (path, MAX_KEY_FILE))
    try:
        key = serialization.load_pem_private_key(pem, password=None)
    except TypeError:
        raise key_error("%s is encrypted with a password; give the key without one" % path) from None
    except (ValueError, UnsupportedAlgorithm):
        raise key_error('%s is not a PEM private key ("-----BEGIN EC PRIVATE KEY-----")' % path) \
            from None
    if not isinstance(key, ec.EllipticCurvePrivateKey) or not isinstance(key.curve, ec.SECP256R1):
        raise key_error("%s is not a P-256 (prime256v1) key" % path)
    return key


# --- the package --------------------------------------------------------------------------------

def find_end_record(f, size, status):
    """(offset of the end-of-central-directory record, its comment length) of an open package;
    SigningError with status if there is none."""
    tail_start = max(0, size - EOCD_SIZE - MAX_COMMENT)
    f.seek(tail_start)
    tail = f.read(size - tail_start)
    if len(tail) != size - tail_start:
        raise SigningError("the package changed while it was read", status)
    at = len(tail) - EOCD_SIZE
    while at >= 0:
        at = tail.rfind(EOCD_MAGIC, 0, at + len(EOCD_MAGIC))
        if at < 0:
            break
        (comment_length,) = struct.unpack_from("<H", tail, at + 20)
        if tail_start + at + EOCD_SIZE + comment_length == size:
            return tail_start + at, comment_length
        at -= 1
    if tail.rfind(EOCD_MAGIC) >= 0:
        raise SigningError("the ZIP end record disagrees with the file's length (bytes appended "
                           "or cut off after the end record)", status)
    raise SigningError("not a ZIP archive: no end-of-central-directory record", status)


class Package:
    """An open package and where its end record lies. A package without a consistent end record
    raises SigningError with bad_zip_status."""

    def __init__(self, path, bad_zip_status=EXIT_PACKAGE):
        self.path = path
        try:
            self.file = open(path, "rb")
            self.size = os.fstat(self.file.fileno()).st_size
        except OSError as e:
            raise package_error("cannot read %s: %s" % (path, e.strerror)) from None
        try:
            self.end_record, comment_length = find_end_record(self.file, self.size, bad_zip_status)
            self.file.seek(self.end_record + EOCD_SIZE)
            self.comment = self.file.read(comment_length)
        except OSError as e:
            self.file.close()
            raise package_error("cannot read %s: %s" % (path, e.strerror)) from None
        except SigningError:
            self.file.close()
            raise

    def close(self):
        self.file.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    @property
    def message_length(self):
        """L: the length of the signed message."""
        return self.end_record + EOCD_SIZE

    def message(self, sink=None):
        """The signed message in chunks; the bytes of the file in it also go to sink."""
        self.file.seek(0)
        left = self.end_record + 20
        while left:
            chunk = self.file.read(min(CHUNK, left))
            if not chunk:
                raise package_error("%s changed while it was read" % self.path)
            if sink is not None:
                sink.write(chunk)
            left -= len(chunk)
            yield chunk
        yield b"\0\0"  # the comment length of an empty comment


# --- the pieces ---------------------------------------------------------------------------------

def piece_size(length):
    """The signer's P for a message of `length` bytes: the least whole MiB that cuts it into at
    most MAX_PIECES pieces."""
    per_piece = -(-length // MAX_PIECES)
    return max(MIB, -(-per_piece // MIB) * MIB)


def piece_count(length, size):
    return -(-length // size)


def piece_digests(chunks, size):
    """(index, first byte, end, SHA-256) of each piece of `size` bytes of a message in chunks."""
    digest, index, start, filled = hashlib.sha256(), 0, 0, 0
    for chunk in chunks:
        view = memoryview(chunk)
        while view:
            taken = min(len(view), size - filled)
            digest.update(view[:taken])
            view = view[taken:]
            filled += taken
            if filled == size:
                yield index, start, start + filled, digest.digest()
                digest, index, start, filled = hashlib.sha256(), index + 1, start + filled, 0
    if filled:
        yield index, start, start + filled, digest.digest()


def describe_pieces(length, size):
    return "signed pieces: %d of %d MiB" % (piece_count(length, size), size // MIB)


# --- the comment --------------------------------------------------------------------------------

WholeSignature = collections.namedtuple("WholeSignature", "signature")
PieceSignature = collections.namedtuple("PieceSignature", "record signature length size digests")


def encode_raw(signature_der):
    r, s = utils.decode_dss_signature(signature_der)
    return r.to_bytes(32, "big") + s.to_bytes(32, "big")


def matches(public_key, raw, data, algorithm):
    r = int.from_bytes(raw[:32], "big")
    s = int.from_bytes(raw[32:], "big")
    try:
        public_key.verify(utils.encode_dss_signature(r, s), data, ec.ECDSA(algorithm))
    except InvalidSignature:
        return False
    return True


def b64(raw):
    return base64.b64encode(raw).decode("ascii")


def whole_comment(signature):
    return (WHOLE_PREFIX + b64(signature)).encode("ascii")


def pieces_comment(record, signature):
    return (PIECES_PREFIX + b64(record) + ":" + b64(signature)).encode("ascii")


def malformed(message):
    return signature_error("malformed signature: " + message)


def parse_raw_signature(text, after):
    raw = strict_base64(text)
    if raw is None:
        raise malformed("not valid base64 after %s (or text after it)" % after)
    if len(raw) != SIGNATURE_LENGTH:
        raise malformed("%d bytes, expected %d" % (len(raw), SIGNATURE_LENGTH))
    return raw


def parse_piece_record(record):
    """(L, P, the pieces' SHA-256 values) of a piece record; SigningError if it is not one."""
    if len(record) < RECORD_HEADER.size:
        raise malformed("the piece record is %d bytes, shorter than its %d-byte header"
                        % (len(record), RECORD_HEADER.size))
    tag, length, size = RECORD_HEADER.unpack_from(record)
    if tag != RECORD_TAG:
        raise malformed('the piece record does not begin with "%s"' % RECORD_TAG.decode())
    if size < MIB or size % MIB:
        raise malformed("the piece size %d is not a whole number of MiB of at least 1 MiB" % size)
    if length < EOCD_SIZE:
        raise malformed("the signed length %d is shorter than a ZIP end record" % length)
    count = piece_count(length, size)
    if len(record) != RECORD_HEADER.size + DIGEST_LENGTH * count:
        raise malformed("the piece record is %d bytes; %d pieces of %d bytes over %d bytes need %d"
                        % (len(record), count, size, length,
                           RECORD_HEADER.size + DIGEST_LENGTH * count))
    digests = [record[at:at + DIGEST_LENGTH]
               for at in range(RECORD_HEADER.size, len(record), DIGEST_LENGTH)]
    return length, size, digests


def parse_pieces_comment(body):
    parts = body.split(":")
    if len(parts) != 2:
        raise malformed('"%s" must be followed by the piece record and the signature in base64, '
                        'joined by one ":"' % PIECES_PREFIX)
    record = strict_base64(parts[0])
    if record is None:
        raise malformed("the piece record is not valid base64")
    signature = parse_raw_signature(parts[1], "the piece record")
    return PieceSignature(record, signature, *parse_piece_record(record))


def parse_signature_comment(comment):
    """The WholeSignature or PieceSignature of a package comment; SigningError
    (EXIT_BAD_SIGNATURE) if it holds none."""
    if not comment:
        raise signature_error("the package is not signed: its ZIP comment is empty")
    try:
        text = comment.decode("ascii")
    except UnicodeDecodeError:
        raise signature_error("the package is not signed: its ZIP comment is not a signature") \
            from None
    if text.startswith(PIECES_PREFIX):
        return parse_pieces_comment(text[len(PIECES_PREFIX):])
    if text.startswith(WHOLE_PREFIX):
        return WholeSignature(parse_raw_signature(text[len(WHOLE_PREFIX):], '"%s"' % WHOLE_PREFIX))
    if text.startswith("kavrel-sig-"):
        raise signature_error('unsupported signature "%s": this tool knows "%s" and "%s"'
                              % (":".join(text.split(":", 2)[:2])[:64], PIECES_PREFIX,
                                 WHOLE_PREFIX))
    raise signature_error("the package is not signed: its ZIP comment is not a signature")


def sign_pieces(package, out, private_key):
    """The comment of signed pieces; the package's bytes up to its comment length go to out."""
    length = package.message_length
    size = piece_size(length)
    if size > 0xFFFFFFFF:
        raise package_error("%s is too large for signed pieces; sign it with --form v1"
                            % package.path)
    digests = [digest for _, _, _, digest in piece_digests(package.message(out), size)]
    record = RECORD_HEADER.pack(RECORD_TAG, length, size) + b"".join(digests)
    signature = encode_raw(private_key.sign(record, ec.ECDSA(hashes.SHA256())))
    return pieces_comment(record, signature), describe_pieces(length, size)


def sign_whole(package, out, private_key):
    """The comment of one signature over the message; its file bytes go to out."""
    digest = hashlib.sha256()
    for chunk in package.message(out):
        digest.update(chunk)
    signature = private_key.sign(digest.digest(), ec.ECDSA(utils.Prehashed(hashes.SHA256())))
    return whole_comment(encode_raw(signature)), None


def sign_package(path, private_key, form=FORM_PIECES):
    """Signs path in place: the old comment is dropped, the new one is the signature. Returns what
    was signed in pieces (None for the whole-package form)."""
    path = os.path.realpath(path)  # a link to the package stays a link
    with Package(path) as package:
        directory = os.path.dirname(os.path.abspath(path))
        try:
            fd, temp = tempfile.mkstemp(prefix=".%s." % os.path.basename(path), suffix=".signing",
                                        dir=directory)
        except OSError as e:
            raise package_error("cannot write beside %s: %s" % (path, e.strerror)) from None
        try:
            with os.fdopen(fd, "wb") as out:
                sign = sign_pieces if form == FORM_PIECES else sign_whole
                comment, described = sign(package, out, private_key)
                out.write(struct.pack("<H", len(comment)) + comment)
                out.flush()
                os.fchmod(out.fileno(), os.fstat(package.file.fileno()).st_mode & 0o7777)
                os.fsync(out.fileno())
            os.replace(temp, path)
        except OSError as e:
            try:
                os.unlink(temp)
            except OSError:
                pass
            raise package_error("cannot sign %s: %s; the package is unchanged"
                                % (path, e.strerror)) from None
        except BaseException:
            try:
                os.unlink(temp)
            except OSError:
                pass
            raise
    try:
        dir_fd = os.open(directory, os.O_RDONLY)
        try:
            os.fsync(dir_fd)  # the rename itself survives a power cut
        finally:
            os.close(dir_fd)
    except OSError:
        pass
    return described


def verify_pieces(package, signed, public_key):
    """Returns when each piece is the one signed; SigningError at the first that is not."""
    if not matches(public_key, signed.signature, signed.record, hashes.SHA256()):
        raise signature_error("the signature does not match: the piece record was signed with "
                              "another key, or it changed after signing")
    if signed.length != package.message_length:
        raise signature_error("the package changed after signing: its pieces cover %d bytes up to "
                              "the ZIP comment, the package has %d"
                              % (signed.length, package.message_length))
    for index, start, end, digest in piece_digests(package.message(), signed.size):
        if digest != signed.digests[index]:
            raise signature_error("the package changed after signing: piece %d of %d (bytes %d to "
                                  "%d) differs from the signed one"
                                  % (index, len(signed.digests), start, end - 1))
    return describe_pieces(signed.length, signed.size)


def verify_whole(package, signed, public_key):
    digest = hashlib.sha256()
    for chunk in package.message():
        digest.update(chunk)
    if not matches(public_key, signed.signature, digest.digest(),
                   utils.Prehashed(hashes.SHA256())):
        raise signature_error("the signature does not match: the package was signed with another "
                              "key, or its bytes changed after signing")
    return None


def verify_package(path, public_key):
    """Returns when path carries a good signature of public_key, of either form, with what was
    signed in pieces (None for the whole-package form); SigningError otherwise."""
    # A package whose end record is not where its length says fails the check like a bad signature.
    with Package(path, bad_zip_status=EXIT_BAD_SIGNATURE) as package:
        signed = parse_signature_comment(package.comment)
        verify = verify_pieces if isinstance(signed, PieceSignature) else verify_whole
        try:
            return verify(package, signed, public_key)
        except OSError as e:
            raise package_error("cannot read %s: %s" % (path, e.strerror)) from None


# --- the command line ---------------------------------------------------------------------------

HELP_EPILOG = """\
commands:
  keygen --out FILE            write a new private key to FILE (mode 0600, never over an existing
                               file) and print its public key text for GameInfo.package_key
  pubkey --key FILE            print the public key text of a private key file again
  sign --key FILE [--form v2|v1] PACKAGE
                               sign PACKAGE (a ZIP) in place; an older signature or comment is
                               replaced. The package stays whole if anything fails.
                               --form v2 (the default): signed pieces, which the launcher checks
                               one by one as they arrive; --form v1: one signature over the whole
                               package, which can be checked only once its last byte is read
  verify --key-text TEXT PACKAGE
  --verify --key-text TEXT PACKAGE
                               check PACKAGE's signature, of either form, against a public key
                               text (or against the public half of a private key file with
                               --key FILE)

exit status:
  0  done; for verify: the signature is good
  1  verify: the package is not signed, its signature is malformed, it was signed with another
     key or changed after signing (a changed piece is named by its number and bytes), or its ZIP
     end record disagrees with its length
  2  wrong command line, or a key text or key file that cannot be used (also: keygen's FILE exists)
  3  the package cannot be read or written, or is not a ZIP archive
"""


class Parser(argparse.ArgumentParser):
    def error(self, message):
        self.print_usage(sys.stderr)
        raise SigningError(message, EXIT_USAGE)


def build_parser():
    parser = Parser(prog="sign-package", formatter_class=argparse.RawDescriptionHelpFormatter,
                    description="Signs game packages (GameSetup.zip) for Kavrel Launcher and "
                                "checks their signatures.",
                    epilog=HELP_EPILOG)
    commands = parser.add_subparsers(dest="command", metavar="command", parser_class=Parser)
    keygen = commands.add_parser("keygen", help="write a new private key, print its key text")
    keygen.add_argument("--out", required=True, metavar="FILE")
    pubkey = commands.add_parser("pubkey", help="print the key text of a private key file")
    pubkey.add_argument("--key", required=True, metavar="FILE")
    sign = commands.add_parser("sign", help="sign a package in place")
    sign.add_argument("--key", required=True, metavar="FILE")
    sign.add_argument("--form", choices=(FORM_PIECES, FORM_WHOLE), default=FORM_PIECES,
                      help="v2 (the default): signed pieces, checked one by one as they arrive; "
                           "v1: one signature over the whole package")
    sign.add_argument("package", metavar="PACKAGE")
    verify = commands.add_parser("verify", help="check a package's signature")
    source = verify.add_mutually_exclusive_group(required=True)
    source.add_argument("--key-text", metavar="TEXT")
    source.add_argument("--key", metavar="FILE")
    verify.add_argument("package", metavar="PACKAGE")
    return parser


def in_parentheses(described):
    return " (%s)" % described if described else ""


def run(argv):
    # "--verify" is the same as the command "verify", wherever it stands.
    if "--verify" in argv:
        argv = ["verify"] + [a for a in argv if a != "--verify"]
    args = build_parser().parse_args(argv)
    if args.command is None:
        raise SigningError("give a command: keygen, pubkey, sign or verify (see --help)",
                           EXIT_USAGE)
    if args.command == "keygen":
        print(generate_key(args.out))
        print("sign-package: wrote the private key to %s; keep it secret and never ship it"
              % args.out, file=sys.stderr)
    elif args.command == "pubkey":
        print(public_key_text(load_private_key(args.key).public_key()))
    elif args.command == "sign":
        described = sign_package(args.package, load_private_key(args.key), args.form)
        print("sign-package: signed %s%s" % (args.package, in_parentheses(described)),
              file=sys.stderr)
    else:
        if args.key_text is not None:
            public_key = parse_public_key_text(args.key_text)
        else:
            public_key = load_private_key(args.key).public_key()
        described = verify_package(args.package, public_key)
        print("sign-package: %s: the signature is good%s"
              % (args.package, in_parentheses(described)), file=sys.stderr)
    return EXIT_OK


def main(argv=None):
    try:
        return run(sys.argv[1:] if argv is None else argv)
    except SigningError as e:
        print("sign-package: %s" % e, file=sys.stderr)
        return e.status
    except KeyboardInterrupt:
        print("sign-package: interrupted", file=sys.stderr)
        return 130


if __name__ == "__main__":
    sys.exit(main())
