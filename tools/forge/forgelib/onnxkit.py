"""A small builder over onnx.helper: named initializers, auto-named values, one call per node."""
import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 17           # the highest opset onnx 1.12 writes; GridSample needs 16
IR_VERSION = 8


class Graph:
    def __init__(self, name):
        self.name = name
        self.nodes = []
        self.inits = []
        self.inputs = []
        self.outputs = []
        self.extra_opsets = []
        self._init_names = set()
        self._n = 0

    # -- values ---------------------------------------------------------
    def fresh(self, hint):
        self._n += 1
        return f"{hint}_{self._n}"

    def const(self, array, name=None, dtype=np.float32):
        """Initializer from an array-like; returns its name."""
        arr = np.asarray(array, dtype=dtype)
        name = name or self.fresh("c")
        if name in self._init_names:
            raise ValueError(f"duplicate initializer {name}")
        self._init_names.add(name)
        self.inits.append(numpy_helper.from_array(arr, name))
        return name

    def i64(self, values, name=None):
        return self.const(values, name, np.int64)

    def input(self, name, shape, elem=TensorProto.FLOAT):
        self.inputs.append(helper.make_tensor_value_info(name, elem, shape))
        return name

    def output(self, name, shape, elem=TensorProto.FLOAT):
        self.outputs.append(helper.make_tensor_value_info(name, elem, shape))
        return name

    # -- nodes ----------------------------------------------------------
    def op(self, op_type, inputs, outputs=None, name=None, domain=None, n_out=1, **attrs):
        """Appends a node; returns its output name (or the list of names when n_out > 1)."""
        if outputs is None:
            outputs = [self.fresh(op_type.lower()) for _ in range(n_out)]
        elif isinstance(outputs, str):
            outputs = [outputs]
        node = helper.make_node(op_type, list(inputs), list(outputs),
                                name=name or f"/{op_type}_{len(self.nodes)}", domain=domain, **attrs)
        self.nodes.append(node)
        return outputs[0] if len(outputs) == 1 else outputs

    def slice(self, x, start, end, axis, name=None):
        return self.op("Slice", [x, self.i64([start]), self.i64([end]), self.i64([axis])], name=name)

    def unsqueeze(self, x, axes):
        return self.op("Unsqueeze", [x, self.i64(axes)])

    def clip(self, x, lo, hi, name=None, outputs=None):
        return self.op("Clip", [x, self.const(lo), self.const(hi)], name=name, outputs=outputs)

    def mul(self, a, b, **kw):
        return self.op("Mul", [a, b], **kw)

    def add(self, a, b, **kw):
        return self.op("Add", [a, b], **kw)

    def sub(self, a, b, **kw):
        return self.op("Sub", [a, b], **kw)

    def scale(self, x, k):
        return self.mul(x, self.const(k))

    def offset(self, x, k):
        return self.add(x, self.const(k))

    # -- model ----------------------------------------------------------
    def model(self, check=True):
        graph = helper.make_graph(self.nodes, self.name, self.inputs, self.outputs, self.inits)
        opsets = [helper.make_opsetid("", OPSET)] + [helper.make_opsetid(d, v) for d, v in self.extra_opsets]
        m = helper.make_model(graph, opset_imports=opsets, producer_name="le-forge", producer_version="1")
        m.ir_version = IR_VERSION
        if check:
            onnx.checker.check_model(m)
        return m


def save(model, path):
    """Writes the model bytes; serialisation of a given proto is deterministic."""
    with open(path, "wb") as f:
        f.write(model.SerializeToString())
