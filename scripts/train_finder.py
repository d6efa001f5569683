#!/usr/bin/python3
"""Trains the stamp detector on generated scenes and exports it as ONNX for OpenCV's dnn module.

The net is a small encoder-decoder of plain convolutions. At a quarter of the input's resolution it
gives, for each cell, the chance that a stamp's centre lies there (a sigmoid) and the log distances
from the cell's centre to the stamp's four sides, in units of 16 pixels. imaging/stampdetector.cpp
reads that output; its decoding and this file's `decode` must stay the same.

    scripts/train_finder.py DATA OUT.onnx [--steps N] [--seed S] [--checkpoint FILE] [--real DIR]

DATA holds train/, val/ and heldout/ from `quillet-tool scene-pages`. Training resumes from the
checkpoint when there is one. --real measures on photos with YOLO box files beside them (never
trained on).
"""
import argparse
import glob
import math
import os
import random
import time

import cv2
import numpy as np
import torch
import torch.nn as nn

STRIDE = 4
UNIT = 16.0
CROP = 256
# The detector looks at a picture three times: small, for stamps that fill much of it, and larger,
# for the many small stamps of a page. Each look keeps the boxes of the sizes it sees best.
LOOKS = ((256, 100, 1000), (384, 40, 240), (768, 20, 240))
# How sure the net must be of a stamp; of one covering the picture's centre, what the user framed,
# less. A box mostly inside a more certain, larger one is a part of that stamp.
THRESHOLD, CENTRE_THRESHOLD, NMS, INSIDE = 0.45, 0.3, 0.45, 0.8
MEAN, SCALE = 127.5, 1 / 64.0


def conv(i, o, s=1):
    return nn.Sequential(nn.Conv2d(i, o, 3, s, 1, bias=False), nn.BatchNorm2d(o), nn.ReLU(inplace=True))


class Detector(nn.Module):
    def __init__(self):
        super().__init__()
        self.s2 = conv(3, 12, 2)
        self.s4 = nn.Sequential(conv(12, 16, 2), conv(16, 16))
        self.s8 = nn.Sequential(conv(16, 32, 2), conv(32, 32))
        self.s16 = nn.Sequential(conv(32, 48, 2), conv(48, 48))
        self.s32 = nn.Sequential(conv(48, 64, 2), conv(64, 64))
        self.s64 = nn.Sequential(conv(64, 96, 2), conv(96, 96))
        self.up = nn.Upsample(scale_factor=2, mode="nearest")
        self.d32 = conv(96 + 64, 64)
        self.d16 = conv(64 + 48, 48)
        self.d8 = conv(48 + 32, 32)
        self.d4 = nn.Sequential(conv(32 + 16, 24), conv(24, 24))
        self.heat = nn.Conv2d(24, 1, 1)
        self.box = nn.Conv2d(24, 4, 1)
        nn.init.constant_(self.heat.bias, -2.2)

    def forward(self, x):
        a4 = self.s4(self.s2(x))
        a8 = self.s8(a4)
        a16 = self.s16(a8)
        a32 = self.s32(a16)
        a64 = self.s64(a32)
        d = self.d32(torch.cat([self.up(a64), a32], 1))
        d = self.d16(torch.cat([self.up(d), a16], 1))
        d = self.d8(torch.cat([self.up(d), a8], 1))
        d = self.d4(torch.cat([self.up(d), a4], 1))
        return torch.cat([torch.sigmoid(self.heat(d)), self.box(d)], 1)


def read_boxes(path, w, h):
    """(stamps, ignored) as x0, y0, x1, y1 arrays in pixels; distractors are plain negatives."""
    stamps, ignored = [], []
    if os.path.exists(path):
        for line in open(path):
            v = line.split()
            if len(v) != 5:
                continue
            c, cx, cy, bw, bh = int(v[0]), *map(float, v[1:])
            box = [(cx - bw / 2) * w, (cy - bh / 2) * h, (cx + bw / 2) * w, (cy + bh / 2) * h]
            if c == 0:
                stamps.append(box)
            elif c == 1:
                ignored.append(box)
    return np.array(stamps, np.float32).reshape(-1, 4), np.array(ignored, np.float32).reshape(-1, 4)


def load_set(folder, skip=()):
    items = []
    for f in sorted(glob.glob(os.path.join(folder, "*.jpg"))):
        if f in skip or not os.path.exists(f[:-4] + ".txt"):
            continue
        im = cv2.imread(f, cv2.IMREAD_COLOR)
        if im is None:
            continue
        stamps, ignored = read_boxes(f[:-4] + ".txt", im.shape[1], im.shape[0])
        items.append((im, stamps, ignored, f))
    return items


