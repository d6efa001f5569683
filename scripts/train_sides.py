#!/usr/bin/python3
"""Trains the stamp detector's second look, which places the four sides of one stamp, and exports
it as ONNX for OpenCV's dnn module.

The detector's boxes are right about where a stamp is, less about its sides: a stamp that fills
much of the picture is seen small, and a stock strip's edge beside a stamp looks much like the
stamp's own. The second look sees only the stamp a box holds, with a margin, at a fixed size, and
says where its sides are: x0, y0, x1, y1 as fractions of that view. It learns from the generated
scenes' true boxes, shifted and scaled at random as the detector's boxes are.
imaging/stampdetector.cpp makes the view as `view` does here; the two must stay the same.

    scripts/train_sides.py DATA OUT.onnx [--steps N] [--seed S] [--checkpoint FILE] [--real DIR]
"""
import math
import os
import random
import time

import cv2
import numpy as np
import torch
import torch.nn as nn

from train_finder import MEAN, SCALE, conv, export, iou, options, recolour, resume, save, start

SIDE = 128
# The view holds the box and this share of its width and height on every side: enough to see the
# stamp's true sides when the box is that far off.
MARGIN = 0.25
# How far off the detector's boxes are, as a share of the stamp's size (one standard deviation).
JITTER = 0.07


class Sides(nn.Module):
    def __init__(self):
        super().__init__()
        self.features = nn.Sequential(
            conv(3, 16, 2), conv(16, 24), conv(24, 32, 2), conv(32, 32), conv(32, 48, 2), conv(48, 48),
            conv(48, 64, 2), conv(64, 64), conv(64, 96, 2), conv(96, 96))
        self.sides = nn.Sequential(nn.Flatten(), nn.Linear(96 * 4 * 4, 128), nn.ReLU(inplace=True), nn.Linear(128, 4))

    def forward(self, x):
        return self.sides(self.features(x))


def view(im, box):
    """The box and its margin (whole pixels; beyond the picture its edge repeated) reduced to SIDE x
    SIDE, and that region as (left, top, width, height) in the picture."""
    x0, y0, x1, y1 = box
    mx, my = (x1 - x0) * MARGIN, (y1 - y0) * MARGIN
    left, top = int(math.floor(x0 - mx)), int(math.floor(y0 - my))
    right, bottom = max(left + 2, int(math.ceil(x1 + mx))), max(top + 2, int(math.ceil(y1 + my)))
    ih, iw = im.shape[:2]
    a, b, c, d = min(max(0, left), iw - 1), min(max(0, top), ih - 1), max(min(iw, right), 1), max(min(ih, bottom), 1)
    part = cv2.copyMakeBorder(im[b:max(d, b + 1), a:max(c, a + 1)], b - top, bottom - max(d, b + 1), a - left,
                              right - max(c, a + 1), cv2.BORDER_REPLICATE)
    shrink = part.shape[0] > SIDE or part.shape[1] > SIDE
    v = cv2.resize(part, (SIDE, SIDE), interpolation=cv2.INTER_AREA if shrink else cv2.INTER_LINEAR)
    return v, (left, top, right - left, bottom - top)


def sample(items, rng):
    while True:
        im, stamps, _, _ = items[rng.randrange(len(items))]
        if len(stamps):
            break
    t = stamps[rng.randrange(len(stamps))]
    w, h = t[2] - t[0], t[3] - t[1]
    s = math.exp(rng.gauss(0, JITTER))
    d = [rng.gauss(0, JITTER) for _ in range(4)]
    cx, cy = (t[0] + t[2]) / 2 + d[0] * w, (t[1] + t[3]) / 2 + d[1] * h
    bw, bh = w * s * math.exp(d[2]), h * s * math.exp(d[3])
    box = (cx - bw / 2, cy - bh / 2, cx + bw / 2, cy + bh / 2)
    v, (ox, oy, vw, vh) = view(im, box)
    target = np.array([(t[0] - ox) / vw, (t[1] - oy) / vh, (t[2] - ox) / vw, (t[3] - oy) / vh], np.float32)
    for _ in range(rng.randint(0, 3)):  # quarter turns anticlockwise
        v = np.ascontiguousarray(np.rot90(v))
        target = np.array([target[1], 1 - target[2], target[3], 1 - target[0]], np.float32)
    if rng.random() < 0.5:
        v = np.ascontiguousarray(v[:, ::-1])
        target = np.array([1 - target[2], target[1], 1 - target[0], target[3]], np.float32)
    v = recolour(v, rng)
    if rng.random() < 0.3:
        v = cv2.GaussianBlur(v, (0, 0), rng.uniform(0.5, 1.5))
    return v, target


def batch(items, n, rng):
    xs, ts = zip(*(sample(items, rng) for _ in range(n)))
    x = torch.from_numpy((np.stack(xs).astype(np.float32) - MEAN) * SCALE).permute(0, 3, 1, 2).contiguous()
    return x, torch.from_numpy(np.stack(ts))


def measure(model, items, label, n=600, seed=5):
    """IoU of the jittered boxes with the truth, before and after the second look."""
    rng = random.Random(seed)
    model.eval()
    before, after = [], []
    with torch.no_grad():
        for _ in range(n // 50):
            x, t = batch(items, 50, rng)
            p = model(x).numpy()
            for k in range(len(t)):
                start = np.array([MARGIN, MARGIN, 1 + MARGIN, 1 + MARGIN]) / (1 + 2 * MARGIN)
                before.append(iou(start, t[k].numpy()))
                after.append(iou(p[k], t[k].numpy()))
    model.train()
    b, a = np.array(before), np.array(after)
    print(f"  {label:28s} IoU >= 0.8: before {100 * (b >= 0.8).mean():5.1f} %  after {100 * (a >= 0.8).mean():5.1f} %  "
          f"(>= 0.9: {100 * (a >= 0.9).mean():5.1f} %)", flush=True)


def main():
    args = options(batch=48).parse_args()
    rng, train, val, held = start(args)
    print(f"scenes: {len(train)} to train on, {len(val)} to check, {len(held)} held out", flush=True)

    model = Sides()
    opt = torch.optim.AdamW(model.parameters(), lr=2e-3, weight_decay=1e-4)
    step = 0
    if args.checkpoint and os.path.exists(args.checkpoint):
        step = resume(args.checkpoint, model, opt, rng)
    started = time.time()
    while step < args.steps:
        lr = 2e-3 * min(1.0, (step + 1) / 100) * 0.5 * (1 + math.cos(math.pi * step / args.steps))
        for g in opt.param_groups:
            g["lr"] = lr
        x, t = batch(train, args.batch, rng)
        loss = nn.functional.smooth_l1_loss(model(x), t, beta=0.02) * 10
        opt.zero_grad()
        loss.backward()
        opt.step()
        step += 1
        if step % 50 == 0:
            print(f"step {step}  loss {loss.item():.4f}  lr {lr:.5f}  {(time.time() - started) / 60:.1f} min", flush=True)
        if args.checkpoint and (step % 100 == 0 or step == args.steps):
            save(args.checkpoint, model, opt, step, rng)
        if step % 500 == 0:
            measure(model, val, "generated, training kinds")

    measure(model, val, "generated, training kinds")
    measure(model, held, "generated, held-out kinds")
    x, _ = batch(val or train, 4, random.Random(0))
    export(model, x, args.onnx, "view", "sides", {"view": {0: "n"}, "sides": {0: "n"}})

if __name__ == "__main__":
    main()
