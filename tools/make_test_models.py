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

Needs Debian's python3-onnx and python3-numpy only.
"""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

Q = 4


def detector(labels_name):
    inp = helper.make_tensor_value_info("input", TensorProto.FLOAT, [1, 3, 576, 576])
    dets = helper.make_tensor_value_info("dets", TensorProto.FLOAT, [Q, 4])
    labels = helper.make_tensor_value_info(labels_name, TensorProto.FLOAT, [Q, 8])
    boxes = np.array([[0.5, 0.5, 0.4, 0.6],
                      [0.25, 0.3, 0.2, 0.2],
                      [0.8, 0.8, 0.1, 0.1],
                      [0.1, 0.1, 0.05, 0.05]], dtype=np.float32)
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


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    onnx.save(detector("labels"), os.path.join(out, "detector_tiny.onnx"))
    onnx.save(detector("scores"), os.path.join(out, "detector_no_labels.onnx"))


if __name__ == "__main__":
    main()