def augment(im, stamps, ignored, rng):
    """A random view of a scene: scaled about the size the detector sees, cropped, turned, flipped,
    recoloured. Stamps cut by the crop in good part become ignored."""
    side = math.exp(rng.uniform(math.log(300), math.log(1000)))
    f = side / max(im.shape[:2])
    im = cv2.resize(im, None, fx=f, fy=f, interpolation=cv2.INTER_AREA if f < 1 else cv2.INTER_LINEAR)
    stamps, ignored = stamps * f, ignored * f
    h, w = im.shape[:2]
    x0 = rng.randint(0, max(0, w - CROP)) if w > CROP else -rng.randint(0, CROP - w)
    y0 = rng.randint(0, max(0, h - CROP)) if h > CROP else -rng.randint(0, CROP - h)
    canvas = np.empty((CROP, CROP, 3), np.uint8)
    canvas[:] = np.median(im.reshape(-1, 3), 0)
    sx0, sy0 = max(0, x0), max(0, y0)
    sx1, sy1 = min(w, x0 + CROP), min(h, y0 + CROP)
    canvas[sy0 - y0:sy1 - y0, sx0 - x0:sx1 - x0] = im[sy0:sy1, sx0:sx1]
    shift = np.array([x0, y0, x0, y0], np.float32)
    stamps, ignored = stamps - shift, ignored - shift
    kept, dropped = [], list(ignored)
    for b in stamps:
        c = np.clip(b, 0, CROP)
        area = (b[2] - b[0]) * (b[3] - b[1])
        inside = max(0, c[2] - c[0]) * max(0, c[3] - c[1])
        if inside >= 0.9 * area:
            kept.append(c)
        elif inside > 0:
            dropped.append(c)
    stamps = np.array(kept, np.float32).reshape(-1, 4)
    ignored = np.clip(np.array(dropped, np.float32).reshape(-1, 4), 0, CROP)
    im = canvas
    for _ in range(rng.randint(0, 3)):  # quarter turns anticlockwise
        im = np.ascontiguousarray(np.rot90(im))
        stamps = np.stack([stamps[:, 1], CROP - stamps[:, 2], stamps[:, 3], CROP - stamps[:, 0]], 1) if len(stamps) else stamps
        ignored = np.stack([ignored[:, 1], CROP - ignored[:, 2], ignored[:, 3], CROP - ignored[:, 0]], 1) if len(ignored) else ignored
    if rng.random() < 0.5:
        im = np.ascontiguousarray(im[:, ::-1])
        stamps = np.stack([CROP - stamps[:, 2], stamps[:, 1], CROP - stamps[:, 0], stamps[:, 3]], 1) if len(stamps) else stamps
        ignored = np.stack([CROP - ignored[:, 2], ignored[:, 1], CROP - ignored[:, 0], ignored[:, 3]], 1) if len(ignored) else ignored
    return recolour(im, rng), stamps, ignored


def recolour(im, rng):
    """Another light and camera: hue, saturation and brightness shifted at random, now and then grey."""
    hsv = cv2.cvtColor(im, cv2.COLOR_BGR2HSV).astype(np.float32)
    hsv[..., 0] = (hsv[..., 0] + rng.uniform(-12, 12)) % 180
    hsv[..., 1] *= rng.uniform(0.6, 1.5)
    hsv[..., 2] = hsv[..., 2] * rng.uniform(0.7, 1.25) + rng.uniform(-20, 20)
    im = cv2.cvtColor(np.clip(hsv, 0, 255).astype(np.uint8), cv2.COLOR_HSV2BGR)
    if rng.random() < 0.1:
        im = cv2.cvtColor(cv2.cvtColor(im, cv2.COLOR_BGR2GRAY), cv2.COLOR_GRAY2BGR)
    return im


