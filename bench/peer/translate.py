#!/usr/bin/env python3
"""Translates one compiled model (platform/coreml/file/FORMAT.md, version 1) into an ONNX model
with the same weights, op by op, for the peer comparison of bench/peer/compare.

    translate.py <model>.mlmodelc/coremldata.bin <out>.onnx <output name>[,<output name>...]

Only the ops the named outputs depend on are translated. The weights go to one external
data file beside the ONNX file (<out>.onnx.data); uniform constants are drawn again with
the format's generator, so they are bit for bit the ones the runtime makes at load.
"""

import struct
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper

DTYPES = {1: (np.float32, TensorProto.FLOAT), 2: (np.float16, TensorProto.FLOAT16),
          3: (np.float64, TensorProto.DOUBLE), 4: (np.int32, TensorProto.INT32)}
INCREMENT = 0x9E3779B97F4A7C15
MASK = (1 << 64) - 1


class Reader:
    def __init__(self, data, at):
        self.data, self.at = data, at

    def take(self, fmt):
        values = struct.unpack_from("<" + fmt, self.data, self.at)
        self.at += struct.calcsize("<" + fmt)
        return values if len(values) > 1 else values[0]

    def string(self):
        n = self.take("I")
        text = self.data[self.at:self.at + n].decode()
        self.at += n
        return text

    def shape(self):
        rank = self.take("B")
        return [self.take("q") for _ in range(rank)]


def uniform(seed, count, low, high, dtype):
    """The first `count` draws of the format's SplitMix64 generator from `seed`."""
    out = np.empty(count, dtype=dtype)
    chunk = 1 << 22
    with np.errstate(over="ignore"):
        for first in range(0, count, chunk):
            n = min(chunk, count - first)
            steps = np.arange(first + 1, first + n + 1, dtype=np.uint64)
            z = (np.uint64(seed) + steps * np.uint64(INCREMENT)).astype(np.uint64)
            z = (z ^ (z >> np.uint64(30))) * np.uint64(0xBF58476D1CE4E5B9)
            z = (z ^ (z >> np.uint64(27))) * np.uint64(0x94D049BB133111EB)
            z = z ^ (z >> np.uint64(31))
            u = (z >> np.uint64(11)).astype(np.float64) * (1.0 / 9007199254740992.0)
            v = low + (high - low) * u
            out[first:first + n] = np.floor(v) if dtype == np.int32 else v
    return out


def read_model(path):
    data = open(path, "rb").read()
    magic, version, meta_offset, meta_length, blob_offset = struct.unpack_from("<4sIQQQ", data, 0)
    if magic != b"KVML" or version != 1:
        sys.exit("not a version 1 model: " + path)
    r = Reader(data, meta_offset)
    values = []  # (dtype code, shape, source)
    inputs = []
    for _ in range(r.take("I")):
        name = r.string()
        dtype = r.take("B")
        inputs.append((name, len(values)))
        values.append((dtype, r.shape(), ("input", name)))
    for _ in range(r.take("I")):
        dtype = r.take("B")
        shape = r.shape()
        kind = r.take("B")
        if kind == 1:
            offset, length = r.take("QQ")
            source = ("blob", blob_offset + offset, length)
        elif kind == 2:
            source = ("fill", r.take("d"))
        elif kind == 3:
            source = ("uniform",) + r.take("Qdd")
        elif kind == 4:
            background = r.take("d")
            entries = [r.take("Qd") for _ in range(r.take("I"))]
            source = ("sparse", background, entries)
        else:
            sys.exit("unknown constant kind %d" % kind)
        values.append((dtype, shape, source))
    ops = []
    for _ in range(r.take("I")):
        name = r.string()
        op_inputs = [r.take("I") for _ in range(r.take("I"))]
        output_count = r.take("I")
        attributes = {}
        for _ in range(r.take("I")):
            key = r.string()
            kind = r.take("B")
            if kind == 1:
                attributes[key] = r.take("q")
            elif kind == 2:
                attributes[key] = r.take("d")
            elif kind == 3:
                attributes[key] = [r.take("q") for _ in range(r.take("I"))]
            else:
                attributes[key] = r.string()
        outputs = list(range(len(values), len(values) + output_count))
        for _ in outputs:
            values.append((None, None, ("op", len(ops))))
        ops.append((name, op_inputs, outputs, attributes))
    outputs = {}
    for _ in range(r.take("I")):
        name = r.string()
        value = r.take("I")
        dtype = r.take("B")
        outputs[name] = (value, dtype, r.shape())
    return data, values, inputs, ops, outputs


