#!/usr/bin/python3
"""Writes the head-weights fixtures of tests/tessera with PyTorch itself.

Run once with Debian's python3-torch (apt-get install python3-torch); the files
it writes are committed, so the tests never need torch:

    /usr/bin/python3 tests/tessera/data/make_head_pt.py tests/tessera/data

Every weight is exact in float32: element i of tensor k (k in the order of the
table below) holds 4*k + (i - 1152) / 1024, so a reader that takes the wrong
tensor, offset or byte order is caught element by element.
"""
import io
import os
import sys
import zipfile

import torch
from torch import nn

# name, shape, in the reader's order
TENSORS = [
    ("cand.0.weight", (16, 7, 3, 3)),
    ("cand.0.bias", (16,)),
    ("cand.2.weight", (16, 16, 3, 3)),
    ("cand.2.bias", (16,)),
    ("cand.4.weight", (1, 16, 3, 3)),
    ("cand.4.bias", (1,)),
    ("syn.0.weight", (16, 3, 3, 3)),
    ("syn.0.bias", (16,)),
    ("syn.2.weight", (1, 16, 3, 3)),
    ("syn.2.bias", (1,)),
]


def pattern(k, shape, dtype=torch.float32):
    n = 1
    for d in shape:
        n *= d
    return (4.0 * k + (torch.arange(n, dtype=torch.float64) - 1152.0) / 1024.0).to(dtype).reshape(shape)


class BlendHead(nn.Module):
    """The head's layout as a module: its state_dict carries the _metadata
    attribute (a dict of dicts of ints) that a real checkpoint has."""

    def __init__(self, width=16, syn=True):
        super().__init__()
        self.cand = nn.Sequential(nn.Conv2d(7, width, 3, padding=1), nn.ReLU(),
                                  nn.Conv2d(width, width, 3, padding=1), nn.ReLU(),
                                  nn.Conv2d(width, 1, 3, padding=1))
        if syn:
            self.syn = nn.Sequential(nn.Conv2d(3, width, 3, padding=1), nn.ReLU(),
                                     nn.Conv2d(width, 1, 3, padding=1))


def module_state(syn=True):
    m = BlendHead(syn=syn)
    with torch.no_grad():
        params = dict(m.named_parameters())
        for k, (name, shape) in enumerate(TENSORS):
            if name in params:
                params[name].copy_(pattern(k, shape))
    return m.state_dict()


def plain(names, dtype=torch.float32):
    return {name: pattern(k, shape, dtype) for k, (name, shape) in enumerate(TENSORS) if name in names}


CAND = [n for n, _ in TENSORS[:6]]


def main(out):
    os.makedirs(out, exist_ok=True)

    def save(name, obj, **kw):
        torch.save(obj, os.path.join(out, name), **kw)

    # The real thing: a module's state_dict, all ten tensors.
    save("head_full.pt", module_state())
    # BlendHead8(16): the cand tensors only.
    save("head_cand.pt", module_state(syn=False))
    # All ten tensors as views of one storage: every tensor but the first has a
    # non-zero storage offset.
    flat = torch.cat([pattern(k, s).flatten() for k, (_, s) in enumerate(TENSORS)])
    views, at = {}, 0
    for name, shape in TENSORS:
        n = pattern(0, shape).numel()
        views[name] = flat[at:at + n].view(shape)
        at += n
    save("head_shared.pt", views)
    # The refusals below are raised at the first tensor, so one tensor each
    # keeps the files small.
    # Half-precision tensors are another storage type.
    save("head_half.pt", plain(CAND[:1], torch.float16))
    # A first layer one input channel wider than the head's.
    save("head_wide.pt", {"cand.0.weight": torch.zeros(16, 8, 3, 3)})
    # cand plus one syn tensor only.
    save("head_syn_bias_only.pt", plain(CAND + ["syn.0.bias"]))
    # A tensor name also used inside a nested dict.
    one = plain(CAND[:1])
    save("head_nested.pt", {**one, "extra": dict(one)})
    # Parameters rather than tensors: a different rebuild function.
    save("head_params.pt", nn.Conv2d(1, 1, 1).state_dict(keep_vars=True))
    # The pre-zip serialisation.
    save("head_legacy.pt", plain(CAND[:1]), _use_new_zipfile_serialization=False)
    # head_full.pt with every member DEFLATEd (torch never writes this).
    buf = io.BytesIO()
    with zipfile.ZipFile(os.path.join(out, "head_full.pt")) as src, \
            zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as dst:
        for info in src.infolist():
            dst.writestr(info.filename, src.read(info.filename))
    with open(os.path.join(out, "head_deflated.pt"), "wb") as f:
        f.write(buf.getvalue())


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.abspath(__file__)))
