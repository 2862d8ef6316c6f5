#!/usr/bin/python3
"""Writes the tiny ONNX models the tests load, into the folder given.

detector_tiny.onnx     the detector's tensor interface with 4 queries:
                       input "input" [1,3,576,576] -> "dets" [4,4], "labels" [4,8].
                       Query 0 is a bird with logit 2 x mean(R plane), query 1
                       a mammal with logit 3 x mean(G plane) - 2 (planes as
                       normalised); the others stay below every threshold.
                       So a black frame yields no box of confidence >= 0.5
                       and a white one yields both.
detector_no_labels.onnx  the same, but its class output is named "scores".
detector_tiny_mirror.onnx  detector_tiny with every box centre mirrored
                       (x -> 1 - x, y -> 1 - y): another model of the same
                       interface whose boxes tell it apart.
encoder_tiny.onnx      the species encoder's interface: "pixel_values"
                       [1,3,224,224] -> "embOutput" [1,1024] holding the mean of
                       the R, G and B planes in components 0, 1, 2 and zeros
                       elsewhere (the engine normalises it). A black crop
                       gives an all-zero output.
animal_gate_tiny.onnx  "embedding" [1,1024] -> "p_fp" [1] = component 0.
breed_tiny.onnx        "image" [1,3,256,256] -> "probs" [1,346]: mean R on
                       "beagle" (30), mean G on "wolf" (340), 0.001 elsewhere.
breed_short.onnx       the same input, "probs" with 10 values only.
eye_tiny.onnx          the eye detector's interface: "image" [1,3,640,640] ->
                       "boxes" [5,4] (fixed 20 x 20 boxes centred on EYE_POINTS)
                       and "scores" [5] = EYE_WEIGHTS x (R at the point - 114) / 141,
                       so white crop pixels score the weight and the grey
                       padding scores 0.
mask_tiny.onnx         the subject mask's interface: "input.1" [1,3,320,320] ->
                       first output [1,1,320,320] = relu(R) + relu(G) + relu(B)
                       of the normalised planes, second output its negation.
mask_short.onnx        the same input, first output with 3 values only.

Needs Debian's python3-onnx and python3-numpy only.
"""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

Q = 4


