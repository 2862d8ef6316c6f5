#!/usr/bin/python3
"""Converts the COCO-80 CenterNet (MobileNetV3) shipped as TensorFlow.js
weights into an ONNX model with the animal detector's tensor interface.

    centernet_to_onnx.py centernet.json centernet.bin out.onnx

The produced model:
  input  "input"  float32 [1,3,576,576], ImageNet-normalised planes R, G, B
  output "dets"   float32 [Q,4]  box centre x, centre y, width, height (fractions)
  output "labels" float32 [Q,8]  class logits; column 1 (bird) from COCO's
                                 bird, column 3 (mammal) from its nine
                                 mammals, every other column a very low logit

Inside: the input is turned back into 0..255 RGB and resized to the
network's 512 x 512; the network gives an 80-class heat map and box extents
on a 128 x 128 grid. A cell is a candidate for a class when it is the maximum
of its 3 x 3 neighbourhood in that class; the Q strongest animal cells become
the queries. Needs Debian's python3-onnx and python3-numpy only.
"""
import base64
import json
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

QUERIES = 100
SIDE = 576          # detector input
NET = 512           # network input
GRID = 128          # heat-map side
STRIDE = 4.0        # input pixels per grid cell
COCO_BIRD = 14
COCO_MAMMALS = list(range(15, 24))  # cat dog horse sheep cow elephant bear zebra giraffe
LOW_LOGIT = -20.0
MEAN = [0.485, 0.456, 0.406]
STD = [0.229, 0.224, 0.225]

HEAT = "tower_0/CenternetHead/centernet_cls_output/BiasAdd"
EXTENTS = "tower_0/mul"


def load_weights(manifest, blob):
    out, off = {}, 0
    for w in manifest[0]["weights"]:
        shape = w["shape"]
        n = int(np.prod(shape)) if shape else 1
        q = w.get("quantization")
        if q:
            if q["dtype"] != "float16":
                raise SystemExit("unsupported quantisation %s" % q["dtype"])
            a = np.frombuffer(blob, np.float16, n, off).astype(np.float32)
            off += 2 * n
        elif w["dtype"] == "int32":
            a = np.frombuffer(blob, np.int32, n, off)
            off += 4 * n
        else:
            a = np.frombuffer(blob, np.float32, n, off)
            off += 4 * n
        out[w["name"]] = a.reshape(shape)
    if off != len(blob):
        raise SystemExit("weights file has %d bytes, manifest describes %d" % (len(blob), off))
    return out


def attr_list(node, key):
    return [int(i) for i in node.get("attr", {}).get(key, {}).get("list", {}).get("i", [])]


def attr_str(node, key):
    return base64.b64decode(node["attr"][key]["s"]).decode()


def fused_ops(node):
    f = node.get("attr", {}).get("fused_ops", {}).get("list", {}).get("s", [])
    return [base64.b64decode(s).decode() for s in f]