def targets(stamps, ignored, size):
    """Heat map with a peak of 1 at each stamp's centre, its weight (0 over ignored stamps), the box
    targets and where they count."""
    g = size // STRIDE
    heat = np.zeros((g, g), np.float32)
    weight = np.ones((g, g), np.float32)
    box = np.zeros((4, g, g), np.float32)
    boxw = np.zeros((g, g), np.float32)
    owner_area = np.full((g, g), np.inf, np.float32)
    ys, xs = np.mgrid[0:g, 0:g]
    cx_cells, cy_cells = (xs + 0.5) * STRIDE, (ys + 0.5) * STRIDE
    for b in ignored:
        x0, y0, x1, y1 = (b / STRIDE).astype(int)
        weight[max(0, y0):max(0, y1 + 1), max(0, x0):max(0, x1 + 1)] = 0
    for b in stamps:
        x0, y0, x1, y1 = b
        w, h = x1 - x0, y1 - y0
        if w < 4 or h < 4:
            continue
        cx, cy = (x0 + x1) / 2, (y0 + y1) / 2
        sx, sy = max(0.7, w / STRIDE * 0.08), max(0.7, h / STRIDE * 0.08)
        gauss = np.exp(-(((cx_cells - cx) / STRIDE) ** 2 / (2 * sx * sx) + ((cy_cells - cy) / STRIDE) ** 2 / (2 * sy * sy)))
        heat = np.maximum(heat, gauss)
        i, j = min(g - 1, int(cy / STRIDE)), min(g - 1, int(cx / STRIDE))
        heat[i, j] = 1.0
        weight[i, j] = 1.0
        region = (np.abs(cx_cells - cx) <= max(STRIDE, w * 0.2)) & (np.abs(cy_cells - cy) <= max(STRIDE, h * 0.2))
        region &= (cx_cells > x0) & (cx_cells < x1) & (cy_cells > y0) & (cy_cells < y1)
        region &= owner_area > w * h
        owner_area[region] = w * h
        box[0][region] = np.log(np.maximum(cx_cells[region] - x0, 1) / UNIT)
        box[1][region] = np.log(np.maximum(cy_cells[region] - y0, 1) / UNIT)
        box[2][region] = np.log(np.maximum(x1 - cx_cells[region], 1) / UNIT)
        box[3][region] = np.log(np.maximum(y1 - cy_cells[region], 1) / UNIT)
        boxw[region] = np.maximum(gauss[region], 0.3)
    weight[heat > 0.3] = 1.0
    return heat, weight, box, boxw


def batch(items, n, rng):
    ims, heats, weights, boxes, boxws = [], [], [], [], []
    for _ in range(n):
        im, stamps, ignored, _ = items[rng.randrange(len(items))]
        im, stamps, ignored = augment(im, stamps, ignored, rng)
        heat, weight, box, boxw = targets(stamps, ignored, CROP)
        ims.append((im.astype(np.float32) - MEAN) * SCALE)
        heats.append(heat), weights.append(weight), boxes.append(box), boxws.append(boxw)
    t = lambda a: torch.from_numpy(np.stack(a))
    return t(ims).permute(0, 3, 1, 2).contiguous(), t(heats), t(weights), t(boxes), t(boxws)


def loss_of(out, heat, weight, box, boxw):
    p = out[:, 0].clamp(1e-4, 1 - 1e-4)
    peaks = heat.eq(1).float()
    pos = -((1 - p) ** 2) * torch.log(p) * peaks
    neg = -((1 - heat) ** 4) * (p ** 2) * torch.log(1 - p) * (1 - peaks) * weight
    n = peaks.sum().clamp(min=1)
    focal = (pos.sum() + neg.sum()) / n
    reg = out[:, 1:5]
    l1 = ((reg - box).abs().sum(1) * boxw).sum() / boxw.sum().clamp(min=1)
    # IoU of the boxes the cells predict with their targets, in the cell's own frame.
    d, t = torch.exp(reg.clamp(max=6)) * UNIT, torch.exp(box) * UNIT
    iw = torch.min(d[:, 0], t[:, 0]) + torch.min(d[:, 2], t[:, 2])
    ih = torch.min(d[:, 1], t[:, 1]) + torch.min(d[:, 3], t[:, 3])
    inter = iw * ih
    union = (d[:, 0] + d[:, 2]) * (d[:, 1] + d[:, 3]) + (t[:, 0] + t[:, 2]) * (t[:, 1] + t[:, 3]) - inter
    iou = ((1 - inter / union.clamp(min=1e-6)) * boxw).sum() / boxw.sum().clamp(min=1)
    return focal + l1 + 2 * iou, focal.item(), iou.item()