def constant_array(data, dtype_code, shape, source):
    dtype = DTYPES[dtype_code][0]
    count = int(np.prod(shape)) if shape else 1
    kind = source[0]
    if kind == "blob":
        array = np.frombuffer(data, dtype=dtype, count=count, offset=source[1]).copy()
    elif kind == "fill":
        array = np.full(count, source[1], dtype=dtype)
    elif kind == "uniform":
        array = uniform(source[1], count, source[2], source[3], dtype)
    else:
        array = np.full(count, source[1], dtype=dtype)
        for index, value in source[2]:
            array[index] = value
    return array.reshape(shape)


class Translator:
    def __init__(self, data, values, weights_path, weights_name):
        self.data, self.values = data, values
        self.nodes, self.initializers = [], []
        self.weights = open(weights_path, "wb")
        self.weights_name = weights_name
        self.made = {}
        self.integers = {}  # by value: whether it is int32
        self.counter = 0

    def fresh(self, stem):
        self.counter += 1
        return "%s_%d" % (stem, self.counter)

    def initializer(self, array, stem="c"):
        """A constant: small ones inline, the rest in the external data file."""
        name = self.fresh(stem)
        array = np.ascontiguousarray(array)
        onnx_type = {np.dtype(np.float32): TensorProto.FLOAT,
                     np.dtype(np.float16): TensorProto.FLOAT16,
                     np.dtype(np.float64): TensorProto.DOUBLE,
                     np.dtype(np.int32): TensorProto.INT32,
                     np.dtype(np.int64): TensorProto.INT64}[array.dtype]
        if array.nbytes < 4096:
            tensor = helper.make_tensor(name, onnx_type, array.shape, array.tobytes(), raw=True)
        else:
            padding = (-self.weights.tell()) % 64
            self.weights.write(b"\0" * padding)
            offset = self.weights.tell()
            self.weights.write(array.tobytes())
            tensor = TensorProto(name=name, data_type=onnx_type, dims=array.shape)
            tensor.data_location = TensorProto.EXTERNAL
            for key, value in (("location", self.weights_name), ("offset", str(offset)),
                               ("length", str(array.nbytes))):
                entry = tensor.external_data.add()
                entry.key, entry.value = key, value
        self.initializers.append(tensor)
        return name

    def ints(self, values):
        return self.initializer(np.array(values, dtype=np.int64), "i")

    def node(self, op, inputs, **attributes):
        out = self.fresh(op.lower())
        self.nodes.append(helper.make_node(op, inputs, [out], **attributes))
        return out

    def constant_value(self, index):
        """The constant's array as the runtime makes it (for folding weights)."""
        dtype, shape, source = self.values[index]
        return constant_array(self.data, dtype, shape, source)

    def is_constant(self, index):
        return self.values[index][2][0] in ("blob", "fill", "uniform", "sparse")

    def name(self, index):
        if index not in self.made:
            dtype, shape, source = self.values[index]
            if source[0] == "input":
                self.made[index] = source[1]
            else:
                self.made[index] = self.initializer(self.constant_value(index))
        return self.made[index]

    def lstm(self, inputs, n, shapes):
        """The stacked LSTM as one ONNX LSTM per layer: the gates reordered from i, f, cell, o
        to ONNX's i, o, f, cell, the one bias as the input bias beside a zero recurrent one."""
        hidden = shapes[inputs[1]][2]
        layers = (len(inputs) - 3) // 3
        order = [0, 3, 1, 2]

        def gates(array):
            blocks = np.split(array, 4, axis=0)
            return np.concatenate([blocks[g] for g in order], axis=0)[None]

        x, hs, cs = n[0], [], []
        for layer in range(layers):
            w, r, b = (self.constant_value(inputs[3 + 3 * layer + j]) for j in range(3))
            bias = np.concatenate([gates(b)[0], np.zeros_like(b)])[None]
            initial = [self.node("Slice", [n[state], self.ints([layer]), self.ints([layer + 1]),
                                            self.ints([0])]) for state in (1, 2)]
            y, h, c = (self.fresh(stem) for stem in ("y", "h", "c"))
            self.nodes.append(helper.make_node(
                "LSTM", [x, self.initializer(gates(w)), self.initializer(gates(r)),
                         self.initializer(bias), "", initial[0], initial[1]], [y, h, c],
                hidden_size=hidden))
            x = self.node("Squeeze", [y, self.ints([1])])
            hs.append(h)
            cs.append(c)
        joined = [self.node("Concat", states, axis=0) if len(states) > 1 else states[0]
                  for states in (hs, cs)]
        return [x] + joined

    def op(self, name, inputs, outputs, a, shapes):
        if name == "lstm":  # its weights go in reordered
            return self.lstm(inputs, [self.name(i) for i in inputs[:3]], shapes)
        n = [self.name(i) for i in inputs]
        simple = {"add": "Add", "sub": "Sub", "mul": "Mul", "div": "Div", "minimum": "Min",
                  "maximum": "Max", "relu": "Relu", "neg": "Neg", "abs": "Abs",
                  "sigmoid": "Sigmoid", "tanh": "Tanh", "exp": "Exp", "log": "Log",
                  "sqrt": "Sqrt", "identity": "Identity"}
        if name in simple:
            return self.node(simple[name], n)
        if name in ("floor_div", "ceil_div"):
            # Integer division rounded down or up, through floats: exact for the lengths
            # and counts the graphs divide.
            floats = [self.node("Cast", [x], to=TensorProto.FLOAT) for x in n]
            quotient = self.node("Div", floats)
            rounded = self.node("Floor" if name == "floor_div" else "Ceil", [quotient])
            return self.node("Cast", [rounded], to=TensorProto.INT32)
        if name == "cast":
            return self.node("Cast", n, to=DTYPES[a["dtype"]][1])
        if name == "square":
            return self.node("Mul", [n[0], n[0]])
        if name == "silu":
            return self.node("Mul", [n[0], self.node("Sigmoid", [n[0]])])
        if name == "glu":
            axis = a.get("axis", -1)
            half = self.fresh("half")
            gate = self.fresh("gate")
            self.nodes.append(helper.make_node("Split", [n[0]], [half, gate], axis=axis))
            return self.node("Mul", [half, self.node("Sigmoid", [gate])])
        if name == "clamp":
            dtype = np.int32 if self.integers.get(inputs[0]) else np.float32
            low = self.initializer(np.array(a["min"], dtype=dtype))
            high = self.initializer(np.array(a["max"], dtype=dtype))
            return self.node("Clip", [n[0], low, high])
        if name == "matmul":
            left, right = n
            for flag, side in (("transpose_a", 0), ("transpose_b", 1)):
                if a.get(flag, 0):
                    rank = len(shapes[inputs[side]])
                    perm = list(range(rank - 2)) + [rank - 1, rank - 2]
                    moved = self.node("Transpose", [n[side]], perm=perm)
                    left, right = (moved, right) if side == 0 else (left, moved)
            return self.node("MatMul", [left, right])
        if name == "linear":
            if len(shapes[inputs[0]]) == 2:
                return self.node("Gemm", n, transB=1)
            weight = (self.initializer(self.constant_value(inputs[1]).T.copy())
                      if self.is_constant(inputs[1]) else self.node("Transpose", [n[1]]))
            product = self.node("MatMul", [n[0], weight])
            return self.node("Add", [product, n[2]]) if len(n) == 3 else product
        if name == "conv1d":
            return self.node("Conv", n, strides=[a.get("stride", 1)],
                             dilations=[a.get("dilation", 1)],
                             pads=[a.get("pad_left", 0), a.get("pad_right", 0)],
                             group=a.get("groups", 1))
        if name == "conv2d":
            top, bottom, left, right = a.get("pads", [0, 0, 0, 0])
            return self.node("Conv", n, strides=a.get("strides", [1, 1]),
                             pads=[top, left, bottom, right], group=a.get("groups", 1))
        if name in ("reduce_sum", "reduce_max", "reduce_mean"):
            rank = len(shapes[inputs[0]])
            axes = a.get("axes", list(range(rank)))
            keep = a.get("keep_dims", 1)
            if name == "reduce_sum":
                return self.node("ReduceSum", [n[0], self.ints(axes)], keepdims=keep)
            return self.node({"reduce_max": "ReduceMax", "reduce_mean": "ReduceMean"}[name],
                             [n[0]], axes=axes, keepdims=keep)
        if name == "gather":
            return self.node("Gather", n, axis=a.get("axis", 0))
        if name == "argmax":
            index = self.node("ArgMax", n, axis=a.get("axis", 0), keepdims=a.get("keep_dims", 0))
            return self.node("Cast", [index], to=TensorProto.INT32)
        if name == "softmax":
            return self.node("Softmax", n, axis=a.get("axis", -1))
        if name == "layer_norm":
            width = shapes[inputs[0]][-1]
            gamma = n[1] if len(n) > 1 else self.initializer(np.ones(width, np.float32))
            beta = n[2] if len(n) > 2 else self.initializer(np.zeros(width, np.float32))
            return self.node("LayerNormalization", [n[0], gamma, beta], axis=-1,
                             epsilon=a.get("epsilon", 1e-5))
        if name == "reshape":
            return self.node("Reshape", [n[0], self.ints(a["shape"])])
        if name == "transpose":
            return self.node("Transpose", n, perm=a["perm"])
        if name == "slice":
            rank = len(a["begin"])
            steps = a.get("step", [1] * rank)
            return self.node("Slice", [n[0], self.ints(a["begin"]), self.ints(a["end"]),
                                       self.ints(list(range(rank))), self.ints(steps)])
        if name == "concat":
            return self.node("Concat", n, axis=a["axis"])
        if name == "pad":
            pads = a["pads"]
            onnx_pads = pads[0::2] + pads[1::2]
            mode = a.get("mode", "constant")
            value = self.initializer(np.array(a.get("value", 0.0), dtype=np.float32))
            return self.node("Pad", [n[0], self.ints(onnx_pads), value], mode=mode)
        sys.exit("translate.py: no ONNX form for op " + name)


