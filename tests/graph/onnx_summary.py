"""Prints what the protobuf reference parser sees in every model under a directory.

One line per model.onnx, fields separated by 0x1f and list items by 0x1e:
path, op types of the graph's nodes (op_type@domain), node inputs, node outputs,
sorted initializer names, sorted graph-input names.
"""
import os
import sys

import onnx

US, RS = "\x1f", "\x1e"
root = sys.argv[1]
for d, _, files in sorted(os.walk(root)):
    for f in sorted(files):
        if f != "model.onnx":
            continue
        p = os.path.join(d, f)
        with open(p, "rb") as fh:
            m = onnx.ModelProto()
            m.ParseFromString(fh.read())
        g = m.graph
        ops = RS.join(n.op_type + "@" + n.domain for n in g.node)
        ins = RS.join(",".join(n.input) for n in g.node)
        outs = RS.join(",".join(n.output) for n in g.node)
        inits = RS.join(sorted(set(t.name for t in g.initializer)))
        inputs = RS.join(sorted(set(i.name for i in g.input)))
        sys.stdout.write(US.join([p, ops, ins, outs, inits, inputs]) + "\n")