def decode(out, scale, threshold=CENTRE_THRESHOLD):
    """Boxes (x0, y0, x1, y1, score) in the original picture's pixels, one for each peak of the heat;
    each box is the average of those its 3 x 3 cells see, weighted by their heat."""
    heat, reg = out[0], out[1:5]
    rows, cols = heat.shape
    peak = cv2.dilate(heat, np.ones((3, 3), np.uint8))
    ys, xs = np.where((heat >= peak) & (heat > threshold))
    found = []
    for i, j in zip(ys, xs):
        y0, y1, x0, x1 = max(0, i - 1), min(rows, i + 2), max(0, j - 1), min(cols, j + 2)
        w = heat[y0:y1, x0:x1]
        cy, cx = np.mgrid[y0:y1, x0:x1]
        cx, cy = (cx + 0.5) * STRIDE, (cy + 0.5) * STRIDE
        d = np.exp(np.minimum(reg[:, y0:y1, x0:x1], 6)) * UNIT
        sides = [cx - d[0], cy - d[1], cx + d[2], cy + d[3]]
        box = [float((v * w).sum() / w.sum()) / scale for v in sides]
        found.append(box + [float(heat[i, j])])
    found.sort(key=lambda f: -f[4])
    return found


def iou(a, b):
    iw = max(0, min(a[2], b[2]) - max(a[0], b[0]))
    ih = max(0, min(a[3], b[3]) - max(a[1], b[1]))
    inter = iw * ih
    return inter / max(1e-6, (a[2] - a[0]) * (a[3] - a[1]) + (b[2] - b[0]) * (b[3] - b[1]) - inter)


