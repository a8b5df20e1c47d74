"""The body pattern of the fault server's "body_pattern" steps.

byte(i) = (i * 251 + (i >> 8) + (i >> 16) + (i >> 24)) & 0xFF   for the offset i (0-based)

Every 256-byte block differs from its neighbours and the sequence repeats only after 4 GiB, so a
chunk written at the wrong offset (even a whole 64 KiB chunk or segment off) is detected.
tests/win32/test_servers.h has the same formula (pattern_byte).
"""

BLOCK = 65536
# Block 0; block b (at offset b * 65536) is block 0 with every byte raised by a constant.
_BASE = bytes(((j * 251) + (j >> 8)) & 0xFF for j in range(BLOCK))
_SHIFTED = {}


def pattern_byte(i):
    return (i * 251 + (i >> 8) + (i >> 16) + (i >> 24)) & 0xFF


def _block(index):
    offset = index * BLOCK
    shift = ((offset >> 8) + (offset >> 16) + (offset >> 24)) & 0xFF
    block = _SHIFTED.get(shift)
    if block is None:
        table = bytes((x + shift) & 0xFF for x in range(256))
        block = _BASE.translate(table)
        if len(_SHIFTED) < 64:
            _SHIFTED[shift] = block
    return block


def pattern_bytes(offset, length):
    """`length` bytes of the pattern from `offset`."""
    out = bytearray()
    end = offset + length
    while offset < end:
        index, within = divmod(offset, BLOCK)
        take = min(BLOCK - within, end - offset)
        out += _block(index)[within:within + take]
        offset += take
    return bytes(out)