def detector(labels_name, mirrored=False):
    inp = helper.make_tensor_value_info("input", TensorProto.FLOAT, [1, 3, 576, 576])
    dets = helper.make_tensor_value_info("dets", TensorProto.FLOAT, [Q, 4])
    labels = helper.make_tensor_value_info(labels_name, TensorProto.FLOAT, [Q, 8])
    boxes = np.array([[0.5, 0.5, 0.4, 0.6],
                      [0.25, 0.3, 0.2, 0.2],
                      [0.8, 0.8, 0.1, 0.1],
                      [0.1, 0.1, 0.05, 0.05]], dtype=np.float32)
    if mirrored:
        boxes[:, :2] = 1.0 - boxes[:, :2]
    base = np.full((Q, 8), -12.0, dtype=np.float32)
    base[0, 1] = 0.0
    base[1, 3] = -2.0
    # logits = base + pick (Q x 2) @ (means (1 x 2) as a diagonal gain)
    pick = np.zeros((2, Q, 8), dtype=np.float32)
    pick[0, 0, 1] = 2.0   # query 0, bird  <- mean R
    pick[1, 1, 3] = 3.0   # query 1, mammal <- mean G
    inits = [
        numpy_helper.from_array(boxes, "box_const"),
        numpy_helper.from_array(base, "logit_base"),
        numpy_helper.from_array(pick.reshape(2, Q * 8), "pick"),
        numpy_helper.from_array(np.array([0], dtype=np.int64), "rg_start"),
        numpy_helper.from_array(np.array([2], dtype=np.int64), "rg_end"),
        numpy_helper.from_array(np.array([1], dtype=np.int64), "c_axis"),
        numpy_helper.from_array(np.array([1, 2], dtype=np.int64), "shape12"),
        numpy_helper.from_array(np.array([Q, 8], dtype=np.int64), "shapeQ8"),
    ]
    nodes = [
        helper.make_node("Identity", ["box_const"], ["dets"]),
        helper.make_node("Slice", ["input", "rg_start", "rg_end", "c_axis"], ["rg"]),
        helper.make_node("ReduceMean", ["rg"], ["rg_mean4"], axes=[2, 3], keepdims=0),
        helper.make_node("Reshape", ["rg_mean4", "shape12"], ["rg_mean"]),
        helper.make_node("MatMul", ["rg_mean", "pick"], ["shift_flat"]),
        helper.make_node("Reshape", ["shift_flat", "shapeQ8"], ["shift"]),
        helper.make_node("Add", ["logit_base", "shift"], [labels_name]),
    ]
    graph = helper.make_graph(nodes, "detector_tiny", [inp], [dets, labels], inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 7
    onnx.checker.check_model(model)
    return model


def encoder():
    inp = helper.make_tensor_value_info("pixel_values", TensorProto.FLOAT, [1, 3, 224, 224])
    out = helper.make_tensor_value_info("embOutput", TensorProto.FLOAT, [1, 1024])
    proj = np.zeros((3, 1024), dtype=np.float32)
    proj[0, 0] = proj[1, 1] = proj[2, 2] = 1.0
    inits = [numpy_helper.from_array(proj, "proj")]
    nodes = [
        helper.make_node("ReduceMean", ["pixel_values"], ["means"], axes=[2, 3], keepdims=0),
        helper.make_node("MatMul", ["means", "proj"], ["embOutput"]),
    ]
    graph = helper.make_graph(nodes, "encoder_tiny", [inp], [out], inits)
    return finish(graph)


def animal_gate():
    inp = helper.make_tensor_value_info("embedding", TensorProto.FLOAT, [1, 1024])
    out = helper.make_tensor_value_info("p_fp", TensorProto.FLOAT, [1])
    inits = [
        numpy_helper.from_array(np.array([0, 0], dtype=np.int64), "starts"),
        numpy_helper.from_array(np.array([1, 1], dtype=np.int64), "ends"),
        numpy_helper.from_array(np.array([1], dtype=np.int64), "shape1"),
    ]
    nodes = [
        helper.make_node("Slice", ["embedding", "starts", "ends"], ["first"]),
        helper.make_node("Reshape", ["first", "shape1"], ["p_fp"]),
    ]
    graph = helper.make_graph(nodes, "animal_gate_tiny", [inp], [out], inits)
    return finish(graph)


def breed(n):
    inp = helper.make_tensor_value_info("image", TensorProto.FLOAT, [1, 3, 256, 256])
    out = helper.make_tensor_value_info("probs", TensorProto.FLOAT, [1, n])
    pick = np.zeros((3, n), dtype=np.float32)
    if n > 340:
        pick[0, 30] = 1.0
        pick[1, 340] = 1.0
    base = np.full((1, n), 0.001, dtype=np.float32)
    inits = [numpy_helper.from_array(pick, "pick"), numpy_helper.from_array(base, "base")]
    nodes = [
        helper.make_node("ReduceMean", ["image"], ["means"], axes=[2, 3], keepdims=0),
        helper.make_node("MatMul", ["means", "pick"], ["picked"]),
        helper.make_node("Add", ["picked", "base"], ["probs"]),
    ]
    graph = helper.make_graph(nodes, "breed_tiny", [inp], [out], inits)
    return finish(graph)


EYE_POINTS = [(320, 160), (100, 500), (330, 165), (600, 100), (20, 20)]
EYE_WEIGHTS = [0.9, 1.0, 1.0, 0.7, 0.8]


def eye():
    inp = helper.make_tensor_value_info("image", TensorProto.FLOAT, [1, 3, 640, 640])
    boxes = helper.make_tensor_value_info("boxes", TensorProto.FLOAT, [len(EYE_POINTS), 4])
    scores = helper.make_tensor_value_info("scores", TensorProto.FLOAT, [len(EYE_POINTS)])
    box_const = np.array([[x - 10, y - 10, x + 10, y + 10] for x, y in EYE_POINTS], dtype=np.float32)
    idx = np.array([y * 640 + x for x, y in EYE_POINTS], dtype=np.int64)
    inits = [
        numpy_helper.from_array(box_const, "box_const"),
        numpy_helper.from_array(idx, "idx"),
        numpy_helper.from_array(np.array([0], dtype=np.int64), "c0"),
        numpy_helper.from_array(np.array([1], dtype=np.int64), "c1"),
        numpy_helper.from_array(np.array([1], dtype=np.int64), "axis1"),
        numpy_helper.from_array(np.array([640 * 640], dtype=np.int64), "flat"),
        numpy_helper.from_array(np.array([114.0], dtype=np.float32), "pad"),
        numpy_helper.from_array(np.array(EYE_WEIGHTS, dtype=np.float32) / np.float32(141.0), "gain"),
    ]
    nodes = [
        helper.make_node("Identity", ["box_const"], ["boxes"]),
        helper.make_node("Slice", ["image", "c0", "c1", "axis1"], ["red"]),
        helper.make_node("Reshape", ["red", "flat"], ["red_flat"]),
        helper.make_node("Gather", ["red_flat", "idx"], ["probe"], axis=0),
        helper.make_node("Sub", ["probe", "pad"], ["centred"]),
        helper.make_node("Mul", ["centred", "gain"], ["scores"]),
    ]
    graph = helper.make_graph(nodes, "eye_tiny", [inp], [boxes, scores], inits)
    return finish(graph)


def mask(short):
    inp = helper.make_tensor_value_info("input.1", TensorProto.FLOAT, [1, 3, 320, 320])
    shape = [1, 3] if short else [1, 1, 320, 320]
    out = helper.make_tensor_value_info("d0", TensorProto.FLOAT, shape)
    aux = helper.make_tensor_value_info("d1", TensorProto.FLOAT, shape)
    inits = [numpy_helper.from_array(np.array([1], dtype=np.int64), "axis1")]
    if short:
        nodes = [helper.make_node("ReduceMean", ["input.1"], ["d0"], axes=[2, 3], keepdims=0)]
    else:
        nodes = [
            helper.make_node("Relu", ["input.1"], ["pos"]),
            helper.make_node("ReduceSum", ["pos", "axis1"], ["d0"], keepdims=1),
        ]
    nodes.append(helper.make_node("Neg", ["d0"], ["d1"]))
    graph = helper.make_graph(nodes, "mask_tiny", [inp], [out, aux], inits)
    return finish(graph)


def finish(graph):
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 7
    onnx.checker.check_model(model)
    return model


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    onnx.save(detector("labels"), os.path.join(out, "detector_tiny.onnx"))
    onnx.save(detector("scores"), os.path.join(out, "detector_no_labels.onnx"))
    onnx.save(detector("labels", mirrored=True), os.path.join(out, "detector_tiny_mirror.onnx"))
    onnx.save(encoder(), os.path.join(out, "encoder_tiny.onnx"))
    onnx.save(animal_gate(), os.path.join(out, "animal_gate_tiny.onnx"))
    onnx.save(breed(346), os.path.join(out, "breed_tiny.onnx"))
    onnx.save(breed(10), os.path.join(out, "breed_short.onnx"))
    onnx.save(eye(), os.path.join(out, "eye_tiny.onnx"))
    onnx.save(mask(False), os.path.join(out, "mask_tiny.onnx"))
    onnx.save(mask(True), os.path.join(out, "mask_short.onnx"))


if __name__ == "__main__":
    main()