def prepare(im, side):
    f = side / max(im.shape[:2])
    small = cv2.resize(im, None, fx=f, fy=f, interpolation=cv2.INTER_AREA)
    h, w = small.shape[:2]
    ph, pw = -(-h // 64) * 64, -(-w // 64) * 64
    padded = cv2.copyMakeBorder(small, 0, ph - h, 0, pw - w, cv2.BORDER_REPLICATE)
    return (padded.astype(np.float32) - MEAN) * SCALE, f


def area(a):
    return max(0, a[2] - a[0]) * max(0, a[3] - a[1])


def detect(model, im):
    found = []
    for side, smallest, largest in LOOKS:
        x, f = prepare(im, side)
        with torch.no_grad():
            out = model(torch.from_numpy(x).permute(2, 0, 1)[None])[0].numpy()
        for b in decode(out, f):
            if smallest <= max(b[2] - b[0], b[3] - b[1]) * f <= largest:
                found.append(b)
    found.sort(key=lambda b: -b[4])
    h, w = im.shape[:2]
    kept = []
    for b in found:
        if all(iou(b, k) < NMS and not (area(k) > area(b) and inside(b, k) >= INSIDE) for k in kept):
            kept.append(b)
    kept = [[max(0, b[0]), max(0, b[1]), min(w, b[2]), min(h, b[3]), b[4]] for b in kept]
    # Inside a larger box, the only box or one of an eighth of its size or less is a part of it.
    drop = set()
    for k in kept:
        inner = [m for m in range(len(kept)) if kept[m] is not k and area(kept[m]) < area(k) and inside(kept[m], k) >= INSIDE]
        drop.update(m for m in inner if len(inner) == 1 or area(kept[m]) * 8 <= area(k))
    kept = [b for m, b in enumerate(kept) if m not in drop]
    return [b for b in kept if b[4] >= THRESHOLD or (b[0] <= w / 2 <= b[2] and b[1] <= h / 2 <= b[3])]


def inside(a, k):
    """The share of a that lies inside k."""
    iw = max(0, min(a[2], k[2]) - max(a[0], k[0]))
    ih = max(0, min(a[3], k[3]) - max(a[1], k[1]))
    return iw * ih / max(1e-6, area(a))


def measure(model, items, label):
    model.eval()
    truth = found = m50 = m80 = correct = 0
    for im, stamps, _, _ in items:
        boxes = detect(model, im)
        truth += len(stamps)
        found += len(boxes)
        for thr in (0.5, 0.8):
            used = set()
            for s in stamps:
                best, bi = thr, -1
                for k, b in enumerate(boxes):
                    if k not in used and iou(s, b) >= best:
                        best, bi = iou(s, b), k
                if bi >= 0:
                    used.add(bi)
                    if thr == 0.5:
                        m50 += 1
                    else:
                        m80 += 1
        correct += len([b for b in boxes if any(iou(s, b) >= 0.5 for s in stamps)])
    model.train()
    print(f"  {label:28s} stamps {truth:5d}  found@0.5 {100 * m50 / max(1, truth):5.1f} %  "
          f"found@0.8 {100 * m80 / max(1, truth):5.1f} %  precision {100 * correct / max(1, found):5.1f} %", flush=True)


def resume(path, model, opt, rng):
    """The step a checkpoint was saved at, with the model, optimiser and random streams as then."""
    state = torch.load(path)
    model.load_state_dict(state["model"])
    opt.load_state_dict(state["opt"])
    rng.setstate(state["rng"])
    torch.set_rng_state(state["torch_rng"])
    print(f"resumed at step {state['step']}", flush=True)
    return state["step"]


def save(path, model, opt, step, rng):
    """A checkpoint to resume from, written whole or not at all."""
    torch.save({"model": model.state_dict(), "opt": opt.state_dict(), "step": step, "rng": rng.getstate(),
                "torch_rng": torch.get_rng_state()}, path + ".new")
    os.replace(path + ".new", path)


def options(batch):
    """The arguments both nets' training scripts take; a script adds its own."""
    ap = argparse.ArgumentParser()
    ap.add_argument("data")
    ap.add_argument("onnx")
    ap.add_argument("--steps", type=int, default=3000)
    ap.add_argument("--batch", type=int, default=batch)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--checkpoint", default="")
    ap.add_argument("--threads", type=int, default=2)
    return ap


def start(args):
    """Threads and seeds set as the arguments say, then the random stream and the scenes of DATA's
    train/, val/ and heldout/."""
    torch.set_num_threads(args.threads)
    torch.manual_seed(args.seed)
    rng = random.Random(args.seed)
    sets = [load_set(os.path.join(args.data, name)) for name in ("train", "val", "heldout")]
    return (rng, *sets)


def export(model, example, path, inputs, outputs, dynamic_axes):
    """The net written as ONNX at opset 11; the file must give what the net gives on `example`,
    through OpenCV as the program runs it."""
    model.eval()
    torch.onnx.export(model, torch.zeros_like(example), path, opset_version=11, input_names=[inputs],
                      output_names=[outputs], dynamic_axes=dynamic_axes)
    net = cv2.dnn.readNetFromONNX(path)
    net.setInput(example.numpy())
    with torch.no_grad():
        want = model(example).numpy()
    print(f"ONNX through OpenCV differs from PyTorch by at most {np.abs(net.forward() - want).max():.2e}")
    print(f"parameters: {sum(p.numel() for p in model.parameters())}; wrote {path} "
          f"({os.path.getsize(path) / 1e6:.1f} MB)")


def main():
    ap = options(batch=16)
    ap.add_argument("--real", default="")
    args = ap.parse_args()

    rng, train, val, held = start(args)
    real = load_set(args.real) if args.real else []
    print(f"scenes: {len(train)} to train on, {len(val)} to check, {len(held)} held out, {len(real)} real", flush=True)

    model = Detector()
    opt = torch.optim.AdamW(model.parameters(), lr=2e-3, weight_decay=1e-4)
    step = 0
    if args.checkpoint and os.path.exists(args.checkpoint):
        step = resume(args.checkpoint, model, opt, rng)
    warm = 100
    started = time.time()
    while step < args.steps:
        lr = 2e-3 * min(1.0, (step + 1) / warm) * 0.5 * (1 + math.cos(math.pi * step / args.steps))
        for g in opt.param_groups:
            g["lr"] = lr
        if step % 200 == 0:
            # Scenes still being generated beside the training join as they are written.
            train += load_set(os.path.join(args.data, "train"), {item[3] for item in train})
        x, heat, weight, box, boxw = batch(train, args.batch, rng)
        loss, focal, boxloss = loss_of(model(x), heat, weight, box, boxw)
        opt.zero_grad()
        loss.backward()
        opt.step()
        step += 1
        if step % 25 == 0:
            print(f"step {step}  scenes {len(train)}  loss {loss.item():.3f}  heat {focal:.3f}  box {boxloss:.3f}  lr {lr:.5f}  "
                  f"{(time.time() - started) / 60:.1f} min", flush=True)
        if args.checkpoint and (step % 100 == 0 or step == args.steps):
            save(args.checkpoint, model, opt, step, rng)
        if step % 500 == 0 or step == args.steps:
            measure(model, val[:60], "generated, training kinds")

    measure(model, val, "generated, training kinds")
    measure(model, held, "generated, held-out kinds")
    if real:
        measure(model, real, "real photos")
    x, _ = prepare(val[0][0] if val else np.zeros((480, 640, 3), np.uint8), LOOKS[-1][0])
    export(model, torch.from_numpy(x).permute(2, 0, 1)[None].contiguous(), args.onnx, "picture", "stamps",
           {"picture": {0: "n", 2: "h", 3: "w"}, "stamps": {0: "n", 2: "h4", 3: "w4"}})

if __name__ == "__main__":
    main()