def main():
    source, target, wanted = sys.argv[1], sys.argv[2], sys.argv[3].split(",")
    data, values, inputs, ops, outputs = read_model(source)
    for name in wanted:
        if name not in outputs:
            sys.exit("the model has no output " + name)
    # The ops the outputs depend on.
    producer = {}
    for index, op in enumerate(ops):
        for out in op[2]:
            producer[out] = index
    needed, stack = set(), [outputs[name][0] for name in wanted]
    while stack:
        value = stack.pop()
        if value in producer and producer[value] not in needed:
            needed.add(producer[value])
            stack.extend(ops[producer[value]][1])
    weights_name = target.split("/")[-1] + ".data"
    t = Translator(data, values, target + ".data", weights_name)
    shapes = {i: v[1] for i, v in enumerate(values) if v[1] is not None}
    # Which values are int32 (the lengths), for the ops whose ONNX form takes the type.
    t.integers = {i: v[0] == 4 for i, v in enumerate(values) if v[0] is not None}
    used_inputs = set()
    for index in sorted(needed):
        name, op_inputs, op_outputs, attributes = ops[index]
        for i in op_inputs:
            if values[i][2][0] == "input":
                used_inputs.add(i)
        results = t.op(name, op_inputs, op_outputs, attributes, shapes)
        results = results if isinstance(results, list) else [results]
        if len(results) != len(op_outputs):
            sys.exit("translate.py: op %s has %d outputs" % (name, len(op_outputs)))
        input_shapes = [shapes[i] for i in op_inputs]
        for out, result in zip(op_outputs, results):
            t.made[out] = result
            t.integers[out] = (name in ("floor_div", "ceil_div") or
                               (name == "cast" and attributes["dtype"] == 4) or
                               (name != "cast" and bool(op_inputs) and
                                t.integers.get(op_inputs[0], False)))
        if name == "lstm":
            x, h0 = input_shapes[0], input_shapes[1]
            for out, shape in zip(op_outputs, ([x[0], x[1], h0[2]], h0, h0)):
                shapes[out] = shape
        else:
            shapes[op_outputs[0]] = output_shape(name, input_shapes, attributes)
    t.weights.close()
    graph_inputs = [helper.make_tensor_value_info(values[i][2][1], DTYPES[values[i][0]][1],
                                                  values[i][1]) for i in sorted(used_inputs)]
    graph_outputs = []
    for name in wanted:
        value, dtype, shape = outputs[name]
        t.nodes.append(helper.make_node("Identity", [t.name(value)], [name]))
        graph_outputs.append(helper.make_tensor_value_info(name, DTYPES[dtype][1], shape))
    graph = helper.make_graph(t.nodes, "translated", graph_inputs, graph_outputs,
                              t.initializers)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)],
                              producer_name="bench/peer/translate.py")
    model.ir_version = 8
    onnx.save(model, target)


