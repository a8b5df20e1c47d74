"""Signed game packages: the publisher's key, the signature in the ZIP comment, and the check.

The same formats as the launcher's check and kavrel-check.exe's keygen and sign:

- Public key text (GameInfo.package_key): "kavrel-key-v1:ecdsa-p256:" and the standard base64 (with
  padding) of the P-256 key's DER SubjectPublicKeyInfo, 91 bytes: the body of `openssl pkey -pubout`.
- Signature: the archive comment of the end-of-central-directory record is exactly
  "kavrel-sig-v1:ecdsa-p256-sha256:" and the standard base64 (with padding) of r||s, 32 bytes each,
  big-endian. ASCII, nothing before or after.
- Signed message: the package from offset 0 up to, not including, the end record's 2-byte comment
  length, followed by two zero bytes: the package as it would be with an empty comment. ECDSA P-256
  with SHA-256 over it. Signing again replaces the comment.
- The end record is the last "PK\\x05\\x06" within the file's last 22 + 65535 bytes whose offset E
  has E + 22 + comment length == file size. None → the package is refused.
- Private key file: PEM "-----BEGIN EC PRIVATE KEY-----" (SEC1, prime256v1, with the public key).

Packages may be many gigabytes: they are read in chunks, never whole. Signing writes the signed
package to a temporary file beside the original and renames it over, so the package stays whole
on any failure.

Imported by tools/sign-package (the command line) and its tests; main() is the command line.
"""
import argparse
import base64
import binascii
import os
import struct
import sys
import tempfile

from cryptography.exceptions import InvalidSignature, UnsupportedAlgorithm
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, utils

KEY_PREFIX = "kavrel-key-v1:ecdsa-p256:"
SIGNATURE_PREFIX = "kavrel-sig-v1:ecdsa-p256-sha256:"
# The DER SubjectPublicKeyInfo of every P-256 key up to its uncompressed point 0x04 || X || Y.
SPKI_PREFIX = bytes.fromhex("3059301306072a8648ce3d020106082a8648ce3d030107034200")
SPKI_LENGTH = len(SPKI_PREFIX) + 65
SIGNATURE_LENGTH = 64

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

    def signed_part(self, sink=None):
        """SHA-256 of the signed message; every byte before the comment length also goes to sink."""
        digest = hashes.Hash(hashes.SHA256())
        self.file.seek(0)
        left = self.end_record + 20
        while left:
            chunk = self.file.read(min(CHUNK, left))
            if not chunk:
                raise package_error("%s changed while it was read" % self.path)
            digest.update(chunk)
            if sink is not None:
                sink.write(chunk)
            left -= len(chunk)
        digest.update(b"\0\0")
        return digest.finalize()


def signature_comment(signature):
    return (SIGNATURE_PREFIX + base64.b64encode(signature).decode("ascii")).encode("ascii")


def parse_signature_comment(comment):
    """The 64-byte r||s of a package comment; SigningError (EXIT_BAD_SIGNATURE) if there is none."""
    if not comment:
        raise signature_error("the package is not signed: its ZIP comment is empty")
    try:
        text = comment.decode("ascii")
    except UnicodeDecodeError:
        raise signature_error("the package is not signed: its ZIP comment is not a signature") \
            from None
    if not text.startswith(SIGNATURE_PREFIX):
        if text.startswith("kavrel-sig-"):
            raise signature_error('unsupported signature "%s": this tool knows "%s" only'
                                  % (text.rsplit(":", 1)[0][:64], SIGNATURE_PREFIX))
        raise signature_error("the package is not signed: its ZIP comment is not a signature")
    raw = strict_base64(text[len(SIGNATURE_PREFIX):])
    if raw is None:
        raise signature_error("malformed signature: not valid base64 after \"%s\" "
                              "(or text after it)" % SIGNATURE_PREFIX)
    if len(raw) != SIGNATURE_LENGTH:
        raise signature_error("malformed signature: %d bytes, expected %d"
                              % (len(raw), SIGNATURE_LENGTH))
    return raw


def sign_package(path, private_key):
    """Signs path in place: the old comment is dropped, the new one is the signature."""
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
                digest = package.signed_part(out)
                der = private_key.sign(digest, ec.ECDSA(utils.Prehashed(hashes.SHA256())))
                r, s = utils.decode_dss_signature(der)
                comment = signature_comment(r.to_bytes(32, "big") + s.to_bytes(32, "big"))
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


def verify_package(path, public_key):
    """Returns when path carries a good signature of public_key; SigningError otherwise."""
    # A package whose end record is not where its length says fails the check like a bad signature.
    with Package(path, bad_zip_status=EXIT_BAD_SIGNATURE) as package:
        raw = parse_signature_comment(package.comment)
        try:
            digest = package.signed_part()
        except OSError as e:
            raise package_error("cannot read %s: %s" % (path, e.strerror)) from None
    r = int.from_bytes(raw[:32], "big")
    s = int.from_bytes(raw[32:], "big")
    try:
        public_key.verify(utils.encode_dss_signature(r, s), digest,
                          ec.ECDSA(utils.Prehashed(hashes.SHA256())))
    except InvalidSignature:
        raise signature_error("the signature does not match: the package was signed with another "
                              "key, or its bytes changed after signing") from None


# --- the command line ---------------------------------------------------------------------------

HELP_EPILOG = """\
commands:
  keygen --out FILE            write a new private key to FILE (mode 0600, never over an existing
                               file) and print its public key text for GameInfo.package_key
  pubkey --key FILE            print the public key text of a private key file again
  sign --key FILE PACKAGE      sign PACKAGE (a ZIP) in place; an older signature or comment is
                               replaced. The package stays whole if anything fails
  verify --key-text TEXT PACKAGE
  --verify --key-text TEXT PACKAGE
                               check PACKAGE's signature against a public key text (or against
                               the public half of a private key file with --key FILE)

exit status:
  0  done; for verify: the signature is good
  1  verify: the package is not signed, its signature is malformed, it was signed with another
     key or changed after signing, or its ZIP end record disagrees with its length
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
    sign.add_argument("package", metavar="PACKAGE")
    verify = commands.add_parser("verify", help="check a package's signature")
    source = verify.add_mutually_exclusive_group(required=True)
    source.add_argument("--key-text", metavar="TEXT")
    source.add_argument("--key", metavar="FILE")
    verify.add_argument("package", metavar="PACKAGE")
    return parser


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
        sign_package(args.package, load_private_key(args.key))
        print("sign-package: signed %s" % args.package, file=sys.stderr)
    else:
        if args.key_text is not None:
            public_key = parse_public_key_text(args.key_text)
        else:
            public_key = load_private_key(args.key).public_key()
        verify_package(args.package, public_key)
        print("sign-package: %s: the signature is good" % args.package, file=sys.stderr)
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