class Converter:
    def __init__(self, graph, weights):
        self.nodes = {n["name"]: n for n in graph["node"]}
        self.w = weights
        self.onnx_nodes = []
        self.inits = []
        self.done = {}
        self.counter = 0

    def fresh(self, base):
        self.counter += 1
        return "%s__%d" % (base, self.counter)

    def const(self, name, value):
        self.inits.append(numpy_helper.from_array(np.asarray(value), name))
        return name

    def add(self, op, inputs, output=None, **attrs):
        output = output or self.fresh(op)
        self.onnx_nodes.append(helper.make_node(op, inputs, [output], **attrs))
        return output

    def value(self, name):
        """ONNX name of a TF tensor, converting what it depends on (NCHW)."""
        if name in self.done:
            return self.done[name]
        node = self.nodes[name]
        out = self.convert(node)
        self.done[name] = out
        return out

    def conv(self, node, depthwise):
        x = self.value(node["input"][0])
        w = self.w[node["input"][1]]
        strides = attr_list(node, "strides")[1:3]
        dil = attr_list(node, "dilations")[1:3] or [1, 1]
        pad = attr_str(node, "padding")
        if depthwise:  # [H, W, C, M] -> [C*M, 1, H, W]
            h, wd, c, m = w.shape
            kernel = w.transpose(2, 3, 0, 1).reshape(c * m, 1, h, wd)
            group = c
        else:  # [H, W, I, O] -> [O, I, H, W]
            kernel = w.transpose(3, 2, 0, 1)
            group = 1
        inputs = [x, self.const(node["name"] + "/W", kernel.astype(np.float32))]
        ops = fused_ops(node)
        if ops and ops[0] == "BiasAdd":
            inputs.append(self.const(node["name"] + "/B", self.w[node["input"][2]].astype(np.float32)))
            ops = ops[1:]
        y = self.add("Conv", inputs, kernel_shape=list(kernel.shape[2:]), strides=strides, dilations=dil,
                     group=group, auto_pad="SAME_UPPER" if pad == "SAME" else "VALID")
        for op in ops:
            if op == "Relu":
                y = self.add("Relu", [y])
            elif op == "Relu6":
                y = self.add("Clip", [y, self.const(self.fresh("zero"), np.float32(0)),
                                      self.const(self.fresh("six"), np.float32(6))])
            else:
                raise SystemExit("unsupported fused op %s in %s" % (op, node["name"]))
        return y

    def operand(self, name):
        """A binary operand: constants are laid out for NCHW broadcasting."""
        if name in self.w and self.nodes[name]["op"] == "Const":
            v = self.w[name].astype(np.float32)
            if v.ndim == 1 and v.size > 1:
                v = v.reshape(-1, 1, 1)
            return self.const(self.fresh(name), v)
        return self.value(name)

    def convert(self, node):
        op, name, ins = node["op"], node["name"], node.get("input", [])
        if op == "Placeholder":
            return self.network_input
        if op in ("_FusedConv2D", "Conv2D"):
            return self.conv(node, depthwise=False)
        if op in ("FusedDepthwiseConv2dNative", "DepthwiseConv2dNative"):
            return self.conv(node, depthwise=True)
        if op in ("Add", "AddV2", "Mul", "Sub"):
            onnx_op = {"Add": "Add", "AddV2": "Add", "Mul": "Mul", "Sub": "Sub"}[op]
            return self.add(onnx_op, [self.operand(ins[0]), self.operand(ins[1])])
        if op == "Relu":
            return self.add("Relu", [self.value(ins[0])])
        if op == "Relu6":
            return self.add("Clip", [self.value(ins[0]), self.const(self.fresh("zero"), np.float32(0)),
                                     self.const(self.fresh("six"), np.float32(6))])
        if op == "Sigmoid":
            return self.add("Sigmoid", [self.value(ins[0])])
        if op == "Identity":
            return self.value(ins[0])
        if op == "Mean":
            axes = [int(a) for a in np.atleast_1d(self.w[ins[1]])]
            nchw = {0: 0, 1: 2, 2: 3, 3: 1}
            keep = node.get("attr", {}).get("keep_dims", {}).get("b", False)
            return self.add("ReduceMean", [self.value(ins[0])], axes=[nchw[a] for a in axes], keepdims=int(keep))
        if op == "ConcatV2":
            axis = int(self.w[ins[-1]])
            if axis not in (3, -1):
                raise SystemExit("unsupported concat axis %d in %s" % (axis, name))
            return self.add("Concat", [self.value(i) for i in ins[:-1]], axis=1)
        if op == "ResizeBilinear":
            attrs = node.get("attr", {})
            if attrs.get("align_corners", {}).get("b") or attrs.get("half_pixel_centers", {}).get("b"):
                raise SystemExit("unsupported resize mode in %s" % name)
            x = self.value(ins[0])
            size = [int(s) for s in self.w[ins[1]]]
            shape = self.add("Shape", [x])
            nc = self.add("Slice", [shape, self.const(self.fresh("s0"), np.array([0], np.int64)),
                                    self.const(self.fresh("s2"), np.array([2], np.int64))])
            sizes = self.add("Concat", [nc, self.const(self.fresh("hw"), np.array(size, np.int64))], axis=0)
            return self.add("Resize", [x, "", "", sizes], mode="linear",
                            coordinate_transformation_mode="asymmetric")
        raise SystemExit("unsupported op %s (%s)" % (op, name))

    def build(self):
        # Detector input -> 0..255 RGB at the network's size.
        std = self.const("rgb_std", np.array(STD, np.float32).reshape(1, 3, 1, 1) * 255.0)
        mean = self.const("rgb_mean", np.array(MEAN, np.float32).reshape(1, 3, 1, 1) * 255.0)
        rgb = self.add("Add", [self.add("Mul", ["input", std]), mean])
        net_size = self.const("net_size", np.array([1, 3, NET, NET], np.int64))
        self.network_input = self.add("Resize", [rgb, "", "", net_size], mode="linear",
                                      coordinate_transformation_mode="half_pixel")

        heat = self.add("Sigmoid", [self.value(HEAT)])            # [1,80,128,128]
        extents = self.value(EXTENTS)                              # [1,4,128,128]: left, top, right, bottom

        # Peaks: a cell survives where it is the maximum of its 3 x 3 neighbourhood.
        pooled = self.add("MaxPool", [heat], kernel_shape=[3, 3], strides=[1, 1], pads=[1, 1, 1, 1])
        is_peak = self.add("Cast", [self.add("Equal", [heat, pooled])], to=TensorProto.FLOAT)
        peaks = self.add("Mul", [heat, is_peak])

        def channels(first, last):
            return self.add("Slice", [peaks, self.const(self.fresh("c0"), np.array([first], np.int64)),
                                      self.const(self.fresh("c1"), np.array([last], np.int64)),
                                      self.const(self.fresh("ax"), np.array([1], np.int64))])
        bird = channels(COCO_BIRD, COCO_BIRD + 1)
        mammal = self.add("ReduceMax", [channels(COCO_MAMMALS[0], COCO_MAMMALS[-1] + 1)], axes=[1], keepdims=1)
        flat = self.const("flat_shape", np.array([1, GRID * GRID], np.int64))
        bird_f = self.add("Reshape", [bird, flat])
        mammal_f = self.add("Reshape", [mammal, flat])
        best = self.add("Max", [bird_f, mammal_f])
        k = self.const("k", np.array([QUERIES], np.int64))
        top = helper.make_node("TopK", [best, k], ["top_values", "top_cells"], axis=1, largest=1, sorted=1)
        self.onnx_nodes.append(top)
        cells = self.add("Reshape", ["top_cells", self.const("q_shape", np.array([QUERIES], np.int64))])

        # Class logits from the probabilities at the chosen cells.
        lo = self.const("p_lo", np.float32(1e-6))
        hi = self.const("p_hi", np.float32(1 - 1e-6))

        def logit(p_flat):
            p = self.add("Clip", [self.add("Gather", [p_flat, cells], axis=1), lo, hi])  # [1,Q]
            one = self.const(self.fresh("one"), np.float32(1))
            lg = self.add("Sub", [self.add("Log", [p]), self.add("Log", [self.add("Sub", [one, p])])])
            return self.add("Transpose", [lg], perm=[1, 0])  # [Q,1]
        low = self.const("low_logit", np.full((QUERIES, 1), LOW_LOGIT, np.float32))
        cols = [low, logit(bird_f), low, logit(mammal_f), low, low, low, low]
        self.add("Concat", cols, output="labels", axis=1)

        # Boxes: cell centre on the input grid minus/plus the four extents.
        ext = self.add("Reshape", [extents, self.const("ext_shape", np.array([1, 4, GRID * GRID], np.int64))])
        ext_q = self.add("Transpose", [self.add("Gather", [ext, cells], axis=2)], perm=[0, 2, 1])  # [1,Q,4]
        ext_q = self.add("Reshape", [ext_q, self.const("q4", np.array([QUERIES, 4], np.int64))])
        grid = self.const("grid", np.int64(GRID))
        gx = self.add("Cast", [self.add("Mod", [cells, grid])], to=TensorProto.FLOAT)
        gy = self.add("Cast", [self.add("Div", [cells, grid])], to=TensorProto.FLOAT)
        centre = self.add("Transpose", [self.add("Concat", [self.add("Unsqueeze", [gx, self.const("u0", np.array([0], np.int64))]),
                                                            self.add("Unsqueeze", [gy, self.const("u0b", np.array([0], np.int64))])],
                                                 axis=0)], perm=[1, 0])  # [Q,2]
        centre = self.add("Mul", [centre, self.const("stride", np.float32(STRIDE))])

        def cols_of(t, a, b):
            return self.add("Slice", [t, self.const(self.fresh("a"), np.array([a], np.int64)),
                                      self.const(self.fresh("b"), np.array([b], np.int64)),
                                      self.const(self.fresh("ax1"), np.array([1], np.int64))])
        lt = cols_of(ext_q, 0, 2)
        rb = cols_of(ext_q, 2, 4)
        p1 = self.add("Sub", [centre, lt])
        p2 = self.add("Add", [centre, rb])
        inv = self.const("inv_net", np.float32(1.0 / NET))
        half = self.const("half", np.float32(0.5))
        mid = self.add("Mul", [self.add("Mul", [self.add("Add", [p1, p2]), half]), inv])
        size = self.add("Mul", [self.add("Sub", [p2, p1]), inv])
        self.add("Concat", [mid, size], output="dets", axis=1)

        graph = helper.make_graph(
            self.onnx_nodes, "animal_detector",
            [helper.make_tensor_value_info("input", TensorProto.FLOAT, [1, 3, SIDE, SIDE])],
            [helper.make_tensor_value_info("dets", TensorProto.FLOAT, [QUERIES, 4]),
             helper.make_tensor_value_info("labels", TensorProto.FLOAT, [QUERIES, 8])],
            self.inits)
        model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)],
                                  producer_name="quillo-tools")
        model.ir_version = 7
        onnx.checker.check_model(model)
        return model


def main():
    if len(sys.argv) != 4:
        raise SystemExit(__doc__)
    spec = json.load(open(sys.argv[1]))
    weights = load_weights(spec["weightsManifest"], open(sys.argv[2], "rb").read())
    model = Converter(spec["modelTopology"], weights).build()
    onnx.save(model, sys.argv[3])


if __name__ == "__main__":
    main()