def output_shape(name, shapes, a):
    """The result shape of one op, as the runtime infers it (FORMAT.md)."""
    x = shapes[0]
    if name in ("add", "sub", "mul", "div", "minimum", "maximum"):
        rank = max(len(s) for s in shapes)
        padded = [[1] * (rank - len(s)) + list(s) for s in shapes]
        return [max(p[d] for p in padded) for d in range(rank)]
    if name == "glu":
        axis = a.get("axis", -1) % len(x)
        return [e // 2 if d == axis else e for d, e in enumerate(x)]
    if name == "matmul":
        left, right = list(shapes[0]), list(shapes[1])
        if a.get("transpose_a", 0):
            left[-2], left[-1] = left[-1], left[-2]
        if a.get("transpose_b", 0):
            right[-2], right[-1] = right[-1], right[-2]
        batch = output_shape("add", [left[:-2], right[:-2]], {}) if left[:-2] or right[:-2] else []
        return batch + [left[-2], right[-1]]
    if name == "linear":
        return list(x[:-1]) + [shapes[1][0]]
    if name == "gather":
        axis = a.get("axis", 0) % len(x)
        return list(x[:axis]) + list(shapes[1]) + list(x[axis + 1:])
    if name == "argmax":
        axis = a.get("axis", 0) % len(x)
        if a.get("keep_dims", 0):
            return [1 if d == axis else e for d, e in enumerate(x)]
        return [e for d, e in enumerate(x) if d != axis]
    if name == "conv1d":
        k = shapes[1][2]
        span = a.get("dilation", 1) * (k - 1) + 1
        length = (x[2] + a.get("pad_left", 0) + a.get("pad_right", 0) - span) // a.get("stride", 1)
        return [x[0], shapes[1][0], length + 1]
    if name == "conv2d":
        top, bottom, left, right = a.get("pads", [0, 0, 0, 0])
        sh, sw = a.get("strides", [1, 1])
        return [x[0], shapes[1][0], (x[2] + top + bottom - shapes[1][2]) // sh + 1,
                (x[3] + left + right - shapes[1][3]) // sw + 1]
    if name in ("reduce_sum", "reduce_max", "reduce_mean"):
        axes = [d % len(x) for d in a.get("axes", list(range(len(x))))]
        if a.get("keep_dims", 1):
            return [1 if d in axes else e for d, e in enumerate(x)]
        return [e for d, e in enumerate(x) if d not in axes]
    if name == "reshape":
        shape = list(a["shape"])
        if -1 in shape:
            known = int(np.prod([e for e in shape if e != -1]))
            shape[shape.index(-1)] = int(np.prod(x)) // known
        return shape
    if name == "transpose":
        return [x[p] for p in a["perm"]]
    if name == "slice":
        out = []
        steps = a.get("step", [1] * len(x))
        for d, e in enumerate(x):
            begin, end = a["begin"][d], a["end"][d]
            begin = min(max(begin + e if begin < 0 else begin, 0), e)
            end = min(max(end + e if end < 0 else end, 0), e)
            out.append(max(0, (end - begin + steps[d] - 1) // steps[d]))
        return out
    if name == "concat":
        axis = a["axis"] % len(x)
        out = list(x)
        out[axis] = sum(s[axis] for s in shapes)
        return out
    if name == "pad":
        pads = a["pads"]
        return [e + pads[2 * d] + pads[2 * d + 1] for d, e in enumerate(x)]
    return list(x)


if __name__ == "__main__":
    main()
