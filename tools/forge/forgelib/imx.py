"""IMX v2 containers: header, table of contents, raw payloads; little-endian, no padding.

    write_imx(path, members)           members: (name, bytes) pairs, written in that order
    members_of_dir(dir)                the (name, bytes) pairs of a bundle directory, sorted
    pack_dir(dir, path, **options)     both in one call

Options for refusal tests: `version`, `magic`, `synthetic_manifest` (replace or add a
"manifest.json" member that carries the synthetic-manifest marker), `truncate_to` (cut the file
after writing), `size_overrun` ({name: extra bytes claimed past the payload}). Names may be given
as bytes, so unsafe ones ("", "/abs", "a/../b", "back\\slash", "nul\\0") can be written as they are.
"""
import os
import struct

MAGIC = b"IMX\x00"
VERSION = 2
SYNTHETIC_MARKER = "_imx_synthetic_manifest"
UNSAFE_NAMES = (b"", b"/abs.bin", b"\\back.bin", b"a/../b.bin", b"..", b"nul\x00.bin")


def synthetic_manifest_bytes():
    return ('{"' + SYNTHETIC_MARKER + '": true, "note": "placeholder written by a packer; '
            'the real manifest lives elsewhere"}\n').encode()


def _name_bytes(name):
    return name if isinstance(name, bytes) else name.encode()


def imx_bytes(members, version=VERSION, magic=MAGIC, synthetic_manifest=False, size_overrun=None):
    members = [(_name_bytes(n), bytes(d)) for n, d in members]
    if synthetic_manifest:
        members = [(n, d) for n, d in members if n != b"manifest.json"]
        members.insert(0, (b"manifest.json", synthetic_manifest_bytes()))
    size_overrun = {_name_bytes(k): v for k, v in (size_overrun or {}).items()}
    toc_len = sum(2 + len(n) + 16 for n, _ in members)
    offset = 8 + toc_len
    head = bytearray(magic + struct.pack("<HH", version, len(members)))
    body = bytearray()
    for name, data in members:
        head += struct.pack("<H", len(name)) + name
        head += struct.pack("<QQ", offset + len(body), len(data) + size_overrun.get(name, 0))
        body += data
    return bytes(head + body)


def members_of_dir(root, skip=()):
    out = []
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames.sort()
        for fn in sorted(filenames):
            full = os.path.join(dirpath, fn)
            rel = os.path.relpath(full, root).replace(os.sep, "/")
            if rel in skip:
                continue
            with open(full, "rb") as f:
                out.append((rel, f.read()))
    out.sort(key=lambda m: m[0])
    return out


def write_imx(path, members, truncate_to=None, **options):
    data = imx_bytes(members, **options)
    if truncate_to is not None:
        data = data[:truncate_to]
    with open(path, "wb") as f:
        f.write(data)
    return len(data)


def pack_dir(root, path, **options):
    return write_imx(path, members_of_dir(root), **options)
